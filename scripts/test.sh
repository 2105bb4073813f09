#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the native build and its whole test suite (build/), and the same for a Release
#      build (build-release/);
#   2. the 64-bit Windows DLL and the same suite under Wine (scripts/test-windows.sh);
#   3. the suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
#      concurrency stress tests under ThreadSanitizer (scripts/test-sanitizers.sh);
#   4. every fuzz target for a bounded time, FUZZ_SECONDS (default 60) each (scripts/fuzz.sh).
# ZUNQ_TEST_WINDOWS=0, ZUNQ_TEST_SANITIZERS=0 and ZUNQ_TEST_FUZZ=0 leave out steps 2, 3, 4.
# Every build here treats warnings as errors and needs every optional package
# (ZUNQ_WERROR, ZUNQ_REQUIRE_ALL): a part whose package is missing would otherwise be
# left out without failing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

strict=(-DZUNQ_WERROR=ON -DZUNQ_REQUIRE_ALL=ON -DZUNQ_WIRESHARK=ON)

for type in RelWithDebInfo Release; do
  dir=build
  [ "$type" = Release ] && dir=build-release
  echo "== native $type build and tests"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${strict[@]}"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done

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
