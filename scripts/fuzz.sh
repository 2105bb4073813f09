#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in the AddressSanitizer +
# UndefinedBehaviorSanitizer build (build-asan/, scripts/asan-build.sh, which
# scripts/test-sanitizers.sh runs the test suite in) and runs each one for a bounded
# time over a copy of its seed corpus. Exits non-zero on any finding (crash,
# broken rule, sanitizer report, leak, timeout, out-of-memory).
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh decode cslist   only the named targets
# Environment:
#   FUZZ_TOTAL_SECONDS  time for all the targets run, shared out evenly (default 360),
#                       so that a new target does not lengthen the run
#   FUZZ_SECONDS        time per target and job instead (overrides the share)
#   FUZZ_JOBS           parallel fuzzing processes per target, default 1
#   FUZZ_KEEP     folder that receives the grown corpora and the logs (default: removed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${FUZZ_JOBS:-1}

source scripts/asan-build.sh
configure_asan_build
fuzz_targets=()
for source in fuzz/*_fuzzer.cpp; do
  fuzz_targets+=("fuzz_$(basename "$source" _fuzzer.cpp)")
done
# Only the targets: a no-op after scripts/test-sanitizers.sh has built everything.
cmake --build "$asan_build" -j"$(( $(nproc 2>/dev/null || echo 2) < 4 ? $(nproc 2>/dev/null || echo 2) : 4 ))" \
  --target "${fuzz_targets[@]}"
# The targets carry LZO's own code, instrumented like the rest, not the system's liblzo2.
cmake -DOBJDUMP=objdump "-DFILES=$(printf '%s;' "$asan_build"/fuzz/fuzz_*)" \
  -P tests/scripts/check_lzo_compiled_in.cmake >/dev/null

# The longest input worth mutating: each target's fixed fields plus the largest data
# that the library takes in (a frame of 16400 bytes, a payload of 8190, an output
# capacity of 20000, fields of more than 4096 characters, a stream beyond a reader's
# 32800 bytes).
max_len_of() {
  case "$1" in
    decode) echo 16500 ;;
    round_trip) echo 8300 ;;
    decompress) echo 20100 ;;
    cslist) echo 12000 ;;
    dissector) echo 33000 ;;
    frame_reader) echo 36000 ;;
    decode_batch) echo 20000 ;;
    *) echo 4096 ;;
  esac
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" _fuzzer.cpp)
    [ -x "$asan_build/fuzz/fuzz_$name" ] && targets+=("$name")
  done
fi

# At least 10 s each: below that libFuzzer hardly gets past the seeds.
seconds=${FUZZ_SECONDS:-$(( ${FUZZ_TOTAL_SECONDS:-360} / ${#targets[@]} ))}
[ "$seconds" -lt 10 ] && seconds=10
echo "fuzzing ${#targets[@]} targets for ${seconds}s each"

work=$(mktemp -d "${TMPDIR:-/tmp}/zunq-fuzz.XXXXXX")
cleanup() { [ -n "${FUZZ_KEEP:-}" ] && mkdir -p "$FUZZ_KEEP" && cp -r "$work"/. "$FUZZ_KEEP"/; rm -rf "$work"; }
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Sums the executions of every log of a target and takes the best coverage reached.
summarise() {
  local name=$1; shift
  local execs=0 cov=0 ft=0 n
  for log in "$@"; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    execs=$(( execs + ${n:-0} ))
    n=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2); [ "${n:-0}" -gt "$cov" ] && cov=$n
    n=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2); [ "${n:-0}" -gt "$ft" ] && ft=$n
  done
  printf '%-12s execs %12d   cov: %-6d ft: %-6d corpus %d files\n' "$name" "$execs" "$cov" "$ft" \
    "$(find "$work/$name/corpus" -type f | wc -l)"
}

failed=()
summary=()
for name in "${targets[@]}"; do
  binary="$root/$asan_build/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "fuzz.sh: no target fuzz_$name" >&2; exit 2; }
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  cp -r "fuzz/corpus/$name/." "$work/$name/corpus/" 2>/dev/null || true
  echo "== fuzz_$name: ${seconds}s x $jobs job(s)"
  args=(-max_len="$(max_len_of "$name")" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560
        -print_final_stats=1 -artifact_prefix="$work/$name/findings/")
  status=0
  if [ "$jobs" -gt 1 ]; then
    (cd "$work/$name" && "$binary" "${args[@]}" -jobs="$jobs" -workers="$jobs" corpus >/dev/null 2>&1) || status=$?
    logs=("$work/$name"/fuzz-*.log)
  else
    "$binary" "${args[@]}" "$work/$name/corpus" >"$work/$name/fuzz.log" 2>&1 || status=$?
    logs=("$work/$name/fuzz.log")
  fi
  summary+=("$(summarise "$name" "${logs[@]}")")
  echo "${summary[-1]}"
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/$name/findings")" ]; then
    failed+=("$name")
    echo "fuzz_$name found something (exit $status):" >&2
    grep -h -m1 -A30 -E 'ERROR: |fuzz rule broken|runtime error|deadly signal' "${logs[@]}" >&2 || tail -40 "${logs[@]}" >&2
    for finding in "$work/$name"/findings/*; do
      [ -e "$finding" ] || continue
      mkdir -p "$asan_build/findings" && cp "$finding" "$asan_build/findings/"
      echo "  input kept in $asan_build/findings/$(basename "$finding")" >&2
    done
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
