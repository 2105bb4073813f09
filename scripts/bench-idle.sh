#!/usr/bin/env bash
# Memory of idle links: the resident set of each server with `-n` links open (default
# 10,000) that send nothing, and with the same number after their connect exchange,
# against the server with no link. Prints KiB per link for
#   serve, serve --raw-echo, proxy -> serve (the proxy's own memory), gateway -> an
#   echo (bench/hop_echo.c), and the bare epoll echo in C (bench/epoll_echo.c) as the
#   floor.
# The links come from bench/idle_links.py; after the exchange each has had its answer,
# and nothing is sent after it.
#   scripts/bench-idle.sh              10,000 links
#   scripts/bench-idle.sh -n 2000 -N   2,000 links; -N: no build, reuse build-bench-net/
#   scripts/bench-idle.sh -z OTHER/zunq  another build's zunq (for a before and after)
# Each link takes a descriptor in the client and one (two through proxy and gateway) in
# the server, so the script raises its descriptor limit as far as the hard limit lets
# it; where that is too low for two descriptors a link, proxy and gateway hold as many
# links as fit (the table says how many).
set -euo pipefail
cd "$(dirname "$0")/.."

links=10000
build=1
zunq=build-bench-net/tools/zunq
while getopts "n:z:Nh" option; do
  case "$option" in
    n) links=$OPTARG ;;
    N) build=0 ;;
    z) zunq=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
  esac
done
ulimit -n $(( 2 * links + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bash scripts/setup.sh --bench
if [ "$build" -eq 1 ]; then
  cmake -S . -B build-bench-net -DCMAKE_BUILD_TYPE=Release -DZUNQ_BUILD_TESTS=OFF -DZUNQ_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench-net --target zunq zunq_hop_echo zunq_epoll_echo -j4 >/dev/null
fi
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$zunq" encode --mode 1000 --type connect --text "CONNECT|idle|localhost|IDLE.DLL|7|42|zunq-idle|link|x" \
  --out "$work/connect.bin"
limits=(--max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0 --handshake-timeout 0)

start() {  # start NAME COMMAND...; sets $started
  local name=$1; shift
  "$@" >"$work/$name.out" 2>&1 &
  started=$!
  pids+=("$started")
}
address_of() {
  local address=""
  for _ in $(seq 200); do
    address=$(sed -n 's/^\(.* \)\{0,1\}event=listen .*address=\([^ ]*\).*/\2/p' "$work/$1.out" | head -n 1)
    [ -n "$address" ] && { echo "$address"; return; }
    sleep 0.05
  done
  echo "bench-idle: $1 printed no address: $(cat "$work/$1.out")" >&2
  exit 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

# Starts the server under test; sets $server (its address) and $server_pid.
start_server() {
  case "$1" in
    serve) start server "$zunq" serve --listen 127.0.0.1:0 --threads 1 --quiet --mode 1000 "${limits[@]}" ;;
    raw-echo) start server "$zunq" serve --listen 127.0.0.1:0 --threads 1 --quiet --raw-echo "${limits[@]}" ;;
    epoll-echo) start server build-bench-net/bench/zunq_epoll_echo 0 ;;
    proxy)
      start backend "$zunq" serve --listen 127.0.0.1:0 --threads 1 --quiet --mode 1000 "${limits[@]}"
      start server "$zunq" proxy --listen 127.0.0.1:0 --connect "$(address_of backend)" --threads 1 --quiet \
        "${limits[@]}" ;;
    gateway)
      start backend build-bench-net/bench/zunq_hop_echo 0 line
      start server "$zunq" gateway --listen 127.0.0.1:0 --upstream "$(address_of backend)" --threads 1 --quiet \
        --mode 1000 "${limits[@]}" ;;
  esac
  server_pid=$started
  server=$(address_of server)
}

# KiB per link of the server with $links links held, silent or after the exchange,
# into $work/per_link.
per_link() {
  local kind=$1 greeting=$2 count=$links
  case "$kind" in
    proxy|gateway) count=$(( (($(ulimit -n) - 256) / 2) < links ? ($(ulimit -n) - 256) / 2 : links )) ;;
  esac
  echo "$count" >"$work/count"
  start_server "$kind"
  sleep 0.3
  local before after
  before=$(rss_kib "$server_pid")
  local hello=()
  [ "$greeting" = exchanged ] && hello=("$work/connect.bin")
  mkfifo "$work/hold"
  python3 bench/idle_links.py "$server" "$count" "${hello[@]}" <"$work/hold" >"$work/links.out" 2>&1 &
  local client=$!
  exec 7>"$work/hold"
  for _ in $(seq 600); do
    grep -q '^ready' "$work/links.out" 2>/dev/null && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$work/links.out" || { echo "bench-idle: $kind: $(cat "$work/links.out")" >&2; exit 1; }
  sleep 1  # let the server settle on the links
  after=$(rss_kib "$server_pid")
  exec 7>&-
  wait "$client" || true
  rm -f "$work/hold"
  stop_all
  awk -v b="$before" -v a="$after" -v n="$count" 'BEGIN {printf "%.1f", (a - b) / n}' >"$work/per_link"
}

echo "bench-idle: $links links per server" >&2
echo "| server | links | KiB per silent link | KiB per link after the connect exchange |"
echo "|---|---:|---:|---:|"
for kind in serve raw-echo proxy gateway epoll-echo; do
  per_link "$kind" silent; silent=$(cat "$work/per_link")
  per_link "$kind" exchanged; exchanged=$(cat "$work/per_link")
  echo "| $kind | $(cat "$work/count") | $silent | $exchanged |"
done
