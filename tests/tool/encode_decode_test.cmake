# encode, decode and inspect end to end, under the modes that need no cipher (ModeWord
# 1000, 1004, and 1256 whose short bodies stay uncompressed): known packets, a stream
# of several packets raw and as hex, text and JSON lines, every way a receiver handles
# a frame, trailing incomplete frames, and key files carried across calls.
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

set(abc "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63")

# ---- Known packets: name|expected hex|arguments separated by commas ----
set(vectors
  "text-abc|${abc}|encode,--mode,1000,--mask,0,--type,text,--text,abc"
  "text-abc-defaults|${abc}|encode,--text,abc"
  "text-abc-compression-not-worth-it|${abc}|encode,--mode,1256,--text,abc"
  "text-abc-kind-4-forced|03 09 00 01 04 00 05 00 05 00 00 00 00 00 BD 59 9D D6 61 62 63|encode,--mode,1004,--force,--text,abc"
  "text-abc-kind-234-forced|03 09 00 01 EA 00 05 00 05 00 00 00 00 00 2B 8E 9D D6 61 62 63|encode,--mode,1234,--force,--text,abc"
  "text-abc-mask-minus-one|03 09 00 01 00 00 05 00 05 00 FF FF FF FF 89 A3 9D D6 61 62 63|encode,--mask,-1,--text,abc"
  "type-as-number|${abc}|encode,--type,3,--text,abc"
  "empty|02 09 00 01 00 00 00 00 00 00 00 00 00 00 60 B2|encode,--type,empty"
  "empty-reply|82 09 00 01 00 00 00 00 00 00 00 00 00 00 37 CC|encode,--type,empty-reply"
  "empty-reply-1258-masked|82 09 00 01 02 01 00 00 00 00 78 56 34 12 D2 9F|encode,--type,empty-reply,--mode,1258,--mask,0x12345678")
foreach(vector IN LISTS vectors)
  zunq_split_case("${vector}" name expected arguments)
  zunq_expect(encode-${name} ARGS ${arguments} STDOUT_IS "${expected}\n")
endforeach()
zunq_expect(encode-type-not-sent ARGS encode --type 4 --text abc EXIT 1
            STDERR_MATCHES "ZUNQ_Encode returned -2 \\(message type not sent\\)")

# ---- A stream of four packets, raw from --out files and as hex ----
file(WRITE ${WORK_DIR}/reply.txt "say \"hi\"\n\ttab, é")
zunq_expect(encode-to-file-1 ARGS encode --text hello --out p1.bin STDOUT_IS "")
zunq_expect(encode-to-file-2 ARGS encode --type empty --out p2.bin)
zunq_expect(encode-to-file-3 ARGS encode --type text-reply --in reply.txt --mask 0xDEADBEEF --out p3.bin)
zunq_expect(encode-to-file-4 ARGS encode --mode 1004 --force --text abc --out p4.bin)
execute_process(COMMAND ${CMAKE_COMMAND} -E cat p1.bin p2.bin p3.bin p4.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/stream.bin)
zunq_file_hex(${WORK_DIR}/p1.bin p1)
zunq_expect(encode-out-file-equals-hex ARGS encode --text hello OUTPUT_VARIABLE p1_text)
string(REPLACE " " "" p1_text "${p1_text}")
string(STRIP "${p1_text}" p1_text)
string(TOLOWER "${p1_text}" p1_text)
if(NOT p1_text STREQUAL p1)
  zunq_fail(encode-out-file-equals-hex "--out wrote ${p1}, standard output says ${p1_text}")
endif()

set(stream_lines
  "offset=0 status=ok type=text mode=1000 mask=0x00000000 frame=23 result=5 payload=\"hello\"\n"
  "offset=23 status=ok type=empty mode=1000 mask=0x00000000 frame=16 result=0\n"
  "offset=39 status=ok type=text-reply mode=1000 mask=0xDEADBEEF frame=35 result=17 payload=\"say \\\"hi\\\"\\n\\ttab, é\"\n"
  "offset=74 status=ok type=text mode=1004 mask=0x00000000 frame=21 result=3 payload=\"abc\"\n"
  "offset=95 status=end frames=4 delivered=4\n")
string(JOIN "" stream_text ${stream_lines})
zunq_expect(decode-raw-stream ARGS decode --in stream.bin STDOUT_IS "${stream_text}")
zunq_expect(decode-raw-standard-input ARGS decode INPUT_FILE ${WORK_DIR}/stream.bin STDOUT_IS "${stream_text}")

# Every header field, as inspect names them, and the payload in hex beside its text.
set(json_lines
  "{\"offset\":0,\"status\":\"ok\",\"type\":\"text\",\"mode\":1000,\"kind\":0,\"compression\":0,\"flags\":9,\"reserved\":0,\"marker\":1,\"uncompressed\":7,\"stored\":7,\"mask\":0,\"header_crc\":5258,\"header\":\"ok\",\"frame\":23,\"result\":5,\"payload\":\"hello\",\"payload_hex\":\"68656C6C6F\"}\n"
  "{\"offset\":23,\"status\":\"ok\",\"type\":\"empty\",\"mode\":1000,\"kind\":0,\"compression\":0,\"flags\":9,\"reserved\":0,\"marker\":1,\"uncompressed\":0,\"stored\":0,\"mask\":0,\"header_crc\":24754,\"header\":\"ok\",\"frame\":16,\"result\":0}\n")
