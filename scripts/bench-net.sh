#!/usr/bin/env bash
# Network benchmark: `zunq load` against `zunq serve` over loopback, the codec server
# (batching across links), the same server one message at a time (--one-by-one) and the
# raw echo server side by side in the same run, for server threads 1, 2, 4 and 8. The
# codec servers get `load --replay` (frames and awaited replies made once per link), so
# that the load generator does as little per message for them as `load --raw` does for
# the raw echo; the batched server under the codec load (`load` encoding and decoding
# every message) is measured beside it.
# 256 connections, 64-byte messages under ModeWord 1002 (cipher kind 2), 8 in flight per
# connection. Prints a Markdown table of messages per second and p99 latency, the codec
# servers' share of the raw echo's throughput, and each thread count against 1 thread;
# then one link's ping-pong (1 connection, 1 in flight) p50 and p99 latency, batched
# and one by one; and the socket floor, a bare epoll echo in C (bench/epoll_echo.c, one
# thread, the same batching as the raw echo) under the same load.
#   scripts/bench-net.sh                 3 repetitions of 3 seconds, medians
#   scripts/bench-net.sh -r 5 -d 5       5 repetitions of 5 seconds
#   scripts/bench-net.sh -t "1 2"        other server thread counts
#   scripts/bench-net.sh -l 4            load generator threads (default: half the cores, at least 1)
#   scripts/bench-net.sh -s 0-7 -c 8-15  pin the server and the load generator to CPUs (taskset)
#   scripts/bench-net.sh -n              no build, reuse build-bench-net/
# Repetitions alternate codec and raw runs, so a slow spell of a shared machine falls on
# both sides of each ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=3
duration=3
threads="1 2 4 8"
cores=$(nproc 2>/dev/null || echo 2)
load_threads=$(( cores / 2 > 0 ? cores / 2 : 1 ))
server_cpus=""
load_cpus=""
build=1
connections=256
size=64
pipeline=8
mode=1002
while getopts "r:d:t:l:s:c:nh" option; do
  case "$option" in
    r) repetitions=$OPTARG ;;
    d) duration=$OPTARG ;;
    t) threads=$OPTARG ;;
    l) load_threads=$OPTARG ;;
    s) server_cpus=$OPTARG ;;
    c) load_cpus=$OPTARG ;;
    n) build=0 ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done

bash scripts/setup.sh
if [ "$build" -eq 1 ]; then
  cmake -S . -B build-bench-net -DCMAKE_BUILD_TYPE=Release -DZUNQ_BUILD_TESTS=OFF -DZUNQ_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench-net --target zunq zunq_epoll_echo -j"$(( cores < 8 ? cores : 8 ))" >/dev/null
fi
zunq=build-bench-net/tools/zunq
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

pinned() {  # pinned CPUS COMMAND... (exec: a background call's $! is the command itself)
  local cpus=$1; shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

# One run: server kind (codec | raw), server threads; prints "msg_per_s p99_us".
run_once() {
  local kind=$1 server_threads=$2 serve_args=() load_args=()
  local links=${3:-$connections} depth=${4:-$pipeline}
  case "$kind" in
    raw) serve_args=(--raw-echo); load_args=(--raw) ;;
    unbatched) serve_args=(--mode "$mode" --one-by-one); load_args=(--replay) ;;
    codecload) serve_args=(--mode "$mode") ;;
    *) serve_args=(--mode "$mode"); load_args=(--replay) ;;
  esac
  if [ "$kind" = epoll ]; then
    load_args=(--raw)
    (pinned "$server_cpus" build-bench-net/bench/zunq_epoll_echo 0) >"$work/serve.log" &
  else
    (pinned "$server_cpus" "$zunq" serve --listen 127.0.0.1:0 --threads "$server_threads" --quiet \
      --max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0 "${serve_args[@]}") >"$work/serve.log" &
  fi
  server_pid=$!
  local address=""
  for _ in $(seq 100); do
    address=$(sed -n 's/^\(ts=[^ ]* level=[^ ]* \)\{0,1\}event=listen .*address=\([^ ]*\).*/\2/p' "$work/serve.log" | head -n 1)
    [ -n "$address" ] && break
    sleep 0.05
  done
  [ -n "$address" ] || { echo "bench-net: the server printed no address" >&2; exit 1; }
  (pinned "$load_cpus" "$zunq" load --connect "$address" --connections "$links" --size "$size" \
    --mode "$mode" --pipeline "$depth" --duration "$duration" --threads "$load_threads" --json \
    "${load_args[@]}") >"$work/load.json" || { echo "bench-net: load failed: $(cat "$work/load.json")" >&2; exit 1; }
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["msg_per_s"], s["p99_us"], s["p50_us"])' "$work/load.json"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "bench-net: $connections connections, $size-byte messages, mode $mode, pipeline $pipeline," \
     "${duration}s x $repetitions, load threads $load_threads, $cores cores" >&2
