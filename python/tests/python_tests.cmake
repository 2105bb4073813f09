# The package's tests, labelled python: each pytest file is a ctest case run by the
# package's interpreter against <build>/python, with the shared library (the exports,
# the reference of the byte checks) and the zunq tool of this build named in the
# environment. They run in a scratch folder of the build tree and write no cache or
# example database.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest, pytest_asyncio, hypothesis"
  RESULT_VARIABLE _zunq_pytest_missing OUTPUT_QUIET ERROR_QUIET)
if(_zunq_pytest_missing)
  set(_zunq_pytest_text "pytest, pytest-asyncio and hypothesis for ${Python3_EXECUTABLE}")
  if(ZUNQ_REQUIRE_ALL)
    message(FATAL_ERROR "${_zunq_pytest_text} not found, and ZUNQ_REQUIRE_ALL is ON: install python3-pytest "
                        "python3-pytest-asyncio python3-hypothesis (scripts/setup.sh)")
  endif()
  message(STATUS "${_zunq_pytest_text} not found: the Python package's tests are not registered")
  return()
endif()

set(_zunq_python_work ${CMAKE_CURRENT_BINARY_DIR}/test-work)
file(MAKE_DIRECTORY ${_zunq_python_work})
set(_zunq_python_env PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR} PYTHONDONTWRITEBYTECODE=1)
if(TARGET ZUNQEncode64)
  list(APPEND _zunq_python_env ZUNQ_LIBRARY=$<TARGET_FILE:ZUNQEncode64>)
endif()
if(TARGET zunq)
  list(APPEND _zunq_python_env ZUNQ_TOOL=$<TARGET_FILE:zunq>)
endif()

# A sanitizer build runs the suites that drive the extension's objects directly, with
# the sanitizer's runtime loaded into the interpreter first (the interpreter itself is
# not instrumented, and its own allocations at exit are no leaks of ours).
if(ZUNQ_SANITIZE)
  if(NOT ZUNQ_SANITIZE MATCHES "address")
    return()  # ThreadSanitizer cannot be loaded into an uninstrumented interpreter
  endif()
  set(_zunq_asan_runtime libasan.so)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_zunq_asan_runtime libclang_rt.asan-x86_64.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_zunq_asan_runtime}
    OUTPUT_VARIABLE _zunq_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(_suite objects decode_status connection)
    add_test(NAME python_${_suite}
      COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider --rootdir=${CMAKE_CURRENT_SOURCE_DIR}/tests
              ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_${_suite}.py
      WORKING_DIRECTORY ${_zunq_python_work})
    set_tests_properties(python_${_suite} PROPERTIES LABELS python TIMEOUT 300 ENVIRONMENT
      "${_zunq_python_env};LD_PRELOAD=${_zunq_asan_runtime};ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endforeach()
  return()
endif()

foreach(_suite exports_reference decode_status connection aio examples package objects)
  add_test(NAME python_${_suite}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider --rootdir=${CMAKE_CURRENT_SOURCE_DIR}/tests
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_${_suite}.py
    WORKING_DIRECTORY ${_zunq_python_work})
  set_tests_properties(python_${_suite} PROPERTIES LABELS python ENVIRONMENT "${_zunq_python_env}" TIMEOUT 300)
endforeach()

# cmake --install of the python component into a fresh prefix, then an import from
# there alone.
add_test(NAME python_cmake_install
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_install.py --cmake ${CMAKE_COMMAND}
          --build ${PROJECT_BINARY_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/install-test
          --site ${ZUNQ_PYTHON_INSTALL_DIR})
set_tests_properties(python_cmake_install PROPERTIES LABELS "python;package" TIMEOUT 120)

# The benchmark, briefly: it must run and print its table; its figures are not judged.
add_test(NAME python_benchmark
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench.py
          --reference $<TARGET_FILE:zunq_python_bench_reference> --seconds 0.2
  WORKING_DIRECTORY ${_zunq_python_work})
set_tests_properties(python_benchmark PROPERTIES LABELS python ENVIRONMENT "${_zunq_python_env}" TIMEOUT 120)
