#!/usr/bin/env bash
# The test command (CI runs it through .ci/run). Installs what is missing, builds, and
# runs every step in order, or only the steps named:
#   scripts/test.sh                 every step below
#   scripts/test.sh native          GCC (build/, RelWithDebInfo) and clang (build-clang/,
#                                   Release): each builds everything, the Wireshark plugin
#                                   included, and runs its whole suite; the GCC build also
#                                   has the Python package (ZUNQ_PYTHON) and its tests
#   scripts/test.sh windows         the Windows DLL and its suite under Wine
#                                   (scripts/test-windows.sh)
#   scripts/test.sh sanitizers      the suite under AddressSanitizer + UndefinedBehavior-
#                                   Sanitizer, the stress tests under ThreadSanitizer
#                                   (scripts/test-sanitizers.sh)
#   scripts/test.sh fuzz            every fuzz target for a bounded time (scripts/fuzz.sh)
#   scripts/test.sh python          the package zunq installed offline with pip into a
#                                   fresh venv, and its benchmark (and its tests,
#                                   ctest -L python, when the native step does not run)
#   scripts/test.sh packages        every package built into dist/ (scripts/package.sh)
#                                   and checked as users install it: the .debs with
#                                   apt-get, removed again afterwards; the wheel in a
#                                   venv; the Windows zip under Wine (check-packages.sh)
# ZUNQ_TEST_WINDOWS=0, ZUNQ_TEST_SANITIZERS=0, ZUNQ_TEST_FUZZ=0, ZUNQ_TEST_PYTHON=0 and
# ZUNQ_TEST_PACKAGES=0 leave a step out of the full run (ZUNQ_TEST_PYTHON=0 also the package in
# the native build); ZUNQ_JOBS sets the parallel jobs (default: the processors it may use).
# Every step prints how long it took, and the run ends with the table.
# Every build here treats warnings as errors and needs every optional package
# (ZUNQ_WERROR, ZUNQ_REQUIRE_ALL): a part whose package is missing would otherwise be
# left out without failing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZUNQ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The configurations are the presets of CMakePresets.json (default: build/, clang:
# build-clang/, asan, tsan, windows, bench).
# Debian's interpreter: the one that sees python3-pybind11, pytest and hypothesis.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
with_python=(-DZUNQ_PYTHON=OFF)
[ "${ZUNQ_TEST_PYTHON:-1}" != 0 ] && with_python=(-DZUNQ_PYTHON=ON -DPython3_EXECUTABLE="$python")

# Configures the build of PRESET (in DIR), builds it and runs its suite.
build_and_test() {
  local preset=$1 dir=$2
  shift 2
  cmake --preset "$preset" "$@"
  cmake --build "$dir" -j"$jobs"
  # A case without a label would be missed by every `ctest -L` run. The labels are the
  # build's own list (tests/CMakeLists.txt).
  local labels unlabelled
  labels="^($(paste -sd'|' "$dir/test-labels.txt"))\$"
  unlabelled=$(ctest --test-dir "$dir" -N -LE "$labels" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ -n "$unlabelled" ]; then
    echo "test.sh: ctest cases without a label of their own:" >&2
    echo "$unlabelled" >&2
    return 1
  fi
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

step_native() {
  bash scripts/setup.sh
  build_and_test default build "${with_python[@]}"
  build_and_test clang build-clang
}

step_windows() { bash scripts/test-windows.sh; }
step_sanitizers() { bash scripts/test-sanitizers.sh; }
step_fuzz() { bash scripts/fuzz.sh; }
step_packages() {
  bash scripts/package.sh
  bash scripts/check-packages.sh
}

# The Python package's tests run in the native GCC build (label python); this step
# installs the package offline with pip into a fresh venv and prints its benchmark.
step_python() {
  bash scripts/setup.sh
  cmake --preset default -DZUNQ_PYTHON=ON -DPython3_EXECUTABLE="$python"
  cmake --build build -j"$jobs"
  if [[ " ${steps[*]} " != *" native "* ]]; then
    ctest --test-dir build --output-on-failure -j"$jobs" -L python --no-tests=error
  fi
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$python" python/tests/check_pip_install.py --source . --work build/pip-test
  PYTHONPATH=build/python "$python" python/bench/bench.py --reference build/python/zunq_python_bench_reference
}

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(native)
  [ "${ZUNQ_TEST_WINDOWS:-1}" != 0 ] && steps+=(windows)
  [ "${ZUNQ_TEST_SANITIZERS:-1}" != 0 ] && steps+=(sanitizers)
  [ "${ZUNQ_TEST_FUZZ:-1}" != 0 ] && steps+=(fuzz)
  [ "${ZUNQ_TEST_PYTHON:-1}" != 0 ] && steps+=(python)
  [ "${ZUNQ_TEST_PACKAGES:-1}" != 0 ] && steps+=(packages)
fi
for step in "${steps[@]}"; do
  case "$step" in
    native|windows|sanitizers|fuzz|python|packages) ;;
    *) echo "test.sh: unknown step $step (native, windows, sanitizers, fuzz, python, packages)" >&2; exit 2 ;;
  esac
done

times=()
started=$SECONDS
for step in "${steps[@]}"; do
  echo "== $step"
  step_start=$SECONDS
  "step_$step"
  took=$(( SECONDS - step_start ))
  times+=("$(printf '%-12s %3d:%02d' "$step" $(( took / 60 )) $(( took % 60 )))")
  echo "== $step passed in ${times[-1]##* }"
done
total=$(( SECONDS - started ))
echo "== time per step"
printf '%s\n' "${times[@]}"
printf '%-12s %3d:%02d\n' total $(( total / 60 )) $(( total % 60 ))
