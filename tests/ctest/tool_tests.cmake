# End-to-end tests of the zunq tool. Each test works in a
# scratch folder of its own under the build tree.
set(_zunq_tool_tests ${PROJECT_SOURCE_DIR}/tests/tool)
set(_zunq_tool_work ${PROJECT_BINARY_DIR}/tool-tests)

if(TARGET zunq)
  function(zunq_add_tool_test name script)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DZUNQ=$<TARGET_FILE:zunq> -DWORK_DIR=${_zunq_tool_work}/${name}
              -DFIXTURES=${_zunq_tool_tests}/fixtures -DVERSION=${PROJECT_VERSION} ${ARGN}
              -P ${_zunq_tool_tests}/${script})
    set_tests_properties(${name} PROPERTIES LABELS tool)
  endfunction()

  # Pass with plain packets alone (cipher kinds 0 and 4).
  zunq_add_tool_test(tool_command_line cli_test.cmake)
  zunq_add_tool_test(tool_encode_decode_inspect encode_decode_test.cmake)

  # Need the cipher kinds, compression and the connect records.
  zunq_add_tool_test(tool_key_file_across_kind1_packets key_file_kind1_test.cmake)
  zunq_add_tool_test(tool_decode_prints_connect_records connect_texts_test.cmake)
  add_test(NAME tool_demo_every_mode COMMAND zunq demo)
  set_tests_properties(tool_demo_every_mode PROPERTIES LABELS tool)
  zunq_add_tool_test(tool_demo_verbose demo_test.cmake)
endif()
