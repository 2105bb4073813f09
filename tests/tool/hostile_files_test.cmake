# Files under attack by another local user: links planted in a shared sticky folder,
# key files and key logs that someone else owns or may open, key blocks on standard
# input and on the command line, and overlong lines. The attacker is the unprivileged
# user 65534, played through setpriv; those cases need root and are skipped (with a
# message) without it. POSIX only.
#   the variables of zunq_expect.cmake
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

set(key_text "0123456789abcdefghijklmnopqrstuv")
string(HEX "${key_text}" key_hex)
function(zunq_expect_error case regex)
  if(NOT shell_err MATCHES "${regex}")
    zunq_fail(${case} "standard error does not match [${regex}]: ${shell_err}")
  endif()
endfunction()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(uid STREQUAL "0" AND SETPRIV)
  set(as_attacker "${SETPRIV} --reuid=65534 --regid=65534 --clear-groups")
  # The shared folder lies where every user can reach it, as /tmp does.
  execute_process(COMMAND mktemp -d OUTPUT_VARIABLE shared OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND chmod 1777 ${shared})
  file(WRITE ${WORK_DIR}/victim "root's own file\n")
  zunq_write_key(${WORK_DIR}/victim.key "${key_text}")
  zunq_file_hex(${WORK_DIR}/victim victim_hex)
  zunq_file_hex(${WORK_DIR}/victim.key victim_key_hex)
  # The attacker's links: every output and key file the tool writes, aimed at root's files.
  foreach(name p.bin p.pcap k.log s.key)
    zunq_shell(plant-${name} 0 "${as_attacker} ln -s ${WORK_DIR}/victim ${shared}/${name}")
  endforeach()
  zunq_shell(plant-k.key 0 "${as_attacker} ln -s ${WORK_DIR}/victim.key ${shared}/k.key")

  # name|exit status|shell command; root's files must stay as they were
  set(attacks
    "encode-out|2|\"$ZUNQ\" encode --text abc --out ${shared}/p.bin"
    "demo-pcap|2|\"$ZUNQ\" demo --mode 1002 --messages 1 --pcap ${shared}/p.pcap"
    "demo-key-log|2|\"$ZUNQ\" demo --mode 1002 --messages 1 --pcap own.pcap --key-log ${shared}/k.log"
    "key-file-write-back|2|\"$ZUNQ\" encode --mode 1001 --key-file ${shared}/k.key --text abc --out own.bin"
    "save-key|2|\"$ZUNQ\" encode --mode 1001 --key-block ${key_hex} --save-key ${shared}/s.key --text abc --out own.bin")
  foreach(row IN LISTS attacks)
    zunq_split_shell_row("${row}" name expected command)
    zunq_shell(link-${name} ${expected} "${command}")
    zunq_expect_error(link-${name}-says-why "symbolic link '${shared}/[a-z.]+' lies in a sticky folder that every user can write to")
    zunq_expect_unchanged(link-${name}-victim ${WORK_DIR}/victim "${victim_hex}")
    zunq_expect_unchanged(link-${name}-victim-key ${WORK_DIR}/victim.key "${victim_key_hex}")
  endforeach()
  # A link of the caller's own in the same folder is followed, as the kernel would.
  zunq_shell(own-link-followed 0
    "ln -s ${WORK_DIR}/mine.bin ${shared}/mine.bin && \"$ZUNQ\" encode --text abc --out ${shared}/mine.bin && test -f ${WORK_DIR}/mine.bin && test -L ${shared}/mine.bin")
  file(REMOVE_RECURSE ${shared})

  # A key log and a key file of another user's: refused, unless --force, which makes
  # them root's and 0600.
  file(WRITE ${WORK_DIR}/foreign.log "the other user's log\n")
  zunq_write_key(${WORK_DIR}/foreign.key "${key_text}")
  execute_process(COMMAND chown 65534:65534 ${WORK_DIR}/foreign.log ${WORK_DIR}/foreign.key)
  execute_process(COMMAND chmod 644 ${WORK_DIR}/foreign.log)
  zunq_file_hex(${WORK_DIR}/foreign.log foreign_log_hex)
  zunq_shell(foreign-key-log 2 "\"$ZUNQ\" demo --mode 1002 --messages 1 --pcap f.pcap --key-log foreign.log")
  zunq_expect_error(foreign-key-log-says-why "key log 'foreign.log' belongs to another user \\(uid 65534\\); --force replaces it anyway")
  zunq_expect_unchanged(foreign-key-log-unchanged ${WORK_DIR}/foreign.log "${foreign_log_hex}")
  zunq_shell(foreign-key-log-still-theirs 0 "test \"$(stat -c %u:%a foreign.log)\" = 65534:644")
  zunq_shell(foreign-key-log-forced 0
    "\"$ZUNQ\" demo --mode 1002 --messages 1 --pcap f.pcap --key-log foreign.log --force > /dev/null && test \"$(stat -c %u:%a foreign.log)\" = 0:600 && grep -q 47100 foreign.log")
  zunq_shell(foreign-key-file 2 "\"$ZUNQ\" decode --key-file foreign.key --hex --in ${FIXTURES}/connect_1000.hex")
  zunq_expect_error(foreign-key-file-says-why "key file 'foreign.key' belongs to another user \\(uid 65534\\); --force uses it anyway")
  zunq_shell(foreign-key-file-forced 0
    "\"$ZUNQ\" decode --force --key-file foreign.key --hex --in ${FIXTURES}/connect_1000.hex > /dev/null && test \"$(stat -c %u:%a foreign.key)\" = 0:600")
  # An ordinary output over another user's file: the new file is root's, not theirs.
  file(WRITE ${WORK_DIR}/theirs.bin "old\n")
  execute_process(COMMAND chown 65534:65534 ${WORK_DIR}/theirs.bin)
  execute_process(COMMAND chmod 666 ${WORK_DIR}/theirs.bin)
  zunq_shell(foreign-output-becomes-callers 0
    "umask 022 && \"$ZUNQ\" encode --text abc --out theirs.bin && test \"$(stat -c %u:%a theirs.bin)\" = 0:644")
