# The printed texts of connect records: a received request printed back when asked for
# with --printed, and the request and reply that the tool itself encodes.
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

zunq_expect(request-printed ARGS decode --printed --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "printed=\"CONNECT|demo-user|client.example|DEMO.DLL|zunq-demo|session-1|\"")
zunq_expect(request-printed-by-default ARGS decode --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "printed=\"CONNECT|demo-user|client.example|DEMO.DLL|zunq-demo|session-1|\"")
zunq_expect(request-not-printed ARGS decode --no-printed --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "frame=446 result=0 record_mode=1000\n")
# JSON adds the record's items; the key that a reply carries only with --show-keys.
zunq_expect(request-items-json ARGS decode --json --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "\"record_mode\":1000,\"printed\":\"CONNECT|demo-user|client.example|DEMO.DLL|zunq-demo|session-1|\",\"record\":{\"text1\":\"demo-user\",\"text2\":\"client.example\",\"module\":\"DEMO.DLL\",\"number4\":7,\"number5\":42,\"text6\":\"zunq-demo\",\"text7\":\"session-1\",\"text8\":\"extra\"}}")

# Both ends start from the same non-zero block, given as hex.
set(key 30313233343536373839616263646566676869706A6B6C6D6E6F707172737475)
zunq_expect(request-encode ARGS encode --type connect --key-block ${key}
  --text "CONNECT|alice|host|APP.DLL|1|2|six|seven|eight" --out request.bin
  STDERR_MATCHES "the key block moved on. it is not kept")
zunq_expect(request-decode ARGS decode --printed --key-block ${key} --in request.bin
  STDOUT_HAS "printed=\"CONNECT|alice|host|APP.DLL|six|seven|\"")
zunq_expect(reply-encode ARGS encode --type connect-reply --mode 1002 --key-block ${key}
  --text "CONNRSP|300|Z|QW|OK123456|x|y" --out reply.bin)
zunq_expect(reply-decode ARGS decode --printed --key-block ${key} --in reply.bin
  STDOUT_HAS "type=connect-reply mode=1002" "record_mode=1002" "printed=\"CONNECT|Z|OK123456|44|\"")
zunq_expect(reply-items-without-key ARGS decode --json --key-block ${key} --in reply.bin
  STDOUT_HAS "\"record\":{\"number1\":44,\"letter2\":\"Z\",\"text3\":\"QW\",\"text4\":\"OK123456\",\"text5\":\"x\",\"text6\":\"y\"}}")

zunq_finish()