declare -A rate p99
for t in $threads; do
  for kind in codec unbatched raw codecload; do : >"$work/$kind.$t"; done
  for _ in $(seq "$repetitions"); do
    for kind in codec unbatched raw codecload; do run_once "$kind" "$t" >>"$work/$kind.$t"; done
  done
  for kind in codec unbatched raw codecload; do
    rate[$kind.$t]=$(cut -d' ' -f1 "$work/$kind.$t" | median)
    p99[$kind.$t]=$(cut -d' ' -f2 "$work/$kind.$t" | median)
  done
  echo "  threads $t: codec ${rate[codec.$t]} msg/s, one by one ${rate[unbatched.$t]}, raw ${rate[raw.$t]}," \
       "codec under the codec load ${rate[codecload.$t]} msg/s" >&2
done
# The socket floor: one thread, so beside the servers' first thread count.
: >"$work/epoll"
for _ in $(seq "$repetitions"); do run_once epoll 1 >>"$work/epoll"; run_once raw 1 >>"$work/epoll.raw"; done
# One link, one message in flight: what batching costs a lone message's latency.
for kind in codec unbatched; do
  : >"$work/ping.$kind"
done
for _ in $(seq "$repetitions"); do
  for kind in codec unbatched; do run_once "$kind" 1 1 1 >>"$work/ping.$kind"; done
done

first=${threads%% *}
echo "| server threads | codec msg/s | codec p99 µs | one by one msg/s | one by one p99 µs | raw echo msg/s | raw echo p99 µs | codec / raw | one by one / raw | codec vs $first thread(s) | raw vs $first thread(s) | codec under the codec load msg/s | that / raw |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for t in $threads; do
  awk -v t="$t" -v c="${rate[codec.$t]}" -v cp="${p99[codec.$t]}" -v u="${rate[unbatched.$t]}" -v up="${p99[unbatched.$t]}" \
      -v r="${rate[raw.$t]}" -v rp="${p99[raw.$t]}" -v c1="${rate[codec.$first]}" -v r1="${rate[raw.$first]}" \
      -v l="${rate[codecload.$t]}" \
      'BEGIN {printf "| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2fx | %.2fx | %.0f | %.2f |\n", t, c, cp, u, up, r, rp, c / r, u / r, c / c1, r / r1, l, l / r}'
done
echo
awk -v e="$(cut -d' ' -f1 "$work/epoll" | median)" -v ep="$(cut -d' ' -f2 "$work/epoll" | median)" \
    -v r="$(cut -d' ' -f1 "$work/epoll.raw" | median)" \
    'BEGIN {printf "| socket floor, 1 thread | epoll echo in C: %.0f msg/s, p99 %.0f µs | raw echo 1 thread alongside: %.0f msg/s | raw / epoll %.2f |\n|---|---|---|---|\n", e, ep, r, r / e}'
echo
echo "| one link, ping-pong | msg/s | p50 µs | p99 µs |"
echo "|---|---:|---:|---:|"
for kind in codec unbatched; do
  label=$([ "$kind" = codec ] && echo "batched" || echo "one by one")
  awk -v l="$label" -v r="$(cut -d' ' -f1 "$work/ping.$kind" | median)" -v p50="$(cut -d' ' -f3 "$work/ping.$kind" | median)" \
      -v p99="$(cut -d' ' -f2 "$work/ping.$kind" | median)" 'BEGIN {printf "| %s | %.0f | %.0f | %.0f |\n", l, r, p50, p99}'
done
