# The parts of the build beyond the library, and the package that each one needs:
#   the tests (ZUNQ_BUILD_TESTS)       GoogleTest with GoogleMock; for cross builds
#                                      Debian's GoogleTest sources
#   the DES cross-check of the tests   OpenSSL's libcrypto (native builds only)
#   the benchmarks (ZUNQ_BUILD_BENCH)  Google Benchmark
#   the zunq tool (ZUNQ_BUILD_TOOLS)   CLI11; libpcap adds demo --pcap, libtins
#                                      conform --pcap and decode --pcap
#   its network subcommands            Asio, nlohmann/json and simdjson (serve, client,
#     (ZUNQ_TOOL_NET)                  load, proxy, gateway); prometheus-cpp adds --metrics
#                                      and libsystemd sd_notify
# Someone who only wants the library gets it without any of them: a part whose package
# is missing is left out, with a message that says so. ZUNQ_REQUIRE_ALL=ON, which the
# test scripts set, turns each such message into a configure error, so that nothing is
# dropped without a word where everything is meant to run.
option(ZUNQ_REQUIRE_ALL "Fail the configure when a package of an enabled part is missing" OFF)

# Leaves out the part that `option` switches, or stops when every part is required.
macro(zunq_leave_out option package what)
  if(ZUNQ_REQUIRE_ALL)
    message(FATAL_ERROR "${package} not found, and ZUNQ_REQUIRE_ALL is ON: install it "
                        "(scripts/setup.sh), or configure with -D${option}=OFF")
  endif()
  message(STATUS "${package} not found: ${what} left out (install it, or configure with -D${option}=OFF)")
  set(${option} OFF)
endmacro()

# Leaves out one feature of an enabled part (the part itself stays), or stops when
# every part is required.
macro(zunq_leave_out_feature package debian what)
  if(ZUNQ_REQUIRE_ALL)
    message(FATAL_ERROR "${package} not found, and ZUNQ_REQUIRE_ALL is ON: install ${debian} (scripts/setup.sh)")
  endif()
  message(STATUS "${package} not found: ${what}")
endmacro()

