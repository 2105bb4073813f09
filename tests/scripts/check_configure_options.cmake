# Configures SOURCE_DIR the ways users and packagers do and checks what the configure
# decides (nothing is built):
#   - without Google Benchmark, CLI11 or OpenSSL, and without GoogleTest: the configure
#     succeeds and says which part it leaves out;
#   - the same with ZUNQ_REQUIRE_ALL=ON (the test scripts' setting): it fails and names
#     the missing package;
#   - with no build type: a build of its own gets RelWithDebInfo and warnings stay
#     warnings (ZUNQ_WERROR off); inside a host project the build type stays unset
#     and nothing of this tree is installed (ZUNQ_INSTALL off).
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DGENERATOR=...] [-DC_COMPILER=...] [-DCXX_COMPILER=...]
#         -P check_configure_options.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(common_args)
if(GENERATOR)
  list(APPEND common_args -G ${GENERATOR})
endif()
if(C_COMPILER)
  list(APPEND common_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
if(CXX_COMPILER)
  list(APPEND common_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

set(failures "")
# Configures `source` into WORK_DIR/<name> with the further arguments; sets rc and log.
function(configure name source)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/${name} ${common_args} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${result} PARENT_SCOPE)
  set(log "${out}${err}" PARENT_SCOPE)
endfunction()
macro(fail what)
  string(APPEND failures "\n  ${name}: ${what}")
endmacro()
macro(expect_in_log text)
  string(FIND "${log}" "${text}" at)
  if(at LESS 0)
    fail("the output lacks \"${text}\"")
  endif()
endmacro()
macro(expect_cached variable value)
  file(STRINGS ${WORK_DIR}/${name}/CMakeCache.txt line REGEX "^${variable}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" cached "${line}")
  if(NOT cached STREQUAL "${value}")
    fail("${variable} is \"${cached}\", not \"${value}\"")
  endif()
endmacro()

# Which packages are hidden, and what the configure must say about each.
set(hide_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
set(hide_others -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
                -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
set(said_others
  "Google Benchmark not found: the benchmarks are left out"
  "CLI11 (2.0 or later) not found: the zunq tool is left out"
  "OpenSSL's libcrypto not found: the tests' DES cross-check against it is left out")

set(name without-benchmark-cli11-openssl)
configure(${name} ${SOURCE_DIR} ${hide_others})
if(NOT rc EQUAL 0)
  fail("the configure failed:\n${log}")
endif()
foreach(text IN LISTS said_others)
  expect_in_log("${text}")
endforeach()
expect_cached(CMAKE_BUILD_TYPE RelWithDebInfo)
expect_cached(ZUNQ_WERROR OFF)
expect_cached(ZUNQ_INSTALL ON)

set(name without-googletest)
configure(${name} ${SOURCE_DIR} ${hide_gtest})
if(NOT rc EQUAL 0)
  fail("the configure failed:\n${log}")
endif()
expect_in_log("GoogleTest with GoogleMock not found: the tests are left out")

# With every part required, each missing package alone stops the configure.
foreach(package GTest benchmark CLI11 OpenSSL)
  set(name require-all-without-${package})
  configure(${name} ${SOURCE_DIR} -DZUNQ_REQUIRE_ALL=ON -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
  if(rc EQUAL 0)
    fail("the configure succeeded")
  endif()
  expect_in_log("ZUNQ_REQUIRE_ALL is ON")
endforeach()

# Inside a host project that names no build type, none is forced on it.
set(name host-project)
set(host ${WORK_DIR}/host-source)
file(WRITE ${host}/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.20)\n"
  "project(Host C CXX)\n"
  "add_subdirectory(\"${SOURCE_DIR}\" zunq)\n"
  "message(STATUS \"host build type: [\${CMAKE_BUILD_TYPE}]\")\n")
configure(${name} ${host})
if(NOT rc EQUAL 0)
  fail("the configure failed:\n${log}")
endif()
expect_in_log("host build type: []")
# Nor does it install this tree's files unless it asks for them (ZUNQ_INSTALL).
expect_cached(ZUNQ_INSTALL OFF)
file(READ ${WORK_DIR}/${name}/zunq/cmake_install.cmake install_rules)
if(install_rules MATCHES "ZUNQEncode64Targets")
  fail("the host installs this tree's package without ZUNQ_INSTALL")
endif()

if(failures)
  message(FATAL_ERROR "configure checks failed:${failures}")
endif()
message(STATUS "every configure decided as expected")
