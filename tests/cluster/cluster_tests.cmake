# zunq gateway behind HAProxy on hosts made of network namespaces (tests/cluster/).
# Runs as root with iproute2, nftables and haproxy; elsewhere it says why and is skipped.
# Serial: it pins each gateway to a core and prints the throughput it measured.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME cluster_gateways_behind_haproxy
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/cluster_test.py --zunq $<TARGET_FILE:zunq>)
    set_tests_properties(cluster_gateways_behind_haproxy PROPERTIES
      LABELS cluster SKIP_RETURN_CODE 77 TIMEOUT 360 RUN_SERIAL TRUE)
  endif()
endif()
