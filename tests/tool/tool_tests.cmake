# End-to-end tests of the zunq tool and of the installed package. Each test works in a
# scratch folder of its own under the build tree.
set(_zunq_tool_tests ${PROJECT_SOURCE_DIR}/tests/tool)
set(_zunq_tool_work ${PROJECT_BINARY_DIR}/tool-tests)

if(TARGET zunq)
  # A cross-built tool runs under the emulator (Wine): the scripts get the whole
  # command, its words joined by |.
  set(_zunq_tool_command $<TARGET_FILE:zunq>)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    string(REPLACE ";" "|" _zunq_tool_command "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:zunq>")
  endif()
  function(zunq_add_tool_test name script)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} "-DZUNQ=${_zunq_tool_command}" -DWORK_DIR=${_zunq_tool_work}/${name}
              -DFIXTURES=${_zunq_tool_tests}/fixtures -DVERSION=${PROJECT_VERSION} ${ARGN}
              -P ${_zunq_tool_tests}/${script})
    set_tests_properties(${name} PROPERTIES LABELS tool)
  endfunction()

  zunq_add_tool_test(tool_command_line cli_test.cmake -DMAN_PAGE=${PROJECT_SOURCE_DIR}/doc/zunq.1)
  zunq_add_tool_test(tool_encode_decode_inspect encode_decode_test.cmake)
  zunq_add_tool_test(tool_key_file_across_kind1_packets key_file_kind1_test.cmake)
  zunq_add_tool_test(tool_decode_prints_connect_records connect_texts_test.cmake)
  add_test(NAME tool_demo_every_mode COMMAND zunq demo)
  set_tests_properties(tool_demo_every_mode PROPERTIES LABELS tool)
  zunq_add_tool_test(tool_demo_verbose demo_test.cmake -DWINDOWS=$<BOOL:${WIN32}>)
  if(NOT WIN32)
    zunq_add_tool_test(tool_files_keys_and_streams files_streams_test.cmake)
    set_tests_properties(tool_files_keys_and_streams PROPERTIES TIMEOUT 300)
    zunq_add_tool_test(tool_hostile_files hostile_files_test.cmake)
    zunq_add_tool_test(tool_keygen_and_no_save_key keygen_test.cmake)
    zunq_add_tool_test(tool_systemd_unit_parses systemd_unit_test.cmake -DUNIT=${PROJECT_SOURCE_DIR}/doc/zunq-serve.service)
    set_tests_properties(tool_systemd_unit_parses PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

# cmake --install into a fresh prefix, then a small C host and a small C++ host built
# against it through find_package and through pkg-config.
if(ZUNQ_INSTALL AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package_install_and_consume
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
            -DSOURCE_DIR=${_zunq_tool_tests} -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DVERSION=${PROJECT_VERSION} -DCONFIG=$<CONFIG> -DHAVE_TOOL=$<TARGET_EXISTS:zunq>
            "-DC_FLAGS=${CMAKE_C_FLAGS}" "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
            -P ${_zunq_tool_tests}/install_consumer.cmake)
  set_tests_properties(package_install_and_consume PROPERTIES LABELS package)
endif()
