# Files, key files and streams: what the tool writes where, when a key file moves on,
# what it shows of a key, how it follows a stream that arrives piece by piece, and the
# hex dump forms it reads. POSIX only (links, FIFOs, /dev/full, flock).
#   the variables of zunq_expect.cmake
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

set(abc_hex "0309000100000500050000000000106c9dd6616263")
set(key_text "0123456789abcdefghijklmnopqrstuv")

# ---- Where --out writes ----
# name|exit status|shell command (the packet of "abc" lands where it should)
set(outputs
  "dash-is-raw-standard-output|0|\"$ZUNQ\" encode --text abc --out - > dash.bin && test \"$(od -An -v -tx1 dash.bin | tr -d ' \\n')\" = ${abc_hex}"
  "dev-stdout-is-written-not-replaced|0|\"$ZUNQ\" encode --text abc --out /dev/stdout > devout.bin && test \"$(od -An -v -tx1 devout.bin | tr -d ' \\n')\" = ${abc_hex}"
  "symlink-followed|0|echo old > target.bin && ln -sf target.bin link.bin && \"$ZUNQ\" encode --text abc --out link.bin && test -L link.bin && test \"$(od -An -v -tx1 target.bin | tr -d ' \\n')\" = ${abc_hex}"
  "dangling-symlink-creates-target|0|ln -sf new-target.bin dangling.bin && \"$ZUNQ\" encode --text abc --out dangling.bin && test -L dangling.bin && test -f new-target.bin"
  "fifo-written-in-place|0|rm -f fifo && mkfifo fifo && { cat fifo > from-fifo.bin & } && \"$ZUNQ\" encode --text abc --out fifo && wait && test -p fifo && test \"$(od -An -v -tx1 from-fifo.bin | tr -d ' \\n')\" = ${abc_hex}"
  "regular-file-keeps-mode|0|echo old > mode.bin && chmod 640 mode.bin && \"$ZUNQ\" encode --text abc --out mode.bin && test \"$(stat -c %a mode.bin)\" = 640"
  "new-file-follows-umask|0|umask 027 && \"$ZUNQ\" encode --text abc --out umask.bin && test \"$(stat -c %a umask.bin)\" = 640")
foreach(row IN LISTS outputs)
  zunq_split_shell_row("${row}" name expected command)
  zunq_shell(out-${name} ${expected} "${command}")
endforeach()
zunq_expect_no_temporary_files(out-no-leftovers)

# ---- When a key file moves on: only after the packet went out, only when one was delivered ----
zunq_write_key(${WORK_DIR}/k.key "${key_text}")
zunq_file_hex(${WORK_DIR}/k.key start_hex)
# name|exit status|shell command; the key file must stay as it was
set(key_stays
  "encode-output-folder-missing|2|\"$ZUNQ\" encode --mode 1001 --key-file k.key --text abc --out no-such-folder/p.bin"
  "encode-standard-output-full|2|\"$ZUNQ\" encode --mode 1001 --key-file k.key --text abc > /dev/full"
  "encode-text-too-long-for-kind-1|2|head -c 8183 /dev/zero | tr '\\0' a | \"$ZUNQ\" encode --mode 1001 --key-file k.key"
  "encode-mode-not-sent|2|\"$ZUNQ\" encode --mode 1005 --key-file k.key --text abc")
foreach(row IN LISTS key_stays)
  zunq_split_shell_row("${row}" name expected command)
  zunq_shell(key-${name} ${expected} "${command}")
  zunq_expect_unchanged(key-${name}-unchanged ${WORK_DIR}/k.key "${start_hex}")
endforeach()

# A kind-1 stream under the wrong key: every packet refused, the key file stays.
zunq_write_key(${WORK_DIR}/client.key "${key_text}")
foreach(n 1 2 3)
  zunq_expect(kind1-encode-${n} ARGS encode --mode 1001 --key-file client.key --text "message ${n}" --out c${n}.bin)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat c1.bin c2.bin c3.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/c.bin)
zunq_write_key(${WORK_DIR}/wrong.key "vutsrqponmlkjihgfedcba9876543210")
zunq_file_hex(${WORK_DIR}/wrong.key wrong_hex)
zunq_expect(wrong-key-refused ARGS decode --key-file wrong.key --in c.bin EXIT 1
  STDOUT_HAS "status=refused" "reason=\"body checksum does not match (a wrong key, a key out of step under cipher kind 1, or damage)\""
             "status=end frames=3 delivered=0")
zunq_expect_unchanged(wrong-key-file-unchanged ${WORK_DIR}/wrong.key "${wrong_hex}")

