#!/usr/bin/env bash
# Hop benchmark: each hop of the tool against the plain relay that could stand in its
# place, pinned, over loopback. Every pair runs A and B alternately, `-r` rounds of `-d`
# seconds each, and the table shows the medians and the median of the per-round ratios
# A / B. The backend is a bare epoll byte echo (bench/hop_echo.c) on its own core, the hop
# runs on another with 1 thread, the load client on the rest.
#
#   pair            A                                       B
#   gateway-64      gateway (json) -> echo, 64 B            HAProxy tcp mode, 1 thread -> the same echo
#   gateway-4k      gateway (json) -> echo, 4 KiB           stunnel4, TLS 1.3 -> the same echo
#   length-4k       gateway --upstream-format length, 4 KiB gateway (json), 4 KiB
#   proxy-64        proxy --quiet -> serve, 64 B            HAProxy -> the same serve
#   proxy-log       proxy --log FILE -> serve, 64 B         proxy --quiet -> serve
#   batch-N-LxK     serve --batch-after N, 64 B, L links    serve --one-by-one, the same load
#                   with K in flight each (the load on the server itself; kind 2): what
#                   batching costs at partial load (16x1, 64x1) and saves at full (256x8)
#   (default pairs: the five above, then batch-N-16x1, -64x1 and -256x8 for N = 0 and 4)
#
# The codec hops and HAProxy are loaded by `zunq load` (--replay through a codec hop,
# --raw where HAProxy relays the echo's bytes: frames made once, the load generator
# doing no codec work in either); stunnel by bench/tls_load.c. Beside msg/s the table
# gives the hop's CPU time per message (user + system, from /proc, over the middle of
# each run).
#
#   scripts/bench-hops.sh                      every pair, 5 rounds of 3 s
#   scripts/bench-hops.sh -r 7 -d 5 -p "gateway-64 proxy-64"
#   scripts/bench-hops.sh -H 2 -B 3 -L 4-7     CPUs of the hop, the backend, the load
#   scripts/bench-hops.sh -n                   no build, reuse build-bench-net/
#   scripts/bench-hops.sh -z OTHER/zunq        measure another build's zunq (an older
#                                              tree's, for a before and after)
# Needs haproxy, stunnel4 and openssl (scripts/setup.sh --bench installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
duration=3
pairs="gateway-64 gateway-4k length-4k proxy-64 proxy-log"
for _n in 0 4; do for _load in 16x1 64x1 256x8; do pairs+=" batch-$_n-$_load"; done; done
hop_cpu=2
backend_cpu=3
load_cpus=4-7
build=1
connections=256
pipeline=8
mode=1000
zunq=build-bench-net/tools/zunq
while getopts "r:d:p:H:B:L:z:nh" option; do
  case "$option" in
    r) rounds=$OPTARG ;;
    d) duration=$OPTARG ;;
    p) pairs=$OPTARG ;;
    H) hop_cpu=$OPTARG ;;
    B) backend_cpu=$OPTARG ;;
    L) load_cpus=$OPTARG ;;
    n) build=0 ;;
    z) zunq=$OPTARG ;;
    *) sed -n '2,32p' "$0"; exit 2 ;;
  esac
done
[ "$rounds" -ge 1 ] || { echo "bench-hops: -r must be at least 1" >&2; exit 2; }
awk -v d="$duration" 'BEGIN {exit !(d >= 2)}' || { echo "bench-hops: -d must be at least 2 (seconds)" >&2; exit 2; }
load_threads=$(taskset -c "$load_cpus" nproc)

bash scripts/setup.sh --bench
if [ "$build" -eq 1 ]; then
  cmake -S . -B build-bench-net -DCMAKE_BUILD_TYPE=Release -DZUNQ_BUILD_TESTS=OFF -DZUNQ_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench-net --target zunq zunq_hop_echo zunq_tls_load -j4 >/dev/null
fi
echo_bin=build-bench-net/bench/zunq_hop_echo
tls_load=build-bench-net/bench/zunq_tls_load
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A self-signed certificate for stunnel, made for this run and removed with it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start NAME CPU COMMAND...: runs COMMAND pinned in the background, its output in
# $work/NAME.out; sets $started to its pid.
start() {
  local name=$1 cpu=$2; shift 2
  taskset -c "$cpu" "$@" >"$work/$name.out" 2>&1 &
  started=$!
  pids+=("$started")
}

