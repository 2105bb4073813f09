# zunq proxy, batched (the default) against --one-by-one, over loopback TCP
# (tests/net/proxy_test.py, on net_test.py's helpers). Every port comes from port 0 and
# every case stops by itself.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found: the batching tests of zunq proxy are not registered")
    return()
  endif()
  function(zunq_add_proxy_test name)
    add_test(NAME net_proxy_${name}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/net/proxy_test.py --zunq $<TARGET_FILE:zunq> ${ARGN})
    set_tests_properties(net_proxy_${name} PROPERTIES LABELS "net;tool" TIMEOUT 90)
  endfunction()

  # Per link, a batched proxy logs what a one-by-one proxy behind it logs.
  foreach(_mode 1001 1002 1003 1258)
    zunq_add_proxy_test(batched_many_links_mode_${_mode} many_links ${_mode})
  endforeach()
  zunq_add_proxy_test(batched_mixed_streams mixed_streams)
  # net_test.py's proxy cases through the unbatched path.
  foreach(_mode 1000 1001 1002 1003 1256 1257 1258 1259)
    zunq_add_proxy_test(one_by_one_client_proxy_serve_mode_${_mode} --one-by-one proxy ${_mode})
  endforeach()
  foreach(_case proxy_undecipherable proxy_same_schema json_numbers metrics_during_load)
    zunq_add_proxy_test(one_by_one_${_case} --one-by-one ${_case})
  endforeach()
endif()
