# Helpers for the tests of the Wireshark plugin, run as `cmake -P` scripts with
# -DZUNQ=<the tool> -DPLUGIN=<zunq.so> -DTSHARK=<tshark> -DTEXT2PCAP=<text2pcap>
# -DNAME=<the test's name>.
#
# Each test works in a fresh folder under the system's temporary folder, which every
# user can read: tshark run as root loads no plugin from a plugin folder of its own
# choosing, so under root it runs as the unprivileged user 65534 (setpriv), and that
# user must reach the plugin, the captures and the key files. HOME points into the
# folder too, so no personal preference or plugin of the real user takes part.
#
# zunq_ws_tshark(<out-var> <tshark arguments...>)  standard output, and standard error in
#                                                   <out-var>_errors; a non-zero exit fails,
#                                                   and so does a report of the plugin unless
#                                                   zunq_ws_reports_expected is set
# zunq_ws_expect_equal(<case> <got> <expected>)     records a failure when they differ
# zunq_ws_expect_match(<case> <got> <regex>)        records a failure when got does not match
# zunq_ws_finish()                                  fails the test if any case failed
cmake_minimum_required(VERSION 3.20)

foreach(_required ZUNQ PLUGIN TSHARK TEXT2PCAP NAME)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "${_required} is not set")
  endif()
endforeach()

set(_tmp "$ENV{TMPDIR}")
if(NOT _tmp)
  set(_tmp /tmp)
endif()
string(RANDOM LENGTH 10 _suffix)
set(WORK_DIR "${_tmp}/zunq-wireshark-${NAME}-${_suffix}")
file(MAKE_DIRECTORY ${WORK_DIR}/home ${WORK_DIR}/plugins/4.0/epan)
file(COPY ${PLUGIN} DESTINATION ${WORK_DIR}/plugins/4.0/epan)
set_property(GLOBAL PROPERTY zunq_ws_failures "")

execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_as_user "")
if(_uid STREQUAL "0")
  set(_as_user setpriv --reuid=65534 --regid=65534 --clear-groups)
endif()

# Lets the user that runs tshark read everything in the folder.
function(zunq_ws_share)
  execute_process(COMMAND chmod -R a+rX ${WORK_DIR})
  execute_process(COMMAND chmod a+rwx ${WORK_DIR}/home)
endfunction()

