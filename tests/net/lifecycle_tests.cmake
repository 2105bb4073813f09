# zunq serve and gateway through their lives as services (tests/net/lifecycle_test.py):
# the agent port and the drain, the watchdog, socket activation, a restart beside a
# draining instance (in a network namespace of its own), reload on SIGHUP, and real
# HAProxy following the agent. Cases that lack what they need (root and unshare,
# systemd-socket-activate, haproxy) are skipped (77).
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND AND EXISTS /usr/bin/python3)
    foreach(_case agent_and_drain watchdog socket_activation restart_without_loss haproxy_agent reload_serve
                  reload_gateway)
      add_test(NAME net_lifecycle_${_case}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/lifecycle_test.py --zunq $<TARGET_FILE:zunq> ${_case})
      set_tests_properties(net_lifecycle_${_case} PROPERTIES LABELS "net;tool" TIMEOUT 120 SKIP_RETURN_CODE 77)
    endforeach()
  endif()
endif()
