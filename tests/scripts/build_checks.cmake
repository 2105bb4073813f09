# Checks of the build itself rather than of the code.

# A sanitizer build instruments LZO as well: neither the library nor the test program
# loads the system's uninstrumented liblzo2.
if(ZUNQ_SANITIZE AND NOT WIN32)
  add_test(NAME sanitizer_build_compiles_lzo_in
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
            "-DFILES=$<TARGET_FILE:ZUNQEncode64>;$<TARGET_FILE:zunq_test_stress>"
            -P ${CMAKE_CURRENT_LIST_DIR}/check_lzo_compiled_in.cmake)
  set_tests_properties(sanitizer_build_compiles_lzo_in PROPERTIES LABELS unit)
endif()

# Configures of this source tree as users and packagers make them: without the optional
# packages (each part left out with a message, or an error with ZUNQ_REQUIRE_ALL), and
# inside a host project that names no build type.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME build_configure_options
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/configure-test
            "-DGENERATOR=${CMAKE_GENERATOR}" -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -P ${CMAKE_CURRENT_LIST_DIR}/check_configure_options.cmake)
  set_tests_properties(build_configure_options PROPERTIES LABELS package)
endif()

# The C++ headers below C++20: their one #error and nothing more (no error about
# std::span or any other part of the API after it).
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cxx17-probe/probe.cpp
       CONTENT "#include \"zunq/codec.hpp\"\nint main() { return 0; }\n")
  add_test(NAME cpp_headers_refuse_cxx17_in_one_error
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${PROJECT_SOURCE_DIR}/include
            ${CMAKE_CURRENT_BINARY_DIR}/cxx17-probe/probe.cpp)
  set_tests_properties(cpp_headers_refuse_cxx17_in_one_error PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "needs C\\+\\+20 or later"
    FAIL_REGULAR_EXPRESSION "span|error:.*error:|[0-9]+ errors generated")
endif()
