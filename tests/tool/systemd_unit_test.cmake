# doc/zunq-serve.service parses, and its ExecStart names options that zunq serve takes:
# systemd-analyze verify on a copy whose ExecStart runs this build's zunq, then
# --check-config on its options, with the start key as the credential systemd would
# hand over. Skipped (77) where systemd-analyze is not installed.
#   -DZUNQ=<the tool> -DUNIT=<doc/zunq-serve.service> -DWORK_DIR=<a scratch folder>
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message("systemd-analyze not found: skipped")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(READ ${UNIT} unit)
string(REGEX MATCH "\nExecStart=/usr/local/bin/zunq ([^\n]*)" _ "${unit}")
set(arguments "${CMAKE_MATCH_1}")
if(NOT arguments)
  message(FATAL_ERROR "no ExecStart=/usr/local/bin/zunq line in ${UNIT}")
endif()
string(REPLACE "/usr/local/bin/zunq" "${ZUNQ}" unit "${unit}")
file(WRITE ${WORK_DIR}/zunq-serve.service "${unit}")
execute_process(COMMAND ${ANALYZE} verify --man=no ${WORK_DIR}/zunq-serve.service
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "systemd-analyze verify: ${result}\n${output}${errors}")
endif()
# The start key comes in as a credential (%d: the folder systemd makes for them).
if(NOT unit MATCHES "\nLoadCredential=start\\.key:[^\n]+" OR NOT arguments MATCHES "--key-file %d/start\\.key")
  message(FATAL_ERROR "${UNIT} does not hand its start key over with LoadCredential= and %d")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/credentials)
file(WRITE ${WORK_DIR}/credentials/start.key "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")
file(CHMOD ${WORK_DIR}/credentials/start.key PERMISSIONS OWNER_READ)
# The options of ExecStart, with a config file that gives the rest, as serve reads them.
file(WRITE ${WORK_DIR}/serve.toml "listen = \"127.0.0.1:0\"\n")
file(CHMOD ${WORK_DIR}/serve.toml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
string(REPLACE "/etc/zunq/serve.toml" "${WORK_DIR}/serve.toml" arguments "${arguments}")
string(REPLACE "/var/log/zunq/serve.log" "${WORK_DIR}/serve.log" arguments "${arguments}")
string(REPLACE "%d" "${WORK_DIR}/credentials" arguments "${arguments}")
separate_arguments(arguments UNIX_COMMAND "${arguments}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env CREDENTIALS_DIRECTORY=${WORK_DIR}/credentials
                        ${ZUNQ} ${arguments} --check-config RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "zunq ${arguments} --check-config: ${result}\n${errors}")
endif()
execute_process(COMMAND ${ZUNQ} ${arguments} --print-config RESULT_VARIABLE result OUTPUT_VARIABLE settings
                ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT settings MATCHES "listen=\"127.0.0.1:0\"")
  message(FATAL_ERROR "zunq ${arguments} --print-config: ${result}\n${settings}${errors}")
endif()
