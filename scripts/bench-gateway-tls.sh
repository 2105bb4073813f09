#!/usr/bin/env bash
# The gateway's throughput with its upstream under TLS (--upstream-tls) against plain
# TCP: `zunq load` through `zunq gateway` to tests/net/echo_backend.py (forked workers
# sharing the port, TLS from Python's ssl where asked), 64-byte and 4 KiB messages under
# ModeWord 1002, 64 connections with 8 in flight each. The certificates are made for
# the run. Prints a Markdown table of the medians: messages per second, the ratio TLS /
# plain, and the gateway's own CPU time per message (user and system, from /proc), which
# shows its share when the Python backend is the limit.
#   scripts/bench-gateway-tls.sh              3 repetitions of 3 seconds, medians
#   scripts/bench-gateway-tls.sh -r 5 -d 5    5 repetitions of 5 seconds
#   scripts/bench-gateway-tls.sh -t 4 -w 8    gateway threads, backend workers (default 2, 4)
#   scripts/bench-gateway-tls.sh -n           no build, reuse build-bench-net/
# Repetitions alternate plain and TLS runs, so a slow spell of a shared machine falls on
# both sides of the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=3
duration=3
threads=2
workers=4
build=1
while getopts "r:d:t:w:nh" option; do
  case "$option" in
    r) repetitions=$OPTARG ;;
    d) duration=$OPTARG ;;
    t) threads=$OPTARG ;;
    w) workers=$OPTARG ;;
    n) build=0 ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
  esac
done

bash scripts/setup.sh
cores=$(nproc 2>/dev/null || echo 2)
if [ "$build" -eq 1 ]; then
  cmake -S . -B build-bench-net -DCMAKE_BUILD_TYPE=Release -DZUNQ_BUILD_TESTS=OFF -DZUNQ_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench-net --target zunq -j"$(( cores < 4 ? cores : 4 ))" >/dev/null
fi
zunq=build-bench-net/tools/zunq
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

certificate() {  # name, then the further arguments of openssl req
  local name=$1
  shift
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name" \
    -keyout "$work/$name.key" -out "$work/$name.pem" "$@" 2>/dev/null
  chmod 600 "$work/$name.key"
}
certificate ca
certificate backend -CA "$work/ca.pem" -CAkey "$work/ca.key" -addext subjectAltName=IP:127.0.0.1

# Starts a child in the background, its output to a log.
launch() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
# The address that a child's first line (JSON) names, once it is there.
address_of() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then
      sed -n '1s/.*"address": *"\([^"]*\)".*/\1/p' "$1"
      return
    fi
    sleep 0.05
  done
  echo "bench-gateway-tls.sh: no address in $1" >&2
  exit 1
}

launch "$work/plain.log" python3 tests/net/echo_backend.py --workers "$workers"
plain_backend=$(address_of "$work/plain.log")
launch "$work/tls.log" python3 tests/net/echo_backend.py --workers "$workers" \
  --tls-cert "$work/backend.pem" --tls-key "$work/backend.key"
tls_backend=$(address_of "$work/tls.log")

ticks=$(getconf CLK_TCK)
# One run through a fresh gateway: messages per second, and the gateway's CPU
# microseconds per message.
measure() {  # size, tls (0 or 1)
  local size=$1 tls=$2 address pid rate cpu
  local common=(gateway --listen 127.0.0.1:0 --threads "$threads" --mode 1002 --max-connections-per-peer 0 --json --quiet)
  local args=("${common[@]}" --upstream "$plain_backend")
  [ "$tls" -eq 1 ] && args=("${common[@]}" --upstream "$tls_backend" --upstream-tls --upstream-ca "$work/ca.pem")
  rm -f "$work/gateway.log"
  launch "$work/gateway.log" "$zunq" "${args[@]}"
  pid=${pids[-1]}
  address=$(address_of "$work/gateway.log")
  rate=$("$zunq" load --connect "$address" --mode 1002 --connections 64 --pipeline 8 --size "$size" \
    --duration "$duration" --json | sed -n 's/.*"msg_per_s":\([0-9.]*\).*/\1/p') || true
  cpu=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v r="${rate:-0}" -v c="$cpu" -v t="$ticks" -v d="$duration" \
    'BEGIN { printf "%s %.2f\n", r, (r > 0 ? c / t * 1e6 / (r * d) : 0) }'
}

median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| message | plain msg/s | TLS msg/s | TLS / plain | plain gateway CPU µs/msg | TLS gateway CPU µs/msg |"
echo "|---:|---:|---:|---:|---:|---:|"
for size in 64 4096; do
  plain_rate=() plain_cpu=() tls_rate=() tls_cpu=()
  for _ in $(seq "$repetitions"); do
    read -r rate cpu <<<"$(measure "$size" 0)"
    plain_rate+=("$rate") plain_cpu+=("$cpu")
    read -r rate cpu <<<"$(measure "$size" 1)"
    tls_rate+=("$rate") tls_cpu+=("$cpu")
  done
  p=$(echo "${plain_rate[*]}" | median)
  s=$(echo "${tls_rate[*]}" | median)
  label=$([ "$size" -eq 64 ] && echo "64 B" || echo "4 KiB")
  ratio=$(awk -v s="$s" -v p="$p" 'BEGIN { printf "%.2f", (p > 0 ? s / p : 0) }')
  echo "| $label | $p | $s | $ratio | $(echo "${plain_cpu[*]}" | median) | $(echo "${tls_cpu[*]}" | median) |"
done
