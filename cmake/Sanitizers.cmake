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
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZUNQ_SANITIZE)
  add_compile_options(-fsanitize=${ZUNQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUNQ_SANITIZE})

endif()
