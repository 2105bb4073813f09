#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them once into a JSON file and prints every
# figure as a ratio to its anchor, all taken from that one run.
#   scripts/bench.sh                      every benchmark, 5 repetitions, medians
#   scripts/bench.sh -r 9 -f 'BM_Crc16'   9 repetitions of the benchmarks matching a regex
#   scripts/bench.sh -c 3                 pinned to CPU 3 (taskset)
#   scripts/bench.sh -o out.json -t 0.2   JSON file; minimum seconds per repetition
#   scripts/bench.sh -n                   no build, reuse build-bench/
#   scripts/bench.sh -s                   only the thread scaling case (BM_Scaling),
#                                         15 repetitions of 0.1 s unless -r or -t say
# Repetitions run interleaved in random order, so a slow spell of a shared machine
# spreads over all figures instead of spoiling a few; the ratios use the medians.
# The thread scaling table needs the whole machine: do not pin it (-c) to one CPU.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=""
filter=""
out=build-bench/bench.json
min_time=""
cpu=""
build=1
scaling_only=0
while getopts "r:f:o:t:c:nsh" option; do
  case "$option" in
    r) repetitions=$OPTARG ;;
    f) filter=$OPTARG ;;
    o) out=$OPTARG ;;
    t) min_time=$OPTARG ;;
    c) cpu=$OPTARG ;;
    n) build=0 ;;
    s) scaling_only=1 ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done

bash scripts/setup.sh --bench
if [ "$build" -eq 1 ]; then
  cmake --preset bench >/dev/null
  cmake --build build-bench --target zunq_bench -j"$(nproc 2>/dev/null | awk '{print ($1 < 4) ? $1 : 4}')"
fi

# Many short repetitions: a neighbour's burst on a shared machine then spoils a few
# samples of a thread count rather than the median of one.
if [ "$scaling_only" -eq 1 ]; then
  filter="BM_Scaling${filter:+.*$filter}"
  repetitions=${repetitions:-15}
  min_time=${min_time:-0.1}
fi
repetitions=${repetitions:-5}
args=(--benchmark_format=json --benchmark_repetitions="$repetitions")
if [ "$repetitions" -gt 1 ]; then
  args+=(--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi
[ -n "$filter" ] && args+=(--benchmark_filter="$filter")
[ -n "$min_time" ] && args+=(--benchmark_min_time="$min_time")
runner=()
[ -n "$cpu" ] && runner=(taskset -c "$cpu")

mkdir -p "$(dirname "$out")"
echo "running zunq_bench (${repetitions} repetitions) into $out" >&2
"${runner[@]}" build-bench/bench/zunq_bench "${args[@]}" >"$out"
python3 scripts/bench-ratios.py "$out"
