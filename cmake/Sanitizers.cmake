# Sanitizer and fuzzing builds.
#
# ZUNQ_SANITIZE: a comma-separated list handed to -fsanitize= for the library, the
# tests and the tools, e.g. address,undefined or thread. Failures abort (no recovery).
#
# ZUNQ_FUZZ=ON (clang only): everything is compiled with libFuzzer's coverage
# instrumentation plus AddressSanitizer and UndefinedBehaviorSanitizer, and fuzz/
# builds each target as an executable fuzz_<name> linked with libFuzzer. Without it the
# same targets build with a replay main and run over their seed corpus under ctest.
set(ZUNQ_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
option(ZUNQ_FUZZ "Build the libFuzzer targets fuzz_<name> (needs clang)" OFF)

if(ZUNQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZUNQ_FUZZ=ON needs clang (configure with CC=clang-14 CXX=clang++-14)")
  endif()
  if(ZUNQ_SANITIZE AND NOT ZUNQ_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "ZUNQ_FUZZ=ON builds with address,undefined; leave ZUNQ_SANITIZE empty")
  endif()
  set(ZUNQ_SANITIZE "address,undefined")
  string(APPEND CMAKE_C_FLAGS " -fsanitize=fuzzer-no-link")
  string(APPEND CMAKE_CXX_FLAGS " -fsanitize=fuzzer-no-link")
endif()

# The flags go into the compiler and linker flags of the whole build rather than onto
# its targets, so that programs that tests build on their own from these flags (an
# installed-package consumer, say) carry the same runtime.
if(ZUNQ_SANITIZE)
  set(_zunq_sanitize_flags "-fsanitize=${ZUNQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer")
  # GCC's ThreadSanitizer does not see the stores of a memcpy, memmove or memset that
  # the compiler expands inline (the key schedule is written by one such memcpy), so a
  # race on them goes unreported. Calling the library functions lets the runtime's
  # interceptors check every byte.
  if(ZUNQ_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(APPEND _zunq_sanitize_flags " -fno-builtin-memcpy -fno-builtin-memmove -fno-builtin-memset")
  endif()
  string(APPEND CMAKE_C_FLAGS " ${_zunq_sanitize_flags}")
  string(APPEND CMAKE_CXX_FLAGS " ${_zunq_sanitize_flags}")
  # clang links the C++ part of its UndefinedBehaviorSanitizer runtime, and the C++
  # library that part needs, into C++ programs only; a C program on the library (the C
  # quick start, a C host) needs them too.
  set(_zunq_sanitize_link "-fsanitize=${ZUNQ_SANITIZE}")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND ZUNQ_SANITIZE MATCHES "undefined")
    string(APPEND _zunq_sanitize_link " -fsanitize-link-c++-runtime -lstdc++")
  endif()
  foreach(_kind EXE SHARED MODULE)
    string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_zunq_sanitize_link}")
  endforeach()
endif()
