# A key file carried across several kind-1 packets (ModeWord 1001): every packet brings
# the key for the next one, so each end's key 0 moves on with every packet it encodes or
# decodes. The client encodes three packets, the server decodes the three in one run;
# afterwards both key files must be equal, and each encode must have changed the file.
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

set(key_text "0123456789abcdefghijklmnopqrstuv")
zunq_write_key(${WORK_DIR}/client.key "${key_text}")
zunq_write_key(${WORK_DIR}/server.key "${key_text}")
zunq_file_hex(${WORK_DIR}/client.key previous)
foreach(n 1 2 3)
  zunq_expect(encode-${n} ARGS encode --mode 1001 --key-file client.key --text "message ${n}" --out p${n}.bin)
  zunq_file_hex(${WORK_DIR}/client.key current)
  string(SUBSTRING "${current}" 16 48 current_rest)
  string(SUBSTRING "${previous}" 16 48 previous_rest)
  if(current STREQUAL previous)
    zunq_fail(encode-${n}-moves-key "the key file did not change")
  elseif(NOT current_rest STREQUAL previous_rest)
    zunq_fail(encode-${n}-moves-key "bytes beyond key 0 changed")
  endif()
  set(previous "${current}")
endforeach()
zunq_expect_no_temporary_files(no-leftovers-after-encode)

execute_process(COMMAND ${CMAKE_COMMAND} -E cat p1.bin p2.bin p3.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/stream.bin)
zunq_expect(inspect ARGS inspect --in stream.bin STDOUT_HAS "kind=1" "body=enciphered" "status=end frames=3")
zunq_expect(decode ARGS decode --key-file server.key --in stream.bin
  STDOUT_HAS "payload=\"message 1\"\n" "payload=\"message 2\"\n" "payload=\"message 3\"\n"
             "status=end frames=3 delivered=3")
zunq_file_hex(${WORK_DIR}/client.key client)
zunq_expect_file_hex(key-files-equal ${WORK_DIR}/server.key "${client}")

# Decoding the first packet again with the starting key works; the second with that
# same starting key does not (it is enciphered under the key that the first carried).
zunq_write_key(${WORK_DIR}/stale.key "${key_text}")
zunq_expect(stale-key-refused ARGS decode --key-file stale.key --in p2.bin EXIT 1
  STDOUT_HAS "status=refused")

zunq_finish()
