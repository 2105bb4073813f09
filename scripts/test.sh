#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the native build and its whole test suite;
#   2. the 64-bit Windows DLL and the same suite under Wine (scripts/test-windows.sh).
# ZUNQ_TEST_WINDOWS=0 leaves out step 2.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${ZUNQ_TEST_WINDOWS:-1}" != 0 ]; then
  echo "== Windows DLL under Wine"
  bash scripts/test-windows.sh
fi