# Key material is shown only with --show-keys.
zunq_write_key(${WORK_DIR}/server.key "${key_text}")
zunq_expect(keys-hidden ARGS decode --key-file server.key --in c.bin OUTPUT_VARIABLE hidden
  STDOUT_HAS "payload=\"message 3\"")
if(hidden MATCHES "key_block")
  zunq_fail(keys-hidden "a key block is shown without --show-keys")
endif()
zunq_write_key(${WORK_DIR}/server.key "${key_text}")
zunq_expect(keys-shown ARGS decode --key-file server.key --show-keys --in c.bin --json
  STDOUT_MATCHES "\"payload\":\"message 1\",\"payload_hex\":\"[0-9A-F]+\",\"key_block\":\"[0-9A-F]+\"}")
zunq_shell(encode-key-block-not-echoed 0 "\"$ZUNQ\" encode --mode 1001 --key-block 3031323334353637383961626364656667686970717273747576777879706162 --text x")
if(shell_err MATCHES "key block now")
  zunq_fail(encode-key-block-not-echoed "the new key block is shown without --show-keys")
endif()

# The key block from the environment and from a file descriptor: the same as from a file.
zunq_write_key(${WORK_DIR}/fd.key "${key_text}")
zunq_file_hex(${WORK_DIR}/fd.key block_hex)
set(connect_rotated "key_block=189819991A9A1B9B1C9CB031B132B233B334B435B536B637B738B839B93ABA3B")
zunq_shell(key-block-env 0 "K=${block_hex} \"$ZUNQ\" decode --key-block-env K --show-keys --hex --in ${FIXTURES}/connect_1000.hex")
set(key_env_out "${shell_out}")
zunq_shell(key-fd-raw 0 "\"$ZUNQ\" decode --key-fd 3 --show-keys --hex --in ${FIXTURES}/connect_1000.hex 3< fd.key")
set(key_fd_raw_out "${shell_out}")
zunq_shell(key-fd-hex 0 "echo ${block_hex} | \"$ZUNQ\" decode --key-fd 0 --show-keys --hex --in ${FIXTURES}/connect_1000.hex")
foreach(out IN ITEMS "${shell_out}" "${key_fd_raw_out}" "${key_env_out}")
  string(FIND "${out}" "${connect_rotated}" at)
  if(at EQUAL -1)
    zunq_fail(key-from-fd-or-environment "the key block read is not the one given: ${out}")
  endif()
endforeach()

# A key file that other users may open is refused, its bytes unread, unless --force.
zunq_write_key(${WORK_DIR}/open.key "${key_text}")
zunq_shell(key-file-open-refused 2 "chmod 644 open.key && \"$ZUNQ\" encode --key-file open.key --text x")
if(NOT shell_err MATCHES "key file 'open.key' is open to other users \\(mode 0644\\); chmod 600 it, or --force")
  zunq_fail(key-file-open-refused "no clear refusal: ${shell_err}")
endif()
zunq_shell(key-file-open-forced 0 "\"$ZUNQ\" encode --mode 1001 --force --key-file open.key --text x && test \"$(stat -c %a open.key)\" = 600")
# The write-back keeps the file's mode.
zunq_write_key(${WORK_DIR}/mode.key "${key_text}")
zunq_shell(key-file-keeps-mode 0 "chmod 600 mode.key && \"$ZUNQ\" encode --mode 1001 --key-file mode.key --text x && test \"$(stat -c %a mode.key)\" = 600 && ! cmp -s mode.key k.key")

# Eight encodes at once on one key file: each must see the one before it. The server
# then takes the packets in the order they were made: in each round exactly one of the
# rest decodes under its key (and moves its key file on).
zunq_write_key(${WORK_DIR}/shared.key "${key_text}")
zunq_write_key(${WORK_DIR}/receiver.key "${key_text}")
set(parallel "")
foreach(n RANGE 1 8)
  string(APPEND parallel "\"$ZUNQ\" encode --mode 1001 --key-file shared.key --text m${n} --out q${n}.bin & ")
endforeach()
zunq_shell(parallel-encodes 0 "${parallel} wait")
zunq_shell(parallel-chain 0 "left='1 2 3 4 5 6 7 8'; for round in 1 2 3 4 5 6 7 8; do next=''; for n in $left; do if \"$ZUNQ\" decode --key-file receiver.key --in q$n.bin >/dev/null 2>&1; then :; else next=\"$next $n\"; fi; done; left=$next; done; test -z \"$left\" && cmp shared.key receiver.key")

