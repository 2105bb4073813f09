# zunq serve, client, load and proxy over loopback TCP (tests/net/net_test.py). Each case
# is a test of its own, labelled net; every port comes from port 0 and every case stops
# by itself within its TIMEOUT.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found: the network tests of zunq are not registered")
    return()
  endif()
  function(zunq_add_net_test name)
    add_test(NAME net_${name}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/net_test.py --zunq $<TARGET_FILE:zunq> ${ARGN})
    set_tests_properties(net_${name} PROPERTIES LABELS "net;tool" TIMEOUT 90)
  endfunction()

  foreach(_mode 1000 1001 1002 1003 1256 1257 1258 1259)
    zunq_add_net_test(load_64x200_mode_${_mode} load ${_mode})
    zunq_add_net_test(client_proxy_serve_mode_${_mode} proxy ${_mode})
  endforeach()
  foreach(_case raw_echo replay client_round_trips client_exit_status shutdown_mid_load proxy_undecipherable proxy_same_schema
                refused_header huge_claim random_connect trickle_idle max_connections
                client_killed_mid_frame server_killed_mid_reply ipv6 json_numbers failure_reasons
                metrics_during_load metrics_endpoint config_round_trip sighup_reopens_log sd_notify)
    zunq_add_net_test(${_case} ${_case})
  endforeach()
  # Hostile peers and log readers (tests/net/hostile_net_test.py, on net_test.py's helpers).
  set(_hostile_cases silent_flood per_peer_limit fd_exhaustion_serve fd_exhaustion_proxy descriptors_run_out
                     log_reader_closed log_reader_stalls hostile_server reset_inside_frame)
  # A sanitizer's runtime needs descriptors of its own (UBSan probes memory through a pipe
  # before it trusts a vtable), so a server left with none reports false errors: the case
  # runs in the plain builds only.
  if(ZUNQ_SANITIZE)
    list(REMOVE_ITEM _hostile_cases descriptors_run_out)
  endif()
  foreach(_case IN LISTS _hostile_cases)
    add_test(NAME net_hostile_${_case}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/hostile_net_test.py --zunq $<TARGET_FILE:zunq> ${_case})
    set_tests_properties(net_hostile_${_case} PROPERTIES LABELS "net;tool" TIMEOUT 90)
  endforeach()
  # The floods fill loopback for a second or two: not while a capture on lo runs.
  set_tests_properties(net_hostile_silent_flood net_hostile_log_reader_stalls PROPERTIES RESOURCE_LOCK loopback_capture)
  # Resident memory allowed per waiting link, in KiB; sanitizers keep shadow memory beside it.
  if(ZUNQ_SANITIZE)
    zunq_add_net_test(memory_bounded memory_bounded 2048)
  else()
    zunq_add_net_test(memory_bounded memory_bounded 256)
  endif()
endif()

# Servers run as services (tests/net/service_test.py): log lines and files, config and
# key files, client hints. Cases that need root and setpriv skip themselves (77)
# without them.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
  foreach(_case log_lines log_file_refused log_file_sighup config_checks key_file_owners client_hints)
    add_test(NAME net_service_${_case}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/service_test.py --zunq $<TARGET_FILE:zunq> ${_case})
    set_tests_properties(net_service_${_case} PROPERTIES LABELS "net;tool" TIMEOUT 90 SKIP_RETURN_CODE 77)
  endforeach()
endif()
