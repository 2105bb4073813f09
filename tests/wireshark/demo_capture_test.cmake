# The demo's captures under every ModeWord: the texts of every connection deciphered
# with the demo's key file and with the default-key exchange; frames split across
# three segments and joined in one; a two-pass dissection that shows the same; and a
# wrong key file, which leaves the bodies undeciphered.
include(${CMAKE_CURRENT_LIST_DIR}/wireshark_support.cmake)

set(modes 1000 1001 1002 1003 1256 1257 1258 1259)
set(messages 4)
zunq_ws_run(${ZUNQ} demo --messages ${messages} --pcap shared.pcap --key-log shared.keys)
zunq_ws_run(${ZUNQ} demo --messages ${messages} --default-key --pcap default.pcap)
zunq_ws_demo_texts(client_texts client ${messages})
zunq_ws_demo_texts(server_texts server ${messages})
set(fields -T fields -E aggregator=~ -e tcp.srcport -e tcp.dstport -e zunq.text)

# Per connection (client port 40001 + i for modes[i]): the texts of one message type,
# in capture order, joined with '~'.
function(texts_by_connection out output)
  zunq_ws_lines(lines "${output}")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" columns "${line}")
    list(GET columns 0 source)
    list(GET columns 1 destination)
    list(GET columns 2 text)
    set(port ${source})
    if(source EQUAL 47100)
      set(port ${destination})
    endif()
    if(DEFINED texts_${port})
      string(APPEND texts_${port} "~${text}")
    else()
      set(texts_${port} "${text}")
    endif()
  endforeach()
  set(result "")
  set(result_count 0)
  foreach(mode IN LISTS modes)
    math(EXPR port "40001 + ${result_count}")
    math(EXPR result_count "${result_count} + 1")
    list(APPEND result "${texts_${port}}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Every connection delivers exactly the expected texts of this type.
function(check_texts case capture type expected)
  zunq_ws_tshark(output -r ${capture} ${ARGN} -Y "zunq.type == ${type}" ${fields})
  texts_by_connection(got "${output}")
  foreach(mode IN LISTS modes)
    list(POP_FRONT got texts)
    zunq_ws_expect_equal("${case}: mode ${mode} type ${type}" "${texts}" "${expected}")
  endforeach()
endfunction()


set(key_file -o zunq.key_file:${WORK_DIR}/shared.keys)
check_texts("key file" shared.pcap 3 "${client_texts}" ${key_file})
check_texts("key file" shared.pcap 0x83 "${server_texts}" ${key_file})
check_texts("key file" shared.pcap 1 "CONNECT|demo-user|client.example|DEMO.DLL|zunq-demo|session-1|" ${key_file})
check_texts("key file" shared.pcap 0x81 "CONNECT|Y|ACCEPTED|1|" ${key_file})
check_texts("default key" default.pcap 3 "${client_texts}")
check_texts("default key" default.pcap 0x83 "${server_texts}")
check_texts("default key" default.pcap 0x81 "CONNECT|Y|ACCEPTED|1|")

# No frame of either capture has an expert warning or error.
foreach(capture "shared.pcap;${key_file}" default.pcap)
  zunq_ws_tshark(output -r ${capture} -Y "_ws.expert.severity >= 6291456" -T fields -e frame.number)
  zunq_ws_expect_equal("${capture}: frames with a problem" "${output}" "")
endforeach()

# Kind-1 key rolling over 50 messages each way, compressed and not: every text arrives.
zunq_ws_run(${ZUNQ} demo --mode 1001 --mode 1257 --messages 50 --pcap rolling.pcap --key-log rolling.keys)
set(modes 1001 1257)
zunq_ws_demo_texts(client_texts client 50)
zunq_ws_demo_texts(server_texts server 50)
set(rolling_keys -o zunq.key_file:${WORK_DIR}/rolling.keys)
check_texts("rolling key" rolling.pcap 3 "${client_texts}" ${rolling_keys})
check_texts("rolling key" rolling.pcap 0x83 "${server_texts}" ${rolling_keys})
zunq_ws_tshark(output -r rolling.pcap ${rolling_keys} -Y "_ws.expert.severity >= 6291456" -T fields -e frame.number)
zunq_ws_expect_equal("rolling key: frames with a problem" "${output}" "")
set(modes 1000 1001 1002 1003 1256 1257 1258 1259)

# The connect request goes in three segments; the reply and the first text messages in
# one; after them two frames share a segment.
zunq_ws_tshark(output -r shared.pcap ${key_file} -Y "zunq.type == 1" -T fields -e tcp.segment.count)
zunq_ws_lines(counts "${output}")
zunq_ws_expect_equal("the connect request of every connection reassembled from 3 segments"
                     "${counts}" "3;3;3;3;3;3;3;3")
zunq_ws_tshark(output -r shared.pcap ${key_file} -Y "tcp.srcport == 40001 && zunq.type == 3" -T fields -E aggregator=~
               -e zunq.type -e zunq.text)
zunq_ws_lines(lines "${output}")
list(LENGTH lines packets)
zunq_ws_expect_equal("4 client texts in 3 packets" "${packets}" 3)
list(GET lines 1 joined)
zunq_ws_expect_match("one segment holds two frames, each its own tree" "${joined}" "^0x03~0x03\t")

# Dissecting in two passes (as the GUI re-dissects) shows the same texts.
zunq_ws_tshark(one -r shared.pcap ${key_file} ${fields} -e zunq.body)
zunq_ws_tshark(two -2 -r shared.pcap ${key_file} ${fields} -e zunq.body)
zunq_ws_expect_equal("two passes show what one pass shows" "${two}" "${one}")

# A wrong key: the bodies under cipher kinds 1-3 stay undeciphered, and nothing breaks.
file(READ ${WORK_DIR}/shared.keys keys)
string(REGEX REPLACE " [0-9A-F]+\n" " 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n" keys "${keys}")
file(WRITE ${WORK_DIR}/wrong.keys "${keys}")
zunq_ws_tshark(output -r shared.pcap -o zunq.key_file:${WORK_DIR}/wrong.keys
               -Y "zunq.cipher_kind >= 1 && zunq.type != 1" -T fields -E aggregator=~ -e zunq.body -e zunq.text)
zunq_ws_lines(lines "${output}")
list(REMOVE_DUPLICATES lines)
zunq_ws_expect_match("wrong key: every enciphered body refused and no text" "${lines}" "^(4\t|4~4\t|;)+$")
zunq_ws_tshark(output -r shared.pcap -o zunq.key_file:${WORK_DIR}/wrong.keys -Y "zunq.body_crc.bad"
               -T fields -e frame.number)
zunq_ws_expect_match("wrong key: the checksum mismatch is reported" "${output}" "^[0-9]")

zunq_ws_finish()
