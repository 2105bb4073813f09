# zunq keygen and decode --no-save-key: a key file made by the tool (mode 0600, 32 bytes,
# first byte never zero, or the plugin's 64-hex-digit line), never written over without
# --force, and a capture decoded twice from the same start key file, which stays byte
# for byte as it was. POSIX only (modes, links).
#   the variables of zunq_expect.cmake
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

# name|exit status|shell command
set(rows
  "stored-form-0600-under-any-umask|0|umask 000 && \"$ZUNQ\" keygen a.key && test \"$(stat -c %a a.key)\" = 600 && test \"$(stat -c %s a.key)\" = 32"
  "two-keys-differ|0|\"$ZUNQ\" keygen b.key && ! cmp -s a.key b.key"
  "hex-line-form|0|umask 000 && \"$ZUNQ\" keygen --hex h.key && test \"$(stat -c %a h.key)\" = 600 && test \"$(wc -l < h.key)\" = 1 && grep -Eqx '[0-9A-F]{64}' h.key && ! grep -Eq '^00' h.key"
  "refuses-an-existing-file|0|echo old > e.key && test \"$(\"$ZUNQ\" keygen e.key 2> e.err || echo $?)\" = 2 && grep -q -- --force e.err && test \"$(cat e.key)\" = old"
  "force-replaces-it-owner-only|0|chmod 644 e.key && \"$ZUNQ\" keygen --force e.key && test \"$(stat -c %s e.key)\" = 32 && test \"$(stat -c %a e.key)\" = 600"
  "refuses-a-link-without-force|0|ln -sf gone.key l.key && test \"$(\"$ZUNQ\" keygen l.key || echo $?)\" = 2 && test ! -e gone.key"
  "refuses-standard-output|2|\"$ZUNQ\" keygen -"
  "usable-without-a-warning|0|\"$ZUNQ\" encode --mode 1003 --key-file a.key --text hi 2> use.err > /dev/null && test ! -s use.err"
  "missing-key-file-names-keygen|0|test \"$(\"$ZUNQ\" encode --key-file none.key --text x 2> none.err || echo $?)\" = 2 && grep -q 'zunq keygen none.key' none.err"
  # 400 keys: with a zero first byte left in, one at least would start with zero in
  # more than three runs out of four.
  "first-byte-never-zero|0|mkdir many && cd many && seq 400 | xargs -P 4 -I@ \"$ZUNQ\" keygen k@.key && test \"$(cat k*.key | wc -c)\" = 12800 && cat k*.key | od -An -v -tu1 -w32 | awk '$1 == 0 { exit 1 }'")
foreach(row IN LISTS rows)
  zunq_split_shell_row("${row}" name expected command)
  zunq_shell(${name} ${expected} "${command}")
endforeach()

# ---- decode --no-save-key ----
# Three kind-1 packets (each carries the key for the next), then the capture decoded
# twice from the start key: both runs deliver all three, and the file stays as it was.
# Without the option the file moves on, and a second run refuses everything.
zunq_shell(make-start-key 0 "\"$ZUNQ\" keygen start.key && cp start.key sender.key")
foreach(n 1 2 3)
  zunq_expect(encode-${n} ARGS encode --mode 1001 --key-file sender.key --text "message ${n}" --out p${n}.bin)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E cat p1.bin p2.bin p3.bin WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_FILE ${WORK_DIR}/capture.bin)
zunq_file_hex(${WORK_DIR}/start.key start)
foreach(run 1 2)
  zunq_expect(no-save-key-run-${run} ARGS decode --key-file start.key --no-save-key --in capture.bin
    STDOUT_HAS "payload=\"message 3\"" "status=end frames=3 delivered=3")
  zunq_expect_unchanged(no-save-key-run-${run}-leaves-the-file ${WORK_DIR}/start.key "${start}")
endforeach()
zunq_expect(inspect-takes-it-too ARGS inspect --no-save-key --in capture.bin STDOUT_HAS "status=end frames=3")
zunq_expect(saving-run ARGS decode --key-file start.key --in capture.bin STDOUT_HAS "delivered=3")
zunq_expect(saved-key-refuses-a-second-run ARGS decode --key-file start.key --in capture.bin EXIT 1
  STDOUT_HAS "status=refused")

zunq_finish()
