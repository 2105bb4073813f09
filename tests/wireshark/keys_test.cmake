# Key files as the plugin reads them: the tool's own 32-byte key file and the hex line
# of `zunq keygen --hex`; a shared-key capture read without any key (one note per
# connection, no wrong-key errors); zunq.link.mode on every frame; and key files that
# cannot be read, or have lines that are skipped, each reported with why.
include(${CMAKE_CURRENT_LIST_DIR}/wireshark_support.cmake)

# ---- A 32-byte key file (stored form) for every connection ----
# One connection under 1003, encoded frame by frame from one copy of the key, moved on
# in capture order as both ends move it.
zunq_ws_run(${ZUNQ} keygen stored.key)
file(COPY_FILE ${WORK_DIR}/stored.key ${WORK_DIR}/moving.key)
set(frames "C|connect|CONNECT|u|h|M.DLL|0|0|||" "S|connect-reply|CONNRSP|1|Y|OK|ACCEPTED|s|x" "C|text|one"
           "S|text-reply|two" "C|empty|" "S|empty-reply|" "C|text|three")
set(segments "")
foreach(frame IN LISTS frames)
  string(REGEX MATCH "^(.)\\|([a-z-]+)\\|(.*)$" _ "${frame}")
  set(text_args --text "${CMAKE_MATCH_3}")
  if(CMAKE_MATCH_3 STREQUAL "")
    set(text_args)
  endif()
  zunq_ws_encode(hex --mode 1003 --key-file ${WORK_DIR}/moving.key --type ${CMAKE_MATCH_2} ${text_args})
  list(APPEND segments "${CMAKE_MATCH_1}:${hex}")
endforeach()
zunq_ws_capture(stored.pcap ${segments})
zunq_ws_tshark(output -r stored.pcap -o zunq.key_file:${WORK_DIR}/stored.key -T fields -e zunq.key_line
               -e zunq.link.mode -e zunq.text)
zunq_ws_expect_match("32-byte key file: every frame deciphered, key line 1, link mode 1003" "${output}"
  "^1\t1003\tCONNECT\\|u\\|h\\|M\\.DLL[^\n]*\n1\t1003\tCONNECT\\|Y\\|ACCEPTED[^\n]*\n1\t1003\tone\n1\t1003\ttwo\n\t1003\t\n\t1003\t\n1\t1003\tthree\n$")

# ---- The same capture without a key: one note, no errors ----
zunq_ws_tshark(output -r stored.pcap -Y zunq.no_key -T fields -e frame.number -e _ws.expert.message)
zunq_ws_expect_equal("no key: one note for the connection" "${output}"
                     "1\tno key for this connection: add a key file entry\n")
zunq_ws_tshark(output -r stored.pcap -Y "_ws.expert.severity >= 6291456 || zunq.body == 4" -T fields -e frame.number)
zunq_ws_expect_equal("no key: no warning or error, no body refused" "${output}" "")
zunq_ws_tshark(output -r stored.pcap -T fields -e zunq.body)
zunq_ws_expect_equal("no key: every body not deciphered" "${output}" "3\n3\n3\n3\n\n\n3\n")

# ---- The demo's capture of every ModeWord, no key file: one note per enciphered link ----
zunq_ws_run(${ZUNQ} demo --messages 3 --pcap demo.pcap --key-log demo.keys)
zunq_ws_tshark(output -r demo.pcap -Y zunq.no_key -T fields -e tcp.srcport)
zunq_ws_expect_equal("demo without a key file: one note per link of kinds 1-3" "${output}"
                     "40002\n40003\n40004\n40006\n40007\n40008\n")
zunq_ws_tshark(output -r demo.pcap -Y "zunq.body_crc.bad || zunq.body == 4" -T fields -e frame.number)
zunq_ws_expect_equal("demo without a key file: no wrong-key errors" "${output}" "")
# With its key log every frame carries its link's ModeWord, whatever its header says.
zunq_ws_tshark(output -r demo.pcap -o zunq.key_file:${WORK_DIR}/demo.keys -Y "zunq && !zunq.link.mode"
               -T fields -e frame.number)
zunq_ws_expect_equal("demo with its keys: zunq.link.mode on every frame" "${output}" "")
zunq_ws_tshark(output -r demo.pcap -o zunq.key_file:${WORK_DIR}/demo.keys -Y "zunq.link.mode == 1259"
               -T fields -e tcp.port)
zunq_ws_expect_match("demo: zunq.link.mode == 1259 selects its link alone" "${output}" "^((40008,47100|47100,40008)\n)+$")

# ---- keygen --hex: the line form ----
zunq_ws_run(${ZUNQ} keygen --hex line.keys)
file(READ ${WORK_DIR}/line.keys line)
string(STRIP "${line}" line)
zunq_ws_encode(secret --mode 1002 --key-block ${line} --text "under the hex line")
zunq_ws_capture(line.pcap C:${secret})
zunq_ws_tshark(output -r line.pcap -o zunq.key_file:${WORK_DIR}/line.keys -T fields -e zunq.key_line -e zunq.text)
zunq_ws_expect_equal("keygen --hex: the plugin reads the line" "${output}" "1\tunder the hex line\n")

# ---- Reports ----
set(zunq_ws_reports_expected ON)
set(bad_lines "0123\n10.0.0.1:5 nowhere ${line}\n${line} extra\n${line}Z\n# fine\n${line}\n")
file(WRITE ${WORK_DIR}/bad.keys "${bad_lines}")
zunq_ws_tshark(output -r line.pcap -o zunq.key_file:${WORK_DIR}/bad.keys -T fields -e zunq.key_line -e zunq.text)
zunq_ws_expect_equal("the good line still applies" "${output}" "6\tunder the hex line\n")
foreach(reason "line 1 skipped: the key block has 4 hex digits, not 64"
               "line 2 skipped: 'nowhere' is not a server address:port"
               "line 3 skipped: 2 words"
               "line 4 skipped: the key block has a character that is not a hex digit at 65")
  string(FIND "${output_errors}" "${reason}" at)
  if(at EQUAL -1)
    zunq_ws_fail("skipped line reported: no '${reason}' in '${output_errors}'")
  endif()
endforeach()
zunq_ws_tshark(output -r line.pcap -o zunq.key_file:${WORK_DIR}/missing.keys -T fields -e zunq.text)
zunq_ws_expect_match("a missing key file: why" "${output_errors}"
                     "ZUNQ key file [^\n]*missing\\.keys: cannot read it: No such file or directory")
# A key file that the user running tshark may not read (0600, or in a private folder).
set(private "${WORK_DIR}-private")
file(MAKE_DIRECTORY ${private})
file(COPY_FILE ${WORK_DIR}/line.keys ${private}/locked.keys)
file(CHMOD ${private}/locked.keys PERMISSIONS OWNER_WRITE)
file(CHMOD ${private} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
zunq_ws_tshark(output -r line.pcap -o zunq.key_file:${private}/locked.keys -T fields -e zunq.text)
file(REMOVE_RECURSE ${private})
zunq_ws_expect_match("an unreadable key file: why" "${output_errors}"
                     "ZUNQ key file [^\n]*locked\\.keys: cannot read it: Permission denied")
set(zunq_ws_reports_expected OFF)

zunq_ws_finish()
