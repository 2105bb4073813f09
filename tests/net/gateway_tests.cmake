# zunq gateway over loopback TCP (tests/net/gateway_test.py), each case a test of its
# own, labelled net; every port comes from port 0 and every case stops by itself.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND AND EXISTS /usr/bin/python3)
    foreach(_case echo_modes formats bad_upstream proxy_protocol health_checks backpressure upstream_unreachable
                  upstream_timeout shutdown doc_backend service many_links bad_frame_beside_load upstream_tls
                  peer_limit_behind_balancer message_rate haproxy_source_limit)
      add_test(NAME net_gateway_${_case}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/gateway_test.py --zunq $<TARGET_FILE:zunq> ${_case})
      set_tests_properties(net_gateway_${_case} PROPERTIES LABELS "net;tool" TIMEOUT 90)
    endforeach()
    # The same cases through the unbatched path (--one-by-one), but for the one that
    # compares the two paths itself.
    foreach(_case echo_modes formats bad_upstream proxy_protocol health_checks backpressure upstream_unreachable
                  upstream_timeout shutdown doc_backend service bad_frame_beside_load)
      add_test(NAME net_gateway_${_case}_one_by_one
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/gateway_test.py --zunq $<TARGET_FILE:zunq>
                --one-by-one ${_case})
      set_tests_properties(net_gateway_${_case}_one_by_one PROPERTIES LABELS "net;tool" TIMEOUT 90)
    endforeach()
  else()
    message(STATUS "python3 not found: the network tests of zunq gateway are not registered")
  endif()
endif()