# ---- Streams read as they arrive ----
zunq_expect(make-p1 ARGS encode --text first --out p1.bin)
zunq_expect(make-p2 ARGS encode --text second --out p2.bin)
# The second packet is sent only once the first line is out: a decoder that waits for
# the end of its input before it prints never gets it (and the run times out).
zunq_shell(decode-follows-stream 0
  "rm -f ack && mkfifo ack && { cat p1.bin; read x < ack; cat p2.bin; } | \"$ZUNQ\" decode | { read -r line; echo \"$line\"; echo go > ack; cat; }")
if(NOT shell_out MATCHES "payload=\"first\"\n.*payload=\"second\"\n.*status=end frames=2")
  zunq_fail(decode-follows-stream "output: ${shell_out}")
endif()
zunq_shell(inspect-follows-stream 0
  "rm -f ack && mkfifo ack && { cat p1.bin; read x < ack; cat p2.bin; } | \"$ZUNQ\" inspect | { read -r line; echo \"$line\"; echo go > ack; cat; }")
# Endless input: refused at its first header, or at the 33rd byte of a key file.
zunq_expect(decode-dev-zero ARGS decode --in /dev/zero EXIT 1
  STDOUT_HAS "offset=0 status=refused-header type=type-0x00" STDERR_MATCHES "frame header is refused")
zunq_expect(key-file-dev-zero ARGS encode --key-file /dev/zero --text x EXIT 2
  STDERR_MATCHES "key file '/dev/zero' holds more than 32 bytes")

# --resync: a capture that starts inside a frame.
execute_process(COMMAND ${CMAKE_COMMAND} -E cat c2.bin p1.bin p2.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/tail.bin)
zunq_shell(cut-capture 0 "tail -c +6 tail.bin > mid.bin")
file(SIZE ${WORK_DIR}/c2.bin c2_size)
math(EXPR cut "${c2_size} - 5")  # what is left of the first frame
zunq_expect(resync-skips ARGS decode --resync --in mid.bin EXIT 1
  STDOUT_MATCHES "^offset=0 status=refused-header[^\n]*\noffset=0 status=skipped skipped=${cut}\noffset=${cut} status=ok [^\n]*payload=\"first\"\n[^\n]*payload=\"second\"\noffset=[0-9]+ status=end frames=2 delivered=2\n$"
  STDERR_MATCHES "${cut} bytes skipped")
zunq_expect(resync-json ARGS decode --resync --json --in mid.bin EXIT 1
  STDOUT_HAS "{\"offset\":0,\"status\":\"skipped\",\"skipped\":${cut}}\n")
zunq_expect(resync-inspect ARGS inspect --resync --in mid.bin EXIT 1
  STDOUT_HAS "offset=0 status=skipped skipped=${cut}\n" "status=end frames=2\n")
zunq_expect(no-resync-stops ARGS decode --in mid.bin EXIT 1
  STDOUT_MATCHES "^offset=0 status=refused-header[^\n]*\noffset=0 status=end frames=0 delivered=0\n$")

# ---- Both directions of a kind-1 connection: one key block for both, in order ----
zunq_write_key(${WORK_DIR}/a.key "${key_text}")
zunq_write_key(${WORK_DIR}/b.key "${key_text}")
set(step 0)
foreach(exchange "a;b;text;c1" "b;a;text-reply;s1" "a;b;text;c2" "b;a;text-reply;s2")
  list(GET exchange 0 from)
  list(GET exchange 1 to)
  list(GET exchange 2 type)
  list(GET exchange 3 name)
  zunq_expect(link-encode-${name} ARGS encode --mode 1001 --type ${type} --key-file ${from}.key --text ${name} --out ${name}.bin)
  zunq_expect(link-decode-${name} ARGS decode --key-file ${to}.key --in ${name}.bin STDOUT_HAS "payload=\"${name}\"")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat c1.bin c2.bin WORKING_DIRECTORY ${WORK_DIR} OUTPUT_FILE ${WORK_DIR}/c2s.bin)
execute_process(COMMAND ${CMAKE_COMMAND} -E cat s1.bin s2.bin WORKING_DIRECTORY ${WORK_DIR} OUTPUT_FILE ${WORK_DIR}/s2c.bin)
set(both_ways
  "direction=client offset=0 status=ok type=text mode=1001 mask=0x00000000 frame=32 result=2 payload=\"c1\"\n"
  "direction=server offset=0 status=ok type=text-reply mode=1001 mask=0x00000000 frame=32 result=2 payload=\"s1\"\n"
  "direction=client offset=32 status=ok type=text mode=1001 mask=0x00000000 frame=32 result=2 payload=\"c2\"\n"
  "direction=server offset=32 status=ok type=text-reply mode=1001 mask=0x00000000 frame=32 result=2 payload=\"s2\"\n"
  "direction=client offset=64 status=end frames=2 delivered=2\n"
  "direction=server offset=64 status=end frames=2 delivered=2\n")
