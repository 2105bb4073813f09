# The command line: --version, --help of every subcommand, and every kind of bad input
# refused with a message on standard error and exit status 2.
#   -DVERSION=<project version>, -DMAN_PAGE=<doc/zunq.1> and the variables of zunq_expect.cmake
include(${CMAKE_CURRENT_LIST_DIR}/zunq_expect.cmake)

zunq_expect(version ARGS --version STDOUT_IS "zunq ${VERSION}\n")
set(subcommands demo encode decode inspect conform keygen serve client load proxy gateway)
zunq_expect(help ARGS --help STDOUT_HAS ${subcommands} "Exit status")
foreach(command IN LISTS subcommands)
  zunq_expect(help-${command} ARGS ${command} --help STDOUT_HAS "Usage: zunq ${command} [OPTIONS]")
  zunq_expect(version-${command} ARGS ${command} --version STDOUT_IS "zunq ${VERSION}\n")
endforeach()
foreach(command serve proxy load client)
  zunq_expect(help-${command}-service-options ARGS ${command} --help STDOUT_HAS "--config" "--print-config")
endforeach()
foreach(command serve proxy)
  zunq_expect(help-${command}-metrics-and-log ARGS ${command} --help STDOUT_HAS "--metrics" "--log")
endforeach()
# The man page lists and describes every subcommand: in the synopsis and a section each.
file(READ ${MAN_PAGE} man_page)
foreach(command IN LISTS subcommands)
  string(REGEX MATCH "\n\\.B zunq ${command}[ \n]" synopsis "${man_page}")
  string(FIND "${man_page}" "\n.SS ${command}\n" section)
  if(NOT synopsis OR section EQUAL -1)
    zunq_fail(man-page-${command} "doc/zunq.1 has no synopsis line or no section for ${command}")
  endif()
endforeach()
zunq_expect(help-demo-options ARGS demo --help STDOUT_HAS "--mode" "--messages" "--verbose")
zunq_expect(help-encode-options ARGS encode --help
            STDOUT_HAS "--mode" "--mask" "--type" "--text" "--in" "--key-block" "--key-file" "--key-fd" "--key-block-env" "--show-keys" "--out" "--force")
zunq_expect(help-decode-options ARGS decode --help STDOUT_HAS "--in" "--index" "--hex" "--key-file" "--no-printed" "--json" "--resync" "--show-keys")
zunq_expect(help-inspect-options ARGS inspect --help STDOUT_HAS "--in" "--hex" "--json" "--resync")
zunq_expect(help-serve-options ARGS serve --help STDOUT_HAS "--listen" "--mode" "--key-file" "--threads"
            "--max-connections" "--idle-timeout" "--reply-prefix" "--raw-echo" "--json" "--quiet"
            "--max-connections-per-peer" "--handshake-timeout")
zunq_expect(help-client-options ARGS client --help STDOUT_HAS "--connect" "--mode" "--key-file" "--user" "--host"
            "--module" "--text" "--in" "--timeout" "--json")
zunq_expect(help-load-options ARGS load --help STDOUT_HAS "--connect" "--connections" "--messages" "--duration"
            "--size" "--mode" "--pipeline" "--threads" "--key-file" "--raw" "--json")
zunq_expect(help-proxy-options ARGS proxy --help STDOUT_HAS "--listen" "--connect" "--key-file" "--threads"
            "--max-connections" "--idle-timeout" "--json" "--quiet" "--max-connections-per-peer" "--handshake-timeout")
zunq_expect(help-gateway-options ARGS gateway --help STDOUT_HAS "--listen" "--upstream" "--upstream-format" "--mode"
            "--key-file" "--reply-number1" "--reply-letter2" "--reply-text3" "--reply-text6" "--accept-proxy"
            "--send-proxy" "--connect-timeout" "--threads" "--max-connections" "--idle-timeout" "--json" "--quiet"
            "--metrics" "--log" "--config")

# Inputs for the refusals.
file(WRITE ${WORK_DIR}/bad-digit.hex "03 09 zz\n")
file(WRITE ${WORK_DIR}/odd.hex "03 09 0")
zunq_write_key(${WORK_DIR}/short.key "0123456789abcdefghijklmnopqrstu")
zunq_write_key(${WORK_DIR}/long.key "0123456789abcdefghijklmnopqrstuvw")
zunq_write_key(${WORK_DIR}/empty.key "")
file(MAKE_DIRECTORY ${WORK_DIR}/a-folder)
file(WRITE ${WORK_DIR}/gap.hex "00000000: 0309 0001 0000 0700 0700 0000 0000 148a  ................\n00000020: c362  .b\n")
# CMake cannot write a zero byte; the fixture holds "abc", a zero byte, "def".
set(zero_text ${FIXTURES}/zero-byte.txt)
set(key64 0000000000000000000000000000000000000000000000000000000000000000)

