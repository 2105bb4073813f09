#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the native build and its whole test suite (build/);
#   2. the 64-bit Windows DLL and the same suite under Wine (scripts/test-windows.sh);
#   3. the suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
#      concurrency stress test under ThreadSanitizer (scripts/test-sanitizers.sh);
#   4. every fuzz target for a bounded time, FUZZ_SECONDS (default 60) each (scripts/fuzz.sh).
# ZUNQ_TEST_WINDOWS=0, ZUNQ_TEST_SANITIZERS=0 and ZUNQ_TEST_FUZZ=0 leave out steps 2, 3, 4.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUNQ_WIRESHARK=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${ZUNQ_TEST_WINDOWS:-1}" != 0 ]; then
  echo "== Windows DLL under Wine"
  bash scripts/test-windows.sh
fi

if [ "${ZUNQ_TEST_SANITIZERS:-1}" != 0 ]; then
  echo "== sanitizer builds"
  bash scripts/test-sanitizers.sh
fi

if [ "${ZUNQ_TEST_FUZZ:-1}" != 0 ]; then
  echo "== bounded fuzzing"
  bash scripts/fuzz.sh
fi
