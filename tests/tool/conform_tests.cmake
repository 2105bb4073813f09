# zunq conform and decode --pcap on captures: one fixture per rule, every ModeWord of
# the tool's own captures, and reassembly (tests/tool/conform_test.py). The fixtures come
# from zunq_conform_fixtures, which builds frames beside the library's encoder (from its
# internals) and compresses with liblzo2's LZO1X-1 and LZO1X-999.
if(TARGET zunq AND ZUNQ_TINS_FOUND AND ZUNQ_PCAP_FOUND AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZUNQ_FIXTURE_LZO2 QUIET IMPORTED_TARGET lzo2)
  endif()
  if(NOT Python3_Interpreter_FOUND OR NOT ZUNQ_FIXTURE_LZO2_FOUND)
    message(STATUS "python3 or liblzo2 not found: the conform tests are not registered")
    return()
  endif()
  add_executable(zunq_conform_fixtures ${PROJECT_SOURCE_DIR}/tests/tool/conform_fixtures.cpp)
  target_link_libraries(zunq_conform_fixtures PRIVATE zunq_internal PkgConfig::ZUNQ_FIXTURE_LZO2 zunq_warnings)
  foreach(_case fixtures own_captures reassembly decode_pcap outputs)
    add_test(NAME tool_conform_${_case}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/tool/conform_test.py --zunq $<TARGET_FILE:zunq>
              --fixtures $<TARGET_FILE:zunq_conform_fixtures> --work ${PROJECT_BINARY_DIR}/tool-tests/conform_${_case}
              ${_case})
    set_tests_properties(tool_conform_${_case} PROPERTIES LABELS tool TIMEOUT 120)
  endforeach()
endif()

# --connect and --listen over loopback (tests/net/conform_live_test.py): zunq serve, zunq
# gateway and zunq client as peers, and a server double that breaks one sender rule.
if(TARGET zunq AND ZUNQ_TOOL_NET AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    function(zunq_add_conform_live_test name)
      add_test(NAME net_conform_${name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/conform_live_test.py --zunq $<TARGET_FILE:zunq>
                ${ARGN})
      set_tests_properties(net_conform_${name} PROPERTIES LABELS "net;tool" TIMEOUT 120)
    endfunction()
    foreach(_mode 1000 1001 1002 1003 1256 1257 1258 1259)
      zunq_add_conform_live_test(serve_mode_${_mode} serve ${_mode})
    endforeach()
    zunq_add_conform_live_test(gateway_mode_1001 gateway 1001)
    zunq_add_conform_live_test(gateway_mode_1259 gateway 1259)
    zunq_add_conform_live_test(listen_mode_1001 listen 1001)
    zunq_add_conform_live_test(listen_mode_1259 listen 1259)
    zunq_add_conform_live_test(double_breaks_marker double)
    zunq_add_conform_live_test(refused_connection refused)
  endif()
endif()
if(TARGET zunq AND ZUNQ_TOOL_NET AND ZUNQ_TINS_FOUND AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
  # A real loopback capture (pcapng) of zunq client and serve under every ModeWord;
  # skipped where dumpcap may not capture on lo.
  zunq_add_conform_live_test(dumpcap_every_mode dumpcap)
  # The floods of other cases fill loopback: not beside a capture on lo.
  set_tests_properties(net_conform_dumpcap_every_mode PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK loopback_capture)
endif()
