#!/usr/bin/env bash
# velmora-dnsproxy and dnsdist side by side, doing the same job in the same run: UDP from
# dnsperf in, one TCP-only pipelined backend out. Two rigs, each with its own upstream:
# bench/FastTcpResponder.cpp, which answers at once, and BIND (authoritative, one worker
# thread), a real server whose own cost is in every figure. The proxy or dnsdist runs on
# one core, dnsperf and the upstream on the other.
# For each client-socket count it prints queries per second, loss, latency and the
# server's CPU time per query (utime+stime from /proc/PID/stat), and the ratios.
#
# This machine's speed drifts by up to a third between minutes, so dnsdist and the proxy
# take turns, ROUNDS times per client count, and the ratios use the medians.
#
#   bench/dnsperf_compare.sh   (environment: DURATION=10 ROUNDS=3 CLIENTS="1 20"
#                               UPSTREAMS="responder bind" BUILD_DIR=build SERVER_CORE=0
#                               LOAD_CORE=1 DNSDIST_TCP_THREADS=2)
#
# Needs: scripts/install-deps.sh --bench, and a build with the benchmarks (default preset).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10}
rounds=${ROUNDS:-3}
client_counts=${CLIENTS:-"1 20"}
server_core=${SERVER_CORE:-0}
load_core=${LOAD_CORE:-1}
dnsdist_tcp_threads=${DNSDIST_TCP_THREADS:-2}
upstreams=${UPSTREAMS:-"responder bind"}
readonly responder_address=127.65.0.53 responder_port=1253
# BIND listens only on addresses an interface holds: 127.0.0.1, on a port of this bench's own.
readonly bind_address=127.0.0.1 bind_port=15353
readonly proxy_address=127.65.0.1 proxy_port=5301
readonly dnsdist_address=127.65.0.2 dnsdist_port=5302

source bench/common.sh
bench_setup bench dnsperf dnsdist taskset dig named

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { # utime + stime of a process, all threads; field 2 (comm) may hold spaces
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# run_dnsperf LABEL CLIENTS SERVER PORT MODE [PID]: one bounded dnsperf run, one table row.
# Sets qps and cpu_us for the caller.
run_dnsperf() {
  local label=$1 clients=$2 server=$3 port=$4 mode=$5 pid=${6:-} before=0 after=0
  [[ -n "$pid" ]] && before=$(cpu_ticks "$pid")
  taskset -c "$load_core" dnsperf -m "$mode" -s "$server" -p "$port" -d "$workdir/queries.txt" \
    -c "$clients" -l "$duration" -t 2 >"$workdir/dnsperf.out" 2>&1
  [[ -n "$pid" ]] && after=$(cpu_ticks "$pid")
  local out=$workdir/dnsperf.out
  local sent completed lost latency
  sent=$(awk '/Queries sent:/ { print $3 }' "$out")
  completed=$(awk '/Queries completed:/ { print $3 }' "$out")
  lost=$(awk '/Queries lost:/ { print $3 }' "$out")
  qps=$(awk '/Queries per second:/ { printf "%.0f", $4 }' "$out")
  latency=$(awk '/Average Latency/ { printf "%.0f", $4 * 1e6; exit }' "$out")
  cpu_us="-"
  if [[ -n "$pid" && "${completed:-0}" -gt 0 ]]; then
    cpu_us=$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v q="$completed" \
      'BEGIN { printf "%.1f", t / hz * 1e6 / q }')
  fi
  printf "%-22s %7s %9s %9s %7s %9s %11s %11s\n" "$label" "$clients" "$sent" "$completed" \
    "$lost" "$qps" "$latency" "$cpu_us"
}

# start_responder / start_bind: the upstream of one rig, on the load core; sets
# upstream_address, upstream_port and upstream_pid.
start_responder() {
  upstream_address=$responder_address upstream_port=$responder_port
  echo "== starting the responder on $upstream_address:$upstream_port (core $load_core)"
  taskset -c "$load_core" "$build/bin/fast-tcp-responder" "$upstream_address" "$upstream_port" &
  upstream_pid=$!
  pids+=("$upstream_pid")
}

start_bind() {
  upstream_address=$bind_address upstream_port=$bind_port
  # Debian's AppArmor profile lets named use /var/cache/bind, not /tmp.
  local dir
  dir=$(mktemp -d /var/cache/bind/velmora-bench.XXXXXX 2>/dev/null || mktemp -d "$workdir/named.XXXXXX")
  bind_dirs+=("$dir")
  printf '%s\n' '$TTL 3600' '@ IN SOA ns hostmaster 1 3600 600 86400 3600' '@ IN NS ns' \
    'ns IN A 127.0.0.1' '* IN A 192.0.2.1' >"$dir/velmora.test.zone"
  cat >"$dir/named.conf" <<CONF
options {
    directory "$dir";
    pid-file none;
    session-keyfile "$dir/session.key";
    managed-keys-directory "$dir";
    listen-on port $upstream_port { $upstream_address; };
    listen-on-v6 { none; };
    recursion no;
    allow-query { any; };
    dnssec-validation no;
    notify no;
    tcp-clients 2000;
    automatic-interface-scan no;
};
controls { };
logging { category default { null; }; category lame-servers { null; }; };
zone "velmora.test" { type primary; file "$dir/velmora.test.zone"; };
CONF
  echo "== starting BIND $(named -v | awk '{ print $2 }') on $upstream_address:$upstream_port (core $load_core, one worker)"
  taskset -c "$load_core" named -g -n 1 -c "$dir/named.conf" >"$dir/named.log" 2>&1 &
  upstream_pid=$!
  pids+=("$upstream_pid")
}
bind_dirs=()
remove_bind_dirs() { for dir in "${bind_dirs[@]}"; do rm -rf "$dir"; done; }
trap 'bench_cleanup; remove_bind_dirs' EXIT