# listen_address NAME: waits for the "event=listen ... address=HOST:PORT" line.
listen_address() {
  local address=""
  for _ in $(seq 200); do
    address=$(sed -n 's/^\(.* \)\{0,1\}event=listen .*address=\([^ ]*\).*/\2/p' "$work/$1.out" | head -n 1)
    [ -n "$address" ] && { echo "$address"; return; }
    sleep 0.05
  done
  echo "bench-hops: $1 printed no address: $(cat "$work/$1.out")" >&2
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# wait_port PORT: until something listens there.
wait_port() {
  for _ in $(seq 200); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$1" \
      2>/dev/null && return
    sleep 0.05
  done
  echo "bench-hops: nothing listens on port $1" >&2
  exit 1
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
}

cpu_ticks() { awk '{print $14, $14 + $15}' "/proc/$1/stat"; }

# Starts the backend of a side: the byte echo (dropping the gateway's first unit where
# one comes) or, for the proxy pairs, zunq serve; none where the hop is the server.
# Sets $backend.
start_backend() {
  case "$1" in
    none) backend="" ;;
    echo-*) start backend "$backend_cpu" "$echo_bin" 0 "${1#echo-}" ;;
    serve) start backend "$backend_cpu" "$zunq" serve --listen 127.0.0.1:0 --threads 1 --quiet --mode "$mode" \
             --max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0 ;;
  esac
  [ "$1" = none ] || backend=$(listen_address backend)
}

# Starts the hop in front of $backend. Sets $hop (its address), $hop_pid and $load_kind.
start_hop() {
  local port
  case "$1" in
    gateway|gateway-length)
      local format=json
      [ "$1" = gateway-length ] && format=length
      start hop "$hop_cpu" "$zunq" gateway --listen 127.0.0.1:0 --upstream "$backend" --upstream-format "$format" \
        --threads 1 --quiet --mode "$mode" --max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0
      hop_pid=$started; hop=$(listen_address hop); load_kind=replay ;;
    proxy|proxy-log)
      local logging=(--quiet)
      [ "$1" = proxy-log ] && logging=(--log "$work/proxy.log")
      start hop "$hop_cpu" "$zunq" proxy --listen 127.0.0.1:0 --connect "$backend" --threads 1 "${logging[@]}" \
        --max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0
      hop_pid=$started; hop=$(listen_address hop); load_kind=replay ;;
    haproxy-raw|haproxy-codec)
      port=$(free_port)
      cat >"$work/haproxy.cfg" <<EOF
global
    nbthread 1
    maxconn 8000
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
listen hop
    bind 127.0.0.1:$port
    server backend $backend
EOF
      start hop "$hop_cpu" haproxy -db -f "$work/haproxy.cfg"
      hop_pid=$started; hop=127.0.0.1:$port; wait_port "$port"
      load_kind=${1#haproxy-} ;;
    serve-one|serve-batch-*)
      local batching=(--one-by-one)
      [ "$1" != serve-one ] && batching=(--batch-after "${1#serve-batch-}")
      start hop "$hop_cpu" "$zunq" serve --listen 127.0.0.1:0 --threads 1 --quiet --mode 1002 "${batching[@]}" \
        --max-connections 100000 --max-connections-per-peer 0 --idle-timeout 0
      hop_pid=$started; hop=$(listen_address hop); load_kind=replay ;;
    stunnel)
      port=$(free_port)
      cat >"$work/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 3
[hop]
accept = 127.0.0.1:$port
connect = $backend
cert = $work/cert.pem
key = $work/key.pem
sslVersionMin = TLSv1.3
EOF
      start hop "$hop_cpu" stunnel4 "$work/stunnel.conf"
      hop_pid=$started; hop=127.0.0.1:$port; wait_port "$port"
      load_kind=tls ;;
  esac
}

# The hop's CPU time in ticks, user and user + system, sampled over the middle of the
# run (from 1 s in to 0.5 s before its end), where every link is open and at its pace;
# run in the background beside the load, it leaves "user total nanoseconds" in $work/cpu.
sample_cpu() {
  local pid=$1 before after from
  sleep 1
  before=$(cpu_ticks "$pid")
  from=$(date +%s%N)
  sleep "$(awk -v d="$duration" 'BEGIN {print d - 1.5}')"
  after=$(cpu_ticks "$pid")
  read -r u0 t0 <<<"$before"
  read -r u1 t1 <<<"$after"
  echo "$(( u1 - u0 )) $(( t1 - t0 )) $(( $(date +%s%N) - from ))" >"$work/cpu"
}

