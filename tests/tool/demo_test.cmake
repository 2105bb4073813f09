# zunq demo with --verbose under one mode of every cipher kind: an annotated line and a
# hex dump for every packet, the key block after it, and the summary.
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

zunq_expect(verbose ARGS demo --mode 1000 --mode 1257 --mode 1002 --mode 1259 --messages 2 --verbose
  STDOUT_HAS "client > server  connect " "server > client  connect-reply "
             "client > server  text " "server > client  text-reply "
             "\"CONNECT|demo-user|client.example|DEMO.DL\"..." "\"CONNECT|Y|ACCEPTED|1|\""
             "      0000  01 09 00 01 00 00 " "      0000  81 09 00 01 02 "
             "key block of both ends: "
             "demo: 4 of 4 connections ok, 24 packets delivered\n"
  STDOUT_MATCHES "1259: ok, key blocks equal: [0-9A-F]+\n")
zunq_expect(no-messages ARGS demo --mode 1003 --messages 0
  STDOUT_HAS "demo: 1 of 1 connections ok, 2 packets delivered\n")


# The Windows tool (WINDOWS=1) has no capture files, and says so.
if(WINDOWS)
  zunq_expect(pcap-refused-on-windows ARGS demo --mode 1001 --messages 1 --pcap demo.pcap EXIT 2
    STDERR_MATCHES "the Windows zunq writes no capture files")
else()
  # --pcap: a pcap file (little-endian magic, Ethernet) and, with --key-log, one key file
  # line per connection with the block it started from; the default-key exchange needs none.
  zunq_expect(pcap ARGS demo --mode 1001 --mode 1259 --messages 1 --pcap demo.pcap --key-log demo.keys
    OUTPUT_VARIABLE out)
  file(READ ${WORK_DIR}/demo.pcap magic LIMIT 24 HEX)
  if(NOT magic MATCHES "^d4c3b2a1.*01000000$")
    zunq_fail(pcap "demo.pcap does not begin with a pcap header for Ethernet: ${magic}")
  endif()
  file(READ ${WORK_DIR}/demo.keys keys)
  string(REGEX MATCH "mode 1001 [^\n]* key block ([0-9A-F]+)" _ "${out}")
  if(NOT keys MATCHES "\n127\.0\.0\.1:40001 127\.0\.0\.1:47100 ${CMAKE_MATCH_1}\n127\.0\.0\.1:40002 127\.0\.0\.1:47100 [0-9A-F]+\n$")
    zunq_fail(pcap "demo.keys lacks the connections' starting blocks: ${keys}")
  endif()
  zunq_expect(default-key ARGS demo --default-key --messages 1 --pcap default.pcap --key-log default.keys
    STDOUT_HAS "default-key exchange, both ends start from a zero block" "demo: 8 of 8 connections ok, 32 packets delivered")
  file(READ ${WORK_DIR}/default.keys keys)
  if(keys MATCHES "[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]")
    zunq_fail(default-key "default.keys holds a key block: ${keys}")
  endif()
endif()
zunq_expect(key-log-needs-pcap ARGS demo --key-log x.keys EXIT 2 STDERR_MATCHES "--key-log requires --pcap")
zunq_expect(pcap-to-standard-output ARGS demo --pcap - EXIT 2 STDERR_MATCHES "standard output carries")
if(NOT WINDOWS)
  zunq_expect(pcap-unwritable ARGS demo --mode 1000 --messages 0 --pcap missing/x.pcap EXIT 2
    STDERR_MATCHES "cannot write capture file")
endif()

zunq_finish()