string(JOIN "" json_text ${json_lines})
zunq_expect(decode-json ARGS decode --in stream.bin --json STDOUT_HAS "${json_text}"
  STDOUT_MATCHES "\"payload\":\"say \\\\\"hi\\\\\"\\\\n\\\\ttab, é\",\"payload_hex\":\"73617920226869220A097461622C20C3A9\"}\n"
                 "{\"offset\":95,\"status\":\"end\",\"frames\":4,\"delivered\":4}\n$")

# The same packets as hex text, one encode call after another, with a comment.
set(hex_stream "# four packets\n")
foreach(arguments "--text;hello" "--type;empty" "--type;text-reply;--in;reply.txt;--mask;0xDEADBEEF"
                  "--mode;1004;--force;--text;abc")
  zunq_expect(encode-hex-for-stream ARGS encode ${arguments} OUTPUT_VARIABLE packet_hex)
  string(APPEND hex_stream "${packet_hex}")
endforeach()
file(WRITE ${WORK_DIR}/stream.hex "${hex_stream}")
zunq_expect(decode-hex-stream ARGS decode --hex --in stream.hex STDOUT_IS "${stream_text}")

# A payload that is not UTF-8: escaped byte by byte, \xHH in text, \u00HH in JSON.
zunq_expect(decode-latin1-payload ARGS decode --hex --in ${FIXTURES}/latin1.hex
            STDOUT_HAS "payload=\"caf\\xE9\"")
zunq_expect(decode-latin1-payload-json ARGS decode --hex --in ${FIXTURES}/latin1.hex --json
            STDOUT_HAS "\"payload\":\"caf\\uFFFD\"")

# ---- inspect ----
zunq_expect(inspect-stream ARGS inspect --in stream.bin
  STDOUT_HAS
    "offset=0 status=frame type=text mode=1000 kind=0 compression=0 flags=0x09 reserved=0 marker=0x01 uncompressed=7 stored=7 mask=0x00000000 header_crc="
    "offset=23 status=frame type=empty mode=1000 kind=0 compression=0 flags=0x09 reserved=0 marker=0x01 uncompressed=0 stored=0 mask=0x00000000 header_crc=0x60B2 header=ok frame=16 body=none\n"
    "offset=39 status=frame type=text-reply"
    "mask=0xDEADBEEF"
    "offset=74 status=frame type=text mode=1004 kind=4 compression=0 flags=0x09 reserved=0 marker=0x01 uncompressed=5 stored=5 mask=0x00000000 header_crc=0xBD59 header=ok frame=21 body_crc=0x9DD6 body=ok\n"
    "offset=95 status=end frames=4\n")
# One schema: inspect's object for a frame holds decode's header fields, by the same names.
zunq_expect(inspect-json ARGS inspect --in stream.bin --json
  STDOUT_HAS "{\"offset\":23,\"status\":\"frame\",\"type\":\"empty\",\"mode\":1000,\"kind\":0,\"compression\":0,\"flags\":9,\"reserved\":0,\"marker\":1,\"uncompressed\":0,\"stored\":0,\"mask\":0,\"header_crc\":24754,\"header\":\"ok\",\"frame\":16,\"body\":\"none\"}\n")

# ---- Every way a receiver handles a frame (see the fixture's comments) ----
zunq_expect(decode-faults ARGS decode --hex --in ${FIXTURES}/faults.hex EXIT 1
  STDOUT_IS "offset=0 status=ok type=text mode=1000 mask=0x00000000 frame=21 result=3 payload=\"abc\"
offset=21 status=refused type=text mode=1000 mask=0x00000000 frame=21 result=-3 reason=\"body checksum does not match (damage)\"
offset=42 status=unhandled type=type-0x04 mode=1000 mask=0x00000000 frame=21 result=-4
offset=63 status=ok type=text mode=1000 mask=0x00000000 frame=21 result=3 payload=\"abc\"
offset=84 status=refused-header type=text mode=1000 mask=0x00000000 result=-3 reason=\"header checksum 0x106D does not match 0x106C\"
offset=84 status=end frames=4 delivered=2
"
  STDERR_MATCHES "2 of 4 packets not delivered\nzunq: at offset 84 a frame header is refused")
zunq_expect(inspect-faults ARGS inspect --hex --in ${FIXTURES}/faults.hex EXIT 1
  STDOUT_HAS "offset=21 status=frame type=text" "frame=21 body_crc=0x9DD7 body=bad\n"
             "offset=42 status=frame type=type-0x04"
             "offset=84 status=refused-header type=text" "header=bad reason=\"header checksum 0x106D does not match 0x106C\"\n"
  STDOUT_MATCHES "refused-header[^\n]*\noffset=84 status=end frames=4\n$")