function(zunq_ws_tshark out)
  zunq_ws_share()
  execute_process(
    COMMAND ${_as_user} env HOME=${WORK_DIR}/home WIRESHARK_PLUGIN_DIR=${WORK_DIR}/plugins ${TSHARK} ${ARGN}
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tshark ${ARGN} exited with ${result}:\n${errors}")
  endif()
  if(errors MATCHES "ZUNQ|zunq" AND NOT zunq_ws_reports_expected)
    message(FATAL_ERROR "tshark ${ARGN} reported:\n${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
  set(${out}_errors "${errors}" PARENT_SCOPE)
endfunction()

function(zunq_ws_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} exited with ${result}:\n${output}${errors}")
  endif()
endfunction()

function(zunq_ws_fail case)
  set_property(GLOBAL APPEND PROPERTY zunq_ws_failures "${case}")
  message(STATUS "FAILED ${case}")
endfunction()

function(zunq_ws_expect_equal case got expected)
  if(NOT got STREQUAL expected)
    zunq_ws_fail("${case}: got '${got}', expected '${expected}'")
  endif()
endfunction()

function(zunq_ws_expect_match case got regex)
  if(NOT got MATCHES "${regex}")
    zunq_ws_fail("${case}: got '${got}', which does not match '${regex}'")
  endif()
endfunction()

function(zunq_ws_finish)
  get_property(failures GLOBAL PROPERTY zunq_ws_failures)
  if(failures)
    list(JOIN failures "\n  " listed)
    message(FATAL_ERROR "failed cases (work folder kept: ${WORK_DIR}):\n  ${listed}")
  endif()
  file(REMOVE_RECURSE ${WORK_DIR})
endfunction()

# The lines of tshark -T fields output as a list (texts hold no ';').
function(zunq_ws_lines out text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The text of the demo's message number n from `who` (client or server).
function(zunq_ws_demo_text out who n)
  set(text "${who} message ${n}")
  math(EXPR odd "${n} % 2")
  if(NOT odd)
    math(EXPR repeats "${n} % 16")
    foreach(i RANGE 0 ${repeats})
      string(APPEND text " | the quick brown fox jumps over the lazy dog")
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The demo's texts 1..n from who, joined with '~' as tshark's aggregator joins them.
function(zunq_ws_demo_texts out who n)
  set(texts "")
  foreach(i RANGE 1 ${n})
    zunq_ws_demo_text(text ${who} ${i})
    list(APPEND texts "${text}")
  endforeach()
  list(JOIN texts "~" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# CRC-16/XMODEM of hex digits (no spaces), as 4 upper-case hex digits.
function(zunq_ws_crc16 out hex)
  set(crc 0)
  string(LENGTH "${hex}" length)
  math(EXPR last "${length} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR crc "${crc} ^ (0x${byte} << 8)")
    foreach(bit RANGE 1 8)
      math(EXPR top "${crc} & 0x8000")
      if(top)
        math(EXPR crc "((${crc} << 1) ^ 0x1021) & 0xFFFF")
      else()
        math(EXPR crc "(${crc} << 1) & 0xFFFF")
      endif()
    endforeach()
  endforeach()
  math(EXPR crc "${crc} + 0x10000" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${crc}" 3 4 crc)
  string(TOUPPER "${crc}" crc)
  set(${out} "${crc}" PARENT_SCOPE)
endfunction()

# Hex digits of one packet that `zunq encode` makes.
function(zunq_ws_encode out)
  execute_process(COMMAND ${ZUNQ} encode ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE hex ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "zunq encode ${ARGN} failed: ${errors}")
  endif()
  string(REGEX REPLACE "[ \n]" "" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Replaces the byte at offset (hex digits) with value (2 hex digits).
function(zunq_ws_set_byte var offset value)
  math(EXPR at "2 * ${offset}")
  math(EXPR after "${at} + 2")
  string(SUBSTRING "${${var}}" 0 ${at} head)
  string(SUBSTRING "${${var}}" ${after} -1 tail)
  set(${var} "${head}${value}${tail}" PARENT_SCOPE)
endfunction()

# Recomputes the header checksum (bytes 14-15) of a frame in hex digits.
function(zunq_ws_seal var)
  string(SUBSTRING "${${var}}" 0 28 header)
  string(SUBSTRING "${${var}}" 32 -1 tail)
  zunq_ws_crc16(crc "${header}")
  set(${var} "${header}${crc}${tail}" PARENT_SCOPE)
endfunction()

# A capture of one TCP connection 127.0.0.1:40001 -> 127.0.0.1:47100 (with
# zunq_ws_ipv6 set: [::1]:40001 -> [::1]:47100) from segments: a list of C:<hex>
# (client to server) and S:<hex> (server to client).
function(zunq_ws_capture file)
  set(addresses -4 127.0.0.1,127.0.0.1)
  if(zunq_ws_ipv6)
    set(addresses -6 ::1,::1)
  endif()
  set(dump "")
  foreach(segment IN LISTS ARGN)
    string(SUBSTRING "${segment}" 0 1 from)
    string(SUBSTRING "${segment}" 2 -1 hex)
    string(REGEX REPLACE "(..)" "\\1 " spaced "${hex}")
    if(from STREQUAL "C")
      string(APPEND dump "I\n000000 ${spaced}\n")
    else()
      string(APPEND dump "O\n000000 ${spaced}\n")
    endif()
  endforeach()
  file(WRITE ${WORK_DIR}/${file}.txt "${dump}")
  zunq_ws_run(${TEXT2PCAP} -q -D ${addresses} -T 40001,47100 ${file}.txt ${file})
endfunction()
