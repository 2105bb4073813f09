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

zunq_finish()