zunq_expect(inspect-header-rules ARGS inspect --hex --in ${FIXTURES}/header_rules.hex EXIT 1
  STDOUT_HAS "reason=\"flags 0x02 have bits other than 0x01 and 0x08\"")

# A damaged header that claims more bytes than the stream holds is refused as soon as
# its 16 bytes are there, without waiting for what it claims.
file(WRITE ${WORK_DIR}/long-claim.hex "03 09 00 01 00 00 05 00 00 05 00 00 00 00 10 6C 9D D6 61 62 63")
zunq_expect(decode-damaged-length-claim ARGS decode --hex --in long-claim.hex EXIT 1
  STDOUT_HAS "offset=0 status=refused-header type=text mode=1000 mask=0x00000000 result=-3 reason=\"header checksum 0x106C does not match"
  STDERR_MATCHES "at offset 0 a frame header is refused")
zunq_expect(inspect-damaged-length-claim ARGS inspect --hex --in long-claim.hex EXIT 1
  STDOUT_HAS "offset=0 status=refused-header type=text" "stored=1280")

# ---- Trailing incomplete frames ----
string(SUBSTRING "${abc}" 0 56 abc_19)  # 19 of its 21 bytes
string(SUBSTRING "${abc}" 0 41 abc_14)  # 14 bytes: not even a header
file(WRITE ${WORK_DIR}/cut-body.hex "${abc} ${abc_19}")
file(WRITE ${WORK_DIR}/cut-header.hex "${abc} ${abc_14}")
zunq_expect(decode-trailing-incomplete-frame ARGS decode --hex --in cut-body.hex EXIT 1
  STDOUT_HAS "offset=21 status=incomplete type=text mode=1000 mask=0x00000000 available=19 needed=21\n"
  STDERR_MATCHES "at offset 21 the stream ends inside a frame\n")
zunq_expect(decode-trailing-incomplete-header ARGS decode --hex --in cut-header.hex EXIT 1
  STDOUT_HAS "offset=21 status=incomplete available=14 needed=16\n"
  STDERR_MATCHES "at offset 21 the stream ends inside a frame header")
zunq_expect(inspect-trailing-incomplete-frame ARGS inspect --hex --in cut-body.hex EXIT 1
  STDOUT_HAS "offset=21 status=incomplete type=text mode=1000 kind=0" "available=19 needed=21\n")
zunq_expect(inspect-trailing-incomplete-header ARGS inspect --hex --in cut-header.hex EXIT 1
  STDOUT_HAS "offset=21 status=incomplete available=14 needed=16\n")
file(WRITE ${WORK_DIR}/empty.bin "")
zunq_expect(decode-empty-stream ARGS decode INPUT_FILE ${WORK_DIR}/empty.bin STDOUT_IS "offset=0 status=end frames=0 delivered=0\n")

# ---- Key files ----
# Plain packets under kinds 0 and 4 leave the key block as it is: the file stays.
set(key_text "0123456789abcdefghijklmnopqrstuv")
zunq_write_key(${WORK_DIR}/client.key "${key_text}")
zunq_write_key(${WORK_DIR}/server.key "${key_text}")
zunq_file_hex(${WORK_DIR}/client.key key_hex)
foreach(n 1 2 3)
  zunq_expect(key-file-plain-encode-${n} ARGS encode --key-file client.key --text "message ${n}" --out k${n}.bin)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat k1.bin k2.bin k3.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/k.bin)
zunq_expect(key-file-plain-decode ARGS decode --key-file server.key --in k.bin
  STDOUT_HAS "payload=\"message 1\"" "payload=\"message 2\"" "payload=\"message 3\"" "status=end frames=3 delivered=3")
zunq_expect_file_hex(key-file-plain-client-unchanged ${WORK_DIR}/client.key "${key_hex}")
zunq_expect_file_hex(key-file-plain-server-unchanged ${WORK_DIR}/server.key "${key_hex}")

# A connect request takes the caller's bytes as the working key and hands the block
# back in stored form: every byte rotated right by one bit. The file is replaced.
zunq_expect(key-file-connect-decode ARGS decode --key-file server.key --show-keys --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "offset=0 status=ok type=connect mode=1000 mask=0x00000000 frame=446 result="
             "record_mode=1000"
             "key_block=189819991A9A1B9B1C9CB031B132B233B334B435B536B637B738B839B93ABA3B\n"
             "offset=446 status=end frames=1 delivered=1\n")
zunq_expect_file_hex(key-file-connect-rotated ${WORK_DIR}/server.key
                     "189819991a9a1b9b1c9cb031b132b233b334b435b536b637b738b839b93aba3b")
zunq_expect_no_temporary_files(key-file-no-leftovers)

# --key-block: the block is taken from the command line; a changed one is shown only
# with --show-keys.
zunq_expect(key-block-connect ARGS decode --show-keys --key-block 30313233343536373839616263646566676869706A6B6C6D6E6F707172737475 --hex --in ${FIXTURES}/connect_1000.hex
  STDOUT_HAS "key_block=")

zunq_finish()