# start_servers: velmora-dnsproxy and dnsdist in front of the current upstream, on the server
# core; sets proxy_pid and dnsdist_pid.
start_servers() {
  echo "== starting velmora-dnsproxy on $proxy_address:$proxy_port (core $server_core)"
  taskset -c "$server_core" "$build/bin/velmora-dnsproxy" --listen "$proxy_address:$proxy_port" \
    --upstream "$upstream_address:$upstream_port" --token 123456 2>"$workdir/proxy.log" &
  proxy_pid=$!
  pids+=("$proxy_pid")
  wait_until dig +tries=1 +time=1 @"$proxy_address" -p "$proxy_port" probe.velmora.test A

  echo "== starting dnsdist $(dnsdist --version | awk 'NR == 1 { print $2 }') on $dnsdist_address:$dnsdist_port (core $server_core)"
  cat >"$workdir/dnsdist.conf" <<CONF
setSecurityPollSuffix("") -- no look-ups leave the machine
setLocal("$dnsdist_address:$dnsdist_port")
-- Its best on one core here: two TCP workers (the default, 10, is slower).
setMaxTCPClientThreads($dnsdist_tcp_threads)
-- One TCP-only backend, queries pipelined on its connections (out of order, up to 100 each).
newServer({address="$upstream_address:$upstream_port", tcpOnly=true, maxInFlight=100}):setUp()
CONF
  taskset -c "$server_core" dnsdist --supervised --disable-syslog -C "$workdir/dnsdist.conf" \
    >"$workdir/dnsdist.log" 2>&1 &
  dnsdist_pid=$!
  pids+=("$dnsdist_pid")
  wait_until dig +tries=1 +time=1 @"$dnsdist_address" -p "$dnsdist_port" probe.velmora.test A
}

stop_rig() {
  for pid in "$proxy_pid" "$dnsdist_pid" "$upstream_pid"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "warning: a server (pid $pid) died during the run" >&2; fi
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# compare RIG: the rounds against the current upstream, then the medians and ratios.
compare() {
  local rig=$1
  echo
  echo "== [$rig] $duration s per run; latency is dnsperf's average; CPU is the server's, per completed query"
  printf "%-22s %7s %9s %9s %7s %9s %11s %11s\n" "run" "clients" "sent" "completed" "lost" \
    "q/s" "latency_us" "cpu_us/q"
  declare -A qps_runs cpu_runs
  for clients in $client_counts; do
    run_dnsperf "upstream alone (TCP)" "$clients" "$upstream_address" "$upstream_port" tcp
    for round in $(seq "$rounds"); do
      run_dnsperf "dnsdist #$round" "$clients" "$dnsdist_address" "$dnsdist_port" udp "$dnsdist_pid"
      qps_runs[dnsdist$clients]+="$qps " cpu_runs[dnsdist$clients]+="$cpu_us "
      run_dnsperf "velmora-dnsproxy #$round" "$clients" "$proxy_address" "$proxy_port" udp "$proxy_pid"
      qps_runs[proxy$clients]+="$qps " cpu_runs[proxy$clients]+="$cpu_us "
    done
  done

  echo
  echo "== [$rig] medians of $rounds rounds; velmora-dnsproxy relative to dnsdist (goal: q/s >= 1.5x, CPU/query <= 0.5x)"
  printf "%-8s %-18s %9s %11s\n" "clients" "server" "q/s" "cpu_us/q"
  for clients in $client_counts; do
    for server in dnsdist proxy; do
      printf "%-8s %-18s %9s %11s\n" "$clients" "$server" "$(median <<<"${qps_runs[$server$clients]}")" \
        "$(median <<<"${cpu_runs[$server$clients]}")"
    done
  done
  for clients in $client_counts; do
    awk -v c="$clients" -v pq="$(median <<<"${qps_runs[proxy$clients]}")" \
      -v dq="$(median <<<"${qps_runs[dnsdist$clients]}")" \
      -v pc="$(median <<<"${cpu_runs[proxy$clients]}")" -v dc="$(median <<<"${cpu_runs[dnsdist$clients]}")" \
      'BEGIN { printf "%3d client socket(s): q/s x%.2f, CPU per query x%.2f\n", c, pq / dq, pc / dc }'
  done
}

for rig in $upstreams; do
  case $rig in
  responder) start_responder ;;
  bind) start_bind ;;
  *) echo "unknown upstream: $rig (responder or bind)" >&2; exit 2 ;;
  esac
  wait_until dig +tcp +tries=1 +time=1 @"$upstream_address" -p "$upstream_port" probe.velmora.test A
  start_servers
  compare "$rig"
  stop_rig
done