if(ZUNQ_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # No GoogleTest package exists for the target; tests/ builds Debian's sources for it.
    set(ZUNQ_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
    if(NOT EXISTS ${ZUNQ_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
      zunq_leave_out(ZUNQ_BUILD_TESTS "GoogleTest sources (${ZUNQ_GOOGLETEST_SOURCE_DIR})" "the tests are")
    endif()
  else()
    find_package(GTest QUIET)
    if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
      zunq_leave_out(ZUNQ_BUILD_TESTS "GoogleTest with GoogleMock" "the tests are")
    endif()
  endif()
endif()

if(ZUNQ_BUILD_TESTS AND NOT WIN32)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  if(NOT OpenSSL_FOUND)
    zunq_leave_out_feature("OpenSSL's libcrypto" libssl-dev "the tests' DES cross-check against it is left out")
  endif()
endif()

if(ZUNQ_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    zunq_leave_out(ZUNQ_BUILD_BENCH "Google Benchmark" "the benchmarks are")
  endif()
endif()

if(ZUNQ_BUILD_TOOLS AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/CrossHeaders.cmake)
endif()
if(ZUNQ_BUILD_TOOLS AND NOT CLI11_FOUND)
  find_package(CLI11 2.0 CONFIG QUIET)
  if(NOT CLI11_FOUND)
    zunq_leave_out(ZUNQ_BUILD_TOOLS "CLI11 (2.0 or later)" "the zunq tool is")
  endif()
endif()
option(ZUNQ_TOOL_NET "Build the network subcommands of the zunq tool (serve, client, load, proxy, gateway)" ON)
if(ZUNQ_BUILD_TOOLS AND ZUNQ_TOOL_NET)
  # The network subcommands: standalone Asio, header-only.
  find_path(ZUNQ_ASIO_INCLUDE_DIR asio.hpp)
  if(NOT ZUNQ_ASIO_INCLUDE_DIR)
    zunq_leave_out(ZUNQ_TOOL_NET "Asio (libasio-dev)" "the network subcommands of the zunq tool are")
  endif()
endif()
if(ZUNQ_BUILD_TOOLS AND ZUNQ_TOOL_NET)
  # The gateway reads its upstream's JSON lines with nlohmann/json (header-only).
  if(NOT nlohmann_json_FOUND)
    find_package(nlohmann_json 3 CONFIG QUIET)
  endif()
  if(NOT nlohmann_json_FOUND)
    zunq_leave_out(ZUNQ_TOOL_NET "nlohmann/json (nlohmann-json3-dev)" "the network subcommands of the zunq tool are")
  endif()
endif()
if(ZUNQ_BUILD_TOOLS AND ZUNQ_TOOL_NET AND NOT WIN32)
  # The gateway's TLS to its upstream: OpenSSL's libssl, through asio::ssl. There is no
  # OpenSSL for the Windows target here: the Windows gateway refuses --upstream-tls.
  find_package(OpenSSL QUIET COMPONENTS SSL)
  if(NOT TARGET OpenSSL::SSL)
    zunq_leave_out(ZUNQ_TOOL_NET "OpenSSL's libssl (libssl-dev)" "the network subcommands of the zunq tool are")
  endif()
endif()
if(ZUNQ_BUILD_TOOLS AND ZUNQ_TOOL_NET AND NOT WIN32)
  # The gateway checks the UTF-8 of its texts with simdjson's validator (elsewhere, and
  # without it, with the tool's own check).
  find_package(simdjson CONFIG QUIET)
  if(NOT simdjson_FOUND)
    zunq_leave_out_feature(simdjson libsimdjson-dev "the gateway checks UTF-8 with the tool's own, slower check")
  endif()
endif()
if(ZUNQ_BUILD_TOOLS AND WIN32)
  # Neither has a Windows build here, and sd_notify has no Windows form at all: the
  # Windows tool refuses --pcap, --metrics and the systemd options with the reason.
  message(STATUS "Windows: zunq is built without --pcap (libpcap), --metrics (prometheus-cpp), "
                 "--upstream-tls (OpenSSL) and systemd")
elseif(ZUNQ_BUILD_TOOLS)
  # demo --pcap writes its capture with libpcap; without it, --pcap is refused.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZUNQ_PCAP QUIET IMPORTED_TARGET libpcap)
  endif()
  if(NOT ZUNQ_PCAP_FOUND)
    zunq_leave_out_feature(libpcap libpcap-dev "zunq demo is built without --pcap")
  endif()
  # conform --pcap and decode --pcap read captures through libtins (its TCP stream
  # follower reassembles the connections); without it, those options are refused.
  if(PkgConfig_FOUND)
    pkg_check_modules(ZUNQ_TINS QUIET IMPORTED_TARGET libtins)
  endif()
  if(NOT ZUNQ_TINS_FOUND)
    zunq_leave_out_feature(libtins libtins-dev "zunq conform and decode are built without --pcap")
  endif()
endif()
if(ZUNQ_BUILD_TOOLS AND ZUNQ_TOOL_NET AND NOT WIN32)
  # serve and proxy: --metrics through prometheus-cpp's pull exposer, and readiness for
  # systemd through libsystemd's sd_notify. Without either the tool is built without it.
  find_package(prometheus-cpp CONFIG QUIET COMPONENTS pull)
  if(NOT TARGET prometheus-cpp::pull)
    zunq_leave_out_feature(prometheus-cpp prometheus-cpp-dev "zunq serve and proxy are built without --metrics")
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ZUNQ_SYSTEMD QUIET IMPORTED_TARGET libsystemd)
  endif()
  if(NOT ZUNQ_SYSTEMD_FOUND)
    zunq_leave_out_feature(libsystemd libsystemd-dev "zunq serve and proxy are built without readiness notices")
  endif()
endif()
