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

# The key file: a connection's own line (in either order of its ends) wins over a bare
# block, IPv6 addresses are bracketed, another connection's line does not apply, and a
# malformed line is reported while the others still apply.
set(right 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF)
set(wrong 0F0E0D0C0B0A090807060504030201000F0E0D0C0B0A09080706050403020100)
zunq_ws_encode(secret --mode 1002 --key-block ${right} --text secret)
set(zunq_ws_ipv6 ON)
zunq_ws_capture(ipv6.pcap C:${secret})
set(zunq_ws_ipv6 OFF)
file(WRITE ${WORK_DIR}/ipv6.keys "${wrong}\n[::1]:40001 [::1]:47100 ${right}  # this one\n127.0.0.1:1 nonsense\n")
set(zunq_ws_reports_expected ON)
zunq_ws_tshark(output -r ipv6.pcap -o zunq.key_file:${WORK_DIR}/ipv6.keys -T fields -e zunq.key_line -e zunq.text)
set(zunq_ws_reports_expected OFF)
zunq_ws_expect_equal("the connection's own key file line" "${output}" "2\tsecret\n")
zunq_ws_expect_match("the malformed line is reported" "${output_errors}" "ZUNQ key file .*line 3 skipped: 2 words; expected")
file(WRITE ${WORK_DIR}/reversed.keys "${wrong}\n[::1]:47100 [::1]:40001 ${right}\n")
zunq_ws_tshark(output -r ipv6.pcap -o zunq.key_file:${WORK_DIR}/reversed.keys -T fields -e zunq.key_line -e zunq.text)
zunq_ws_expect_equal("client and server swapped: still the connection's line" "${output}" "2\tsecret\n")
file(WRITE ${WORK_DIR}/other.keys "[::1]:40001 [::1]:47101 ${right}\n")
zunq_ws_tshark(output -r ipv6.pcap -o zunq.key_file:${WORK_DIR}/other.keys -T fields -e zunq.body -e zunq.text)
zunq_ws_expect_equal("another connection's line: no key" "${output}" "3\t\n")

zunq_ws_finish()