# One run of one side: BACKEND HOP SIZE LINKS DEPTH MODE; prints
# "msg_per_s cpu_us_per_msg user_us_per_msg".
run_side() {
  local size=$3 links=$4 depth=$5 load_mode=$6 rate
  start_backend "$1"
  start_hop "$2"
  sample_cpu "$hop_pid" &
  local sampler=$!
  case "$load_kind" in
    tls)
      "$tls_load" "$hop" "$work/cert.pem" "$links" "$depth" "$size" "$duration" "$load_threads" \
        >"$work/load.out" 2>&1 || { echo "bench-hops: TLS load failed: $(cat "$work/load.out")" >&2; exit 1; }
      rate=$(sed -n 's/.*msg_per_s=\([0-9.]*\).*/\1/p' "$work/load.out") ;;
    *)
      local flag=--replay
      [ "$load_kind" = raw ] && flag=--raw
      taskset -c "$load_cpus" "$zunq" load --connect "$hop" --connections "$links" --size "$size" \
        --mode "$load_mode" --pipeline "$depth" --duration "$duration" --threads "$load_threads" --json "$flag" \
        >"$work/load.out" 2>/dev/null || { echo "bench-hops: load failed: $(cat "$work/load.out")" >&2; exit 1; }
      rate=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["msg_per_s"])' "$work/load.out") ;;
  esac
  wait "$sampler"
  stop_all
  read -r user ticks nanoseconds <"$work/cpu"
  awk -v r="$rate" -v u="$user" -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v ns="$nanoseconds" \
    'BEGIN {m = r * ns / 1e9; printf "%.0f %.2f %.2f\n", r, (t / hz) * 1e6 / m, (u / hz) * 1e6 / m}'
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# pair NAME: "A-backend A-hop B-backend B-hop size links depth mode label-A label-B"
pair_sides() {
  local c=$connections p=$pipeline m=$mode
  case "$1" in
    gateway-64) echo "echo-line gateway echo-bytes haproxy-raw 64 $c $p $m gateway_json haproxy_tcp" ;;
    gateway-4k) echo "echo-line gateway echo-bytes stunnel 4096 $c $p $m gateway_json stunnel_tls1.3" ;;
    length-4k) echo "echo-length gateway-length echo-line gateway 4096 $c $p $m gateway_length gateway_json" ;;
    proxy-64) echo "serve proxy serve haproxy-codec 64 $c $p $m proxy_quiet haproxy_tcp" ;;
    proxy-log) echo "serve proxy-log serve proxy 64 $c $p $m proxy_log_file proxy_quiet" ;;
    batch-*-*x*)
      local rest=${1#batch-} n links depth
      n=${rest%%-*}; rest=${rest#*-}; links=${rest%x*}; depth=${rest#*x}
      echo "none serve-batch-$n none serve-one 64 $links $depth 1002 serve_batch_after_$n serve_one_by_one" ;;
    *) echo "bench-hops: unknown pair $1" >&2; exit 2 ;;
  esac
}

echo "bench-hops: $connections links, $pipeline in flight, mode $mode, ${duration}s x $rounds rounds;" \
     "hop on CPU $hop_cpu, backend on $backend_cpu, load on $load_cpus ($load_threads threads)" >&2
rows=()
for name in $pairs; do
  read -r a_backend a_hop b_backend b_hop size links depth load_mode label_a label_b <<<"$(pair_sides "$name")"
  : >"$work/$name.a"; : >"$work/$name.b"; : >"$work/$name.ratio"
  for round in $(seq "$rounds"); do
    run_side "$a_backend" "$a_hop" "$size" "$links" "$depth" "$load_mode" >"$work/side"; a=$(cat "$work/side")
    run_side "$b_backend" "$b_hop" "$size" "$links" "$depth" "$load_mode" >"$work/side"; b=$(cat "$work/side")
    echo "$a" >>"$work/$name.a"; echo "$b" >>"$work/$name.b"
    awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN {printf "%.4f\n", a / b}' >>"$work/$name.ratio"
    echo "  $name round $round: $label_a $a, $label_b $b (msg/s, CPU and user CPU us/msg)" >&2
  done
  field() { cut -d' ' -f"$2" "$work/$name.$1" | median; }
  rows+=("$(awk -v n="$name" -v la="$label_a" -v lb="$label_b" -v s="$size" -v l="${links}x$depth" \
    -v ar="$(field a 1)" -v ac="$(field a 2)" -v au="$(field a 3)" \
    -v br="$(field b 1)" -v bc="$(field b 2)" -v bu="$(field b 3)" \
    -v r="$(median <"$work/$name.ratio")" -v all="$(paste -sd' ' "$work/$name.ratio")" \
    'BEGIN {printf "| %s | %s B, %s | %s | %.0f | %.2f | %.2f | %s | %.0f | %.2f | %.2f | **%.2fx** | %.2fx | %.2fx | %s |", n, s, l, la, ar, ac, au, lb, br, bc, bu, r, ac / bc, au / bu, all}')")
done
# On a shared machine msg/s swings with what else runs; the CPU time a message costs
# the hop moves much less, so the table gives both.
echo "| pair | load | A | A msg/s | A CPU µs/msg | A user µs/msg | B | B msg/s | B CPU µs/msg | B user µs/msg | A / B msg/s (median) | A / B CPU per msg | A / B user CPU per msg | every round's A / B msg/s |"
echo "|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---|"
printf '%s\n' "${rows[@]}"
