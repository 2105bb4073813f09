# Helpers for the end-to-end tests of the zunq tool, run as `cmake -P` scripts with
# -DZUNQ=<the tool> -DWORK_DIR=<a scratch folder of the test's own> -DFIXTURES=<folder>.
#
# zunq_expect(<case>
#   ARGS <arguments...>          arguments of zunq
#   [INPUT_FILE <file>]          standard input
#   [EXIT <code>]                expected exit status (default 0)
#   [STDOUT_IS <text>]           standard output exactly
#   [STDOUT_HAS <text>...]       literal pieces that standard output contains
#   [STDOUT_MATCHES <regex>...]  regular expressions that standard output matches
#   [STDERR_MATCHES <regex>...]  regular expressions that standard error matches
#   [OUTPUT_VARIABLE <var>])     standard output for the caller
# A case that fails is recorded; zunq_finish() then fails the test, listing every one.
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" ZUNQ "${ZUNQ}")  # an emulator's words and the tool, joined by |
foreach(_required ZUNQ WORK_DIR FIXTURES)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "${_required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set_property(GLOBAL PROPERTY zunq_failures "")
set(ENV{ZUNQ} ${ZUNQ})

function(zunq_fail case what)
  set_property(GLOBAL APPEND PROPERTY zunq_failures "${case}: ${what}")
  message(STATUS "FAILED ${case}: ${what}")
endfunction()

function(zunq_expect case)
  cmake_parse_arguments(PARSE_ARGV 1 X "" "INPUT_FILE;EXIT;STDOUT_IS;OUTPUT_VARIABLE"
                        "ARGS;STDOUT_HAS;STDOUT_MATCHES;STDERR_MATCHES")
  if(NOT DEFINED X_EXIT)
    set(X_EXIT 0)
  endif()
  set(input "")
  if(X_INPUT_FILE)
    set(input INPUT_FILE ${X_INPUT_FILE})
  endif()
  execute_process(COMMAND ${ZUNQ} ${X_ARGS} ${input} WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(X_OUTPUT_VARIABLE)
    set(${X_OUTPUT_VARIABLE} "${out}" PARENT_SCOPE)
  endif()
  get_property(all GLOBAL PROPERTY zunq_failures)
  list(LENGTH all failures_before)
  if(NOT rc STREQUAL X_EXIT)
    zunq_fail(${case} "exit status ${rc}, expected ${X_EXIT}")
  endif()
  if(DEFINED X_STDOUT_IS AND NOT out STREQUAL X_STDOUT_IS)
    zunq_fail(${case} "standard output is not [${X_STDOUT_IS}]")
  endif()
  foreach(piece IN LISTS X_STDOUT_HAS)
    string(FIND "${out}" "${piece}" at)
    if(at EQUAL -1)
      zunq_fail(${case} "standard output lacks [${piece}]")
    endif()
  endforeach()
  foreach(regex IN LISTS X_STDOUT_MATCHES)
    if(NOT out MATCHES "${regex}")
      zunq_fail(${case} "standard output does not match [${regex}]")
    endif()
  endforeach()
  foreach(regex IN LISTS X_STDERR_MATCHES)
    if(NOT err MATCHES "${regex}")
      zunq_fail(${case} "standard error does not match [${regex}]")
    endif()
  endforeach()
  # A refusal always explains itself on standard error.
  if(NOT X_EXIT EQUAL 0 AND err STREQUAL "")
    zunq_fail(${case} "non-zero exit without a message on standard error")
  endif()
  get_property(all GLOBAL PROPERTY zunq_failures)
  list(LENGTH all failures_after)
  if(failures_after EQUAL failures_before)
    message(STATUS "ok ${case}")
  else()
    message(STATUS "  zunq ${X_ARGS}\n  stdout: ${out}\n  stderr: ${err}")
  endif()
endfunction()

# One row of a table of cases, "name|expected|arguments separated by commas", into its
# three parts (the arguments as a list).
function(zunq_split_case row name_var expected_var arguments_var)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields name expected arguments)
  string(REPLACE "," ";" arguments "${arguments}")
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${expected_var} "${expected}" PARENT_SCOPE)
  set(${arguments_var} "${arguments}" PARENT_SCOPE)
endfunction()

# A key file as the tool wants one: owner-only (it refuses one that others may open).
function(zunq_write_key file text)
  file(WRITE ${file} "${text}")
  file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# The bytes of a file as lower-case hex, for comparing key files.
function(zunq_file_hex file var)
  file(READ ${file} hex HEX)
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

function(zunq_expect_file_hex case file expected)
  zunq_file_hex(${file} actual)
  if(actual STREQUAL expected)
    message(STATUS "ok ${case}")
  else()
    zunq_fail(${case} "${file} holds ${actual}, expected ${expected}")
  endif()
endfunction()

# Files left behind by an interrupted atomic write.
function(zunq_expect_no_temporary_files case)
  file(GLOB_RECURSE leftovers ${WORK_DIR}/*.tmp-*)
  if(leftovers)
    zunq_fail(${case} "temporary files left behind: ${leftovers}")
  endif()
endfunction()

# Runs a shell command line in the scratch folder, with $ZUNQ set; stops it after 60 s,
# which a run that works never comes near.
function(zunq_shell case expected_exit command)
  execute_process(COMMAND timeout 60 sh -c "${command}" WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL expected_exit)
    zunq_fail(${case} "exit status ${rc}, expected ${expected_exit}\n  stdout: ${out}\n  stderr: ${err}")
  else()
    message(STATUS "ok ${case}")
  endif()
  set(shell_out "${out}" PARENT_SCOPE)
  set(shell_err "${err}" PARENT_SCOPE)
endfunction()

# "name|exit status|shell command" into its parts; the command may hold '|' and ','.
function(zunq_split_shell_row row name_var exit_var command_var)
  string(FIND "${row}" "|" first)
  string(SUBSTRING "${row}" 0 ${first} name)
  math(EXPR first "${first} + 1")
  string(SUBSTRING "${row}" ${first} -1 rest)
  string(FIND "${rest}" "|" second)
  string(SUBSTRING "${rest}" 0 ${second} code)
  math(EXPR second "${second} + 1")
  string(SUBSTRING "${rest}" ${second} -1 command)
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${exit_var} "${code}" PARENT_SCOPE)
  set(${command_var} "${command}" PARENT_SCOPE)
endfunction()

function(zunq_expect_unchanged case file expected)
  zunq_file_hex(${file} now)
  if(NOT now STREQUAL expected)
    zunq_fail(${case} "${file} changed")
  else()
    message(STATUS "ok ${case}")
  endif()
endfunction()

function(zunq_finish)
  get_property(all GLOBAL PROPERTY zunq_failures)
  if(all)
    string(REPLACE ";" "\n  " listed "${all}")
    message(FATAL_ERROR "failed cases:\n  ${listed}")
  endif()
endfunction()
