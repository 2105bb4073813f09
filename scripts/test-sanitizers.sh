#!/usr/bin/env bash
# Sanitizer builds of the test suite; any report fails the test that raised it.
#   build-asan/  every test under AddressSanitizer + UndefinedBehaviorSanitizer (clang,
#                the build that scripts/fuzz.sh fuzzes with: scripts/asan-build.sh)
#   build-tsan/  the concurrency stress tests (exports, C++ API, batching workers) and the
#                network tests of the zunq tool (many worker threads each) under
#                ThreadSanitizer
# In both, LZO's source is compiled in (cmake/Lzo.cmake) and a test checks it.
#   scripts/test-sanitizers.sh           both
#   scripts/test-sanitizers.sh asan      only the first
#   scripts/test-sanitizers.sh tsan      only the second
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/asan-build.sh
cores=${ZUNQ_JOBS:-$(nproc 2>/dev/null || echo 2)}
jobs=$(( cores < 4 ? cores : 4 ))
which=${1:-all}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/scripts/tsan.supp}

if [ "$which" = all ] || [ "$which" = asan ]; then
  configure_asan_build
  cmake --build "$asan_build" -j"$jobs"
  ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  cmake --preset tsan
  cmake --build build-tsan -j"$jobs" --target zunq_test_stress ZUNQEncode64 zunq
  # Every case of the stress program, whatever its suites are named.
  build-tsan/tests/zunq_test_stress
  # serve, proxy, gateway, load and client with their worker threads; a report ends
  # the process with a failing status, which fails its test.
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L net --no-tests=error
  ctest --test-dir build-tsan --output-on-failure -R '^sanitizer_build_compiles_lzo_in$' --no-tests=error
fi