string(JOIN "" both_ways ${both_ways})
zunq_write_key(${WORK_DIR}/start.key "${key_text}")
zunq_expect(two-directions-in-turn ARGS decode --key-file start.key --in client=c2s.bin --in server=s2c.bin
  STDOUT_IS "${both_ways}")
zunq_write_key(${WORK_DIR}/start.key "${key_text}")
file(WRITE ${WORK_DIR}/order.txt "# who sent each frame\nclient\nserver\nclient 1\nserver\n")
zunq_expect(two-directions-by-index ARGS decode --key-file start.key --in client=c2s.bin --in server=s2c.bin
  --index order.txt STDOUT_IS "${both_ways}")
zunq_write_key(${WORK_DIR}/start.key "${key_text}")
zunq_expect(two-directions-json ARGS decode --key-file start.key --in client=c2s.bin --in server=s2c.bin --json
  STDOUT_HAS "{\"direction\":\"server\",\"offset\":32,\"status\":\"ok\",\"type\":\"text-reply\"")
# One direction alone: the second packet needs the key that the reply between moved on.
zunq_write_key(${WORK_DIR}/start.key "${key_text}")
zunq_expect(one-direction-alone ARGS decode --key-file start.key --in c2s.bin EXIT 1
  STDOUT_HAS "payload=\"c1\"" "offset=32 status=refused")
# Index files that do not fit the inputs.
zunq_write_key(${WORK_DIR}/start.key "${key_text}")
file(WRITE ${WORK_DIR}/too-many.txt "client 3\n")
zunq_expect(index-names-too-many ARGS decode --key-file start.key --in client=c2s.bin --in server=s2c.bin
  --index too-many.txt EXIT 2 STDERR_MATCHES "line 1: client has no more frames")
file(WRITE ${WORK_DIR}/unknown.txt "proxy\n")
zunq_expect(index-unknown-direction ARGS decode --in client=c2s.bin --in server=s2c.bin --index unknown.txt
  EXIT 2 STDERR_MATCHES "no input is tagged 'proxy'")

# ---- Hex dumps as common tools write them (fixtures: "hello" and 48 x "A") ----
foreach(form xxd xxd_i od hexdump_c)
  zunq_expect(hex-form-${form} ARGS decode --hex --in ${FIXTURES}/dump_${form}.txt
    STDOUT_HAS "payload=\"hello\"\n" "payload=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n"
               "offset=89 status=end frames=2 delivered=2\n")
endforeach()

# ---- JSON texts: valid UTF-8 as it is, other bytes replaced, the exact bytes in hex ----
zunq_expect(json-latin1 ARGS decode --hex --in ${FIXTURES}/latin1.hex --json
  STDOUT_HAS "\"payload\":\"caf\\uFFFD\",\"payload_hex\":\"636166E9\"")
file(WRITE ${WORK_DIR}/mixed.txt "é\tok")
zunq_expect(make-utf8 ARGS encode --in mixed.txt --out utf8.bin)
zunq_expect(json-utf8 ARGS decode --in utf8.bin --json STDOUT_HAS "\"payload\":\"é\\tok\",\"payload_hex\":\"C3A9096F6B\"")

# ---- encode: the message from standard input, and the text limits of each kind ----
file(WRITE ${WORK_DIR}/abc.txt "abc")
zunq_expect(encode-standard-input ARGS encode INPUT_FILE ${WORK_DIR}/abc.txt
  STDOUT_IS "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63\n")
zunq_expect(encode-in-dash ARGS encode --in - INPUT_FILE ${WORK_DIR}/abc.txt
  STDOUT_IS "03 09 00 01 00 00 05 00 05 00 00 00 00 00 10 6C 9D D6 61 62 63\n")
# name|exit status|ModeWord|text length
set(limits
  "kind-0-longest|0|1000,8190"
  "kind-0-one-over|2|1000,8191"
  "kind-1-longest|0|1001,8182"
  "kind-1-one-over|2|1001,8183"
  "kind-3-compressed-one-over|2|1259,8191")
foreach(row IN LISTS limits)
  zunq_split_case("${row}" name expected arguments)
  list(GET arguments 0 mode)
  list(GET arguments 1 length)
  zunq_shell(limit-${name} ${expected} "head -c ${length} /dev/zero | tr '\\0' a | \"$ZUNQ\" encode --mode ${mode} --out limit.bin")
endforeach()

zunq_finish()