else()
  message(STATUS "skipped: the link and foreign-owner attacks need root and setpriv to play the other user")
endif()

# ---- --key-file -: the block from standard input, never onto standard output ----
zunq_write_key(${WORK_DIR}/file.key "${key_text}")
zunq_write_key(${WORK_DIR}/stdin.key "${key_text}")
zunq_shell(key-file-run 0 "\"$ZUNQ\" encode --mode 1001 --key-file file.key --text abc --out file.bin")
zunq_shell(key-from-standard-input 0
  "\"$ZUNQ\" encode --mode 1001 --key-file - --text abc --out - < stdin.key > stdout.bin")
zunq_expect_error(key-from-standard-input-not-kept "the key block moved on. it is not kept \\(use --save-key FILE\\)")
zunq_shell(standard-output-is-the-packet-alone 0 "test $(wc -c < stdout.bin) -eq $(wc -c < file.bin)")
zunq_shell(key-saved 0
  "\"$ZUNQ\" encode --mode 1001 --key-file - --save-key saved.key --text abc --out - < stdin.key > /dev/null && test $(wc -c < saved.key) -eq 32 && ! cmp -s saved.key stdin.key && test \"$(stat -c %a saved.key)\" = 600")
foreach(target - /dev/stdout /dev/stderr)
  zunq_shell(save-key-refuses-${target} 2
    "\"$ZUNQ\" encode --mode 1001 --key-file - --save-key ${target} --text abc --out packet.bin < stdin.key")
  zunq_expect_error(save-key-refuses-${target}-says-why "never to a terminal or to standard output")
endforeach()
zunq_shell(key-and-message-both-on-standard-input 2 "\"$ZUNQ\" encode --key-file - < stdin.key")
zunq_expect_error(key-and-message-says-why "the message needs --text or --in FILE")
zunq_shell(key-and-stream-both-on-standard-input 2 "\"$ZUNQ\" decode --key-file - < stdin.key")
zunq_expect_error(key-and-stream-says-why "the stream needs --in FILE")

# ---- --key-block is gone from the process list while the run waits ----
# decode blocks opening a FIFO that nobody writes yet; its command line is read then.
zunq_shell(key-block-hidden 0
  "rm -f wait.fifo && mkfifo wait.fifo && { \"$ZUNQ\" decode --key-block ${key_hex} --in wait.fifo > /dev/null 2>&1 & } && pid=$! && sleep 0.2 && tr '\\0' ' ' < /proc/$pid/cmdline > cmdline.txt; : > wait.fifo; wait $pid; grep -q -- '--key-block x' cmdline.txt && ! grep -q ${key_hex} cmdline.txt")

# ---- Lines have a bound ----
string(REPEAT "client " 1000 long_line)
file(WRITE ${WORK_DIR}/long-index.txt "${long_line}\n")
file(WRITE ${WORK_DIR}/empty.bin "")
zunq_shell(index-line-bounded 2 "\"$ZUNQ\" decode --in client=empty.bin --in server=empty.bin --index long-index.txt")
zunq_expect_error(index-line-says-why "index file 'long-index.txt' line 1 is longer than 4096 bytes")

zunq_finish()
