#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the native build and its whole test suite (build/), and the same for a Release
#      build (build-release/);
#   2. the 64-bit Windows DLL and the same suite under Wine (scripts/test-windows.sh);
#   3. the suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
#      concurrency stress tests under ThreadSanitizer (scripts/test-sanitizers.sh);
#   4. every fuzz target for a bounded time, FUZZ_SECONDS (default 60) each (scripts/fuzz.sh);
#   5. python: the package zunq installed offline with pip into a fresh venv, and its
#      benchmark (its pytest suites run in step 1: the native build has ZUNQ_PYTHON on).
# ZUNQ_TEST_WINDOWS=0, ZUNQ_TEST_SANITIZERS=0, ZUNQ_TEST_FUZZ=0 and ZUNQ_TEST_PYTHON=0
# leave out steps 2, 3, 4, 5 (the last also the package's build and tests in step 1).
# Every build here treats warnings as errors and needs every optional package
# (ZUNQ_WERROR, ZUNQ_REQUIRE_ALL): a part whose package is missing would otherwise be
# left out without failing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

strict=(-DZUNQ_WERROR=ON -DZUNQ_REQUIRE_ALL=ON -DZUNQ_WIRESHARK=ON)
# Debian's interpreter: the one that sees python3-pybind11, pytest and hypothesis.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
with_python=(-DZUNQ_PYTHON=OFF)
[ "${ZUNQ_TEST_PYTHON:-1}" != 0 ] && with_python=(-DZUNQ_PYTHON=ON -DPython3_EXECUTABLE="$python")

for type in RelWithDebInfo Release; do
  dir=build
  extra=("${with_python[@]}")
  [ "$type" = Release ] && dir=build-release && extra=(-DZUNQ_PYTHON=OFF)
  echo "== native $type build and tests"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${strict[@]}" "${extra[@]}"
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

if [ "${ZUNQ_TEST_PYTHON:-1}" != 0 ]; then
  echo "== python: pip install into a fresh venv, then the benchmark"
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$python" python/tests/check_pip_install.py --source . --work build/pip-test
  PYTHONPATH=build/python "$python" python/bench/bench.py --reference build/python/zunq_python_bench_reference
fi
