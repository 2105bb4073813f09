# Every case of the network scripts (each `def case_<name>` of tests/net/*.py and
# tests/cluster/*.py) must run as a ctest case of its own: a case left unregistered
# would never run, and nothing else would say so.
if(TARGET zunq AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    # Cases that this build leaves out on purpose (SCRIPT:CASE), each with its reason
    # where it is left out.
    get_property(_zunq_left_out GLOBAL PROPERTY ZUNQ_NET_CASES_LEFT_OUT)
    set(_zunq_left_out_args "")
    foreach(_case IN LISTS _zunq_left_out)
      list(APPEND _zunq_left_out_args --left-out ${_case})
    endforeach()
    add_test(NAME net_cases_are_all_registered
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/scripts/check_registered_cases.py
              --ctest ${CMAKE_CTEST_COMMAND} --build ${PROJECT_BINARY_DIR} ${_zunq_left_out_args}
              ${PROJECT_SOURCE_DIR}/tests/net ${PROJECT_SOURCE_DIR}/tests/cluster)
    set_tests_properties(net_cases_are_all_registered PROPERTIES LABELS unit)
  endif()
endif()