# name|regular expression that standard error matches|arguments separated by commas
set(refusals
  "unknown-option|--bogus|encode,--bogus"
  "unknown-subcommand|frobnicate|frobnicate"
  "no-subcommand|subcommand|"
  "malformed-hex-digit|malformed hex in 'bad-digit.hex': 'z' at line 1, column 7|decode,--hex,--in,bad-digit.hex"
  "odd-hex-digits|malformed hex in 'odd.hex': odd number of hex digits|inspect,--hex,--in,odd.hex"
  "key-file-too-short|key file 'short.key' holds 31 bytes. a key block is exactly 32 bytes|encode,--key-file,short.key"
  "key-file-too-long|key file 'long.key' holds more than 32 bytes|decode,--key-file,long.key,--in,odd.hex"
  "key-file-empty|key file 'empty.key' holds 0 bytes|encode,--key-file,empty.key"
  "key-file-missing|cannot read key file 'missing.key': No such file|encode,--key-file,missing.key"
  "key-block-too-short|--key-block needs 64 hex digits .32 bytes., not 2|encode,--key-block,00"
  "key-block-malformed|malformed hex in --key-block|encode,--key-block,${key64}zz"
  "key-block-and-file|excludes|encode,--key-block,${key64},--key-file,short.key"
  "input-missing|cannot read input 'missing.bin': No such file|decode,--in,missing.bin"
  "input-is-a-folder|cannot read input 'a-folder': Is a directory|inspect,--in,a-folder"
  "message-file-missing|cannot read message 'missing.txt'|encode,--in,missing.txt"
  "message-file-zero-byte|holds a zero byte at offset 3|encode,--in,${zero_text}"
  "text-and-in|excludes|encode,--text,a,--in,missing.txt"
  "mask-too-large|--mask: '0x100000000' is not in the range|encode,--mask,0x100000000"
  "mask-not-a-number|--mask: '12abc' is not a number|encode,--mask,12abc"
  "mode-not-a-number|--mode: 'x' is not a number|encode,--mode,x"
  "type-unknown|--type: 'bogus' is not a message type|encode,--type,bogus"
  "type-out-of-range|--type: '256' is not in the range 0 to 255|encode,--type,256"
  "output-folder-missing|cannot write output file 'no-such-folder/p.bin'|encode,--text,abc,--out,no-such-folder/p.bin"
  "demo-mode-not-admitted|--mode: '1005' is not a ModeWord|demo,--mode,1005"
  "encode-mode-999|--mode: '999' is not a ModeWord that senders use: 1000 to 1003 or 1256 to 1259|encode,--mode,999,--text,a"
  "encode-mode-1004-sends-in-clear|--mode: '1004' is not a ModeWord that senders use|encode,--mode,1004,--text,a"
  "encode-mode-1005|--mode: '1005' is not a ModeWord that senders use|encode,--mode,1005,--text,a"
  "encode-mode-2000|--mode: '2000' is not a ModeWord that senders use|encode,--mode,2000,--text,a"
  "encode-mode-1260|--force sends it anyway|encode,--mode,1260,--text,a"
  "key-env-unset|environment variable ZUNQ_NO_SUCH_KEY is not set|encode,--key-block-env,ZUNQ_NO_SUCH_KEY,--text,a"
  "key-fd-closed|cannot read key descriptor 9|encode,--key-fd,9,--text,a"
  "key-fd-and-file|excludes|encode,--key-fd,0,--key-file,short.key"
  "several-inputs-untagged|with several inputs, tag each with its direction|decode,--in,odd.hex,--in,bad-digit.hex"
  "direction-twice|direction 'client' is given twice|decode,--in,client=odd.hex,--in,client=bad-digit.hex"
  "index-with-one-input|--index orders several tagged inputs|decode,--in,odd.hex,--index,odd.hex"
  "hex-star-without-offsets|'.' stands for repeated lines, but a dump without offsets cannot say how many|decode,--hex,--in,${FIXTURES}/dump_od_star.txt"
  "hex-offset-gap|offset 0x20 where 0x10 was expected|inspect,--hex,--in,gap.hex"
  "demo-messages-negative|--messages|demo,--messages,-1")
foreach(refusal IN LISTS refusals)
  zunq_split_case("${refusal}" name expected arguments)
  zunq_expect(refuses-${name} ARGS ${arguments} EXIT 2 STDERR_MATCHES "${expected}")
endforeach()

zunq_finish()
