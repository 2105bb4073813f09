# tshark loads the plugin from the test's plugin folder, registers the protocol and its
# fields, and selects it by heuristic, by "Decode As" and by the port preference.
include(${CMAKE_CURRENT_LIST_DIR}/wireshark_support.cmake)

zunq_ws_tshark(output -G plugins)
zunq_ws_expect_match("tshark -G plugins lists zunq.so" "${output}" "zunq\\.so[ \t]+[0-9.]+[ \t]+dissector")
zunq_ws_tshark(output -G fields)
foreach(field zunq.type zunq.cipher_kind zunq.compressed zunq.length.uncompressed zunq.length.stored zunq.mask
              zunq.header_crc zunq.header_crc.status zunq.body_crc zunq.body_crc.status zunq.text
              zunq.connect.text1 zunq.connect.module zunq.connect.reply.text4)
  if(NOT output MATCHES "\t${field}\t")
    zunq_ws_fail("field ${field} is not registered")
  endif()
endforeach()

zunq_ws_encode(request --text hello)
zunq_ws_encode(reply --type text-reply --text world)
zunq_ws_capture(plain.pcap C:${request} S:${reply})
set(no_heuristic --disable-heuristic zunq_tcp)
set(texts "1\thello\n2\tworld\n")
foreach(selection "heuristic" "-d;tcp.port==47100,zunq;${no_heuristic}" "-o;zunq.tcp.port:47100;${no_heuristic}")
  set(arguments ${selection})
  list(REMOVE_ITEM arguments heuristic)
  zunq_ws_tshark(output -r plain.pcap ${arguments} -T fields -e frame.number -e zunq.text)
  zunq_ws_expect_equal("selected by ${selection}" "${output}" "${texts}")
endforeach()
zunq_ws_tshark(output -r plain.pcap ${no_heuristic} -Y zunq -T fields -e frame.number)
zunq_ws_expect_equal("neither heuristic, port nor Decode As: not dissected" "${output}" "")

# The Info column: type, ModeWord and the text.
zunq_ws_tshark(output -r plain.pcap -T fields -e _ws.col.Info)
zunq_ws_expect_equal("Info column" "${output}" "Text mode=1000 \"hello\"\nText reply mode=1000 \"world\"\n")

zunq_ws_finish()
