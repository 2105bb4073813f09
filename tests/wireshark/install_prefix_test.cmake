# cmake --install --component wireshark --prefix P puts zunq.so under P, in
# lib/wireshark/plugins/<series>/epan (where ZUNQ_WIRESHARK_PLUGIN_DIR names no other
# folder), and nothing else.
#   -DBUILD_DIR=<the build tree> -DWORK_DIR=<a scratch folder>
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component wireshark --prefix ${WORK_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install --component wireshark failed:\n${output}${errors}")
endif()
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
if(NOT installed MATCHES "^lib/wireshark/plugins/[0-9]+\\.[0-9]+/epan/zunq\\.so$")
  message(FATAL_ERROR "installed [${installed}], expected lib/wireshark/plugins/<series>/epan/zunq.so under the prefix")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
