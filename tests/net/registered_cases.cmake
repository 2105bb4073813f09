# Every case of the network scripts (each `def case_<name>` of tests/net/*.py and
# tests/cluster/*.py) must run as a ctest case of its own: a case left unregistered
# would never run, and nothing else would say so.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME net_cases_are_all_registered
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/scripts/check_registered_cases.py
              --ctest ${CMAKE_CTEST_COMMAND} --build ${PROJECT_BINARY_DIR}
              ${PROJECT_SOURCE_DIR}/tests/net ${PROJECT_SOURCE_DIR}/tests/cluster)
    set_tests_properties(net_cases_are_all_registered PROPERTIES LABELS unit)
  endif()
endif()
