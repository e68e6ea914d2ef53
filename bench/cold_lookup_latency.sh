#!/usr/bin/env bash
# Look-up latency as applications see it, through velmora-dnsproxy and, in the same run,
# through dnsdist doing the same job (UDP in, one TCP-only backend out), against an upstream
# that behaves as if it were one round trip R away, handshake included
# (bench/RoundTripResponder.cpp). Cold: every look-up from a new socket, as the C library
# resolver and dig do; warm: all from one socket. One look-up every INTERVAL_MS.
#
# Prints, per run, the latency's p50, p90 and max in ms and in units of R, and the upstream
# connections accepted per look-up: over the whole run, and after its first WARMUP_S
# seconds (the steady state, once connections come back from ended flows). The servers
# take turns, ROUNDS times; the summary gives medians.
#
#   bench/cold_lookup_latency.sh   (environment: RTT_MS=20 COUNT=1000 WARM_COUNT=300
#                                   INTERVAL_MS=10 WARMUP_S=3 ROUNDS=3 BUILD_DIR=build
#                                   SERVER_CORE=0 LOAD_CORE=1)
#
# Needs: scripts/install-deps.sh --bench, and a build with the benchmarks (default preset).
set -euo pipefail
cd "$(dirname "$0")/.."

rtt_ms=${RTT_MS:-20}
count=${COUNT:-1000}
warm_count=${WARM_COUNT:-300}
interval_ms=${INTERVAL_MS:-10}
warmup_s=${WARMUP_S:-3}
rounds=${ROUNDS:-3}
server_core=${SERVER_CORE:-0}
load_core=${LOAD_CORE:-1}
readonly upstream_address=127.66.0.53 upstream_port=1253
readonly proxy_address=127.66.0.1 proxy_port=5301
readonly dnsdist_address=127.66.0.2 dnsdist_port=5302

source bench/common.sh
bench_setup lookup-latency dnsdist taskset dig
need_built round-trip-responder lookup-latency

echo "== starting the upstream on $upstream_address:$upstream_port, R = $rtt_ms ms (core $load_core)"
taskset -c "$load_core" "$build/bin/round-trip-responder" "$upstream_address" "$upstream_port" \
  "$rtt_ms" >"$workdir/accepts.log" &
pids+=($!)
wait_until dig +tcp +tries=1 +time=1 @"$upstream_address" -p "$upstream_port" probe.velmora.test A

echo "== starting velmora-dnsproxy on $proxy_address:$proxy_port (core $server_core)"
taskset -c "$server_core" "$build/bin/velmora-dnsproxy" --listen "$proxy_address:$proxy_port" \
  --upstream "$upstream_address:$upstream_port" --token 123456 2>"$workdir/proxy.log" &
pids+=($!)
wait_until dig +tries=1 +time=1 @"$proxy_address" -p "$proxy_port" probe.velmora.test A

echo "== starting dnsdist $(dnsdist --version | awk 'NR == 1 { print $2 }') on $dnsdist_address:$dnsdist_port (core $server_core)"
cat >"$workdir/dnsdist.conf" <<CONF
setSecurityPollSuffix("") -- no look-ups leave the machine
setLocal("$dnsdist_address:$dnsdist_port")
newServer({address="$upstream_address:$upstream_port", tcpOnly=true, maxInFlight=100}):setUp()
CONF
taskset -c "$server_core" dnsdist --supervised --disable-syslog -C "$workdir/dnsdist.conf" \
  >"$workdir/dnsdist.log" 2>&1 &
pids+=($!)
wait_until dig +tries=1 +time=1 @"$dnsdist_address" -p "$dnsdist_port" probe.velmora.test A
sleep 1

# accepts FROM_MS TO_MS: upstream connections accepted in that span of the steady clock.
accepts() {
  awk -v from="$1" -v to="$2" '$1 == "accept" && $2 >= from && $2 <= to { n++ } END { print n + 0 }' \
    "$workdir/accepts.log"
}

# field NAME LINE: the value of NAME=... in lookup-latency's LINE.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# in_r MS: MS in units of R.
in_r() { awk -v v="$1" -v r="$rtt_ms" 'BEGIN { printf "%.2f", v / r }'; }

# run_lookups LABEL ADDRESS PORT MODE COUNT: one run, one table row; appends the figures to
# the arrays of LABEL-MODE.
declare -A p50s p90s maxes conns steady_conns
run_lookups() {
  local label=$1 address=$2 port=$3 mode=$4 n=$5 line
  line=$(taskset -c "$load_core" "$build/bin/lookup-latency" "$address" "$port" "$mode" "$n" \
    "$interval_ms")
  local answered p50 p90 max start end
  answered=$(field answered "$line")
  p50=$(field p50_ms "$line")
  p90=$(field p90_ms "$line")
  max=$(field max_ms "$line")
  start=$(field start_ms "$line")
  end=$(field end_ms "$line")
  local all steady steady_lookups
  all=$(accepts "$start" "$end")
  steady=$(accepts $((start + warmup_s * 1000)) "$end")
  steady_lookups=$((n - warmup_s * 1000 / interval_ms))
  local per_lookup per_steady="-"
  per_lookup=$(awk -v a="$all" -v n="$n" 'BEGIN { printf "%.3f", a / n }')
  if ((steady_lookups > 0)); then
    per_steady=$(awk -v a="$steady" -v n="$steady_lookups" 'BEGIN { printf "%.3f", a / n }')
  fi
  printf "%-18s %-5s %6s/%-6s %8s %8s %8s %7s %7s %7s %9s %9s\n" "$label" "$mode" "$answered" "$n" \
    "$p50" "$p90" "$max" \
    "$(in_r "$p50")" "$(in_r "$p90")" "$(in_r "$max")" \
    "$per_lookup" "$per_steady"
  local key=$label-$mode
  p50s[$key]+="$p50 " p90s[$key]+="$p90 " maxes[$key]+="$max " conns[$key]+="$per_lookup "
  steady_conns[$key]+="$per_steady "
}

echo
echo "== one look-up every $interval_ms ms; R = $rtt_ms ms; conn/lk: upstream connections accepted per look-up"
printf "%-18s %-5s %13s %8s %8s %8s %7s %7s %7s %9s %9s\n" "server" "mode" "answered" "p50_ms" \
  "p90_ms" "max_ms" "p50_R" "p90_R" "max_R" "conn/lk" "steady"
for round in $(seq "$rounds"); do
  run_lookups dnsdist "$dnsdist_address" "$dnsdist_port" cold "$count"
  run_lookups velmora-dnsproxy "$proxy_address" "$proxy_port" cold "$count"
  run_lookups dnsdist "$dnsdist_address" "$dnsdist_port" warm "$warm_count"
  run_lookups velmora-dnsproxy "$proxy_address" "$proxy_port" warm "$warm_count"
done

echo
echo "== medians of $rounds rounds (goal for the proxy: cold p50 <= 1.15 R and no worse than dnsdist's; steady conn/lk <= 0.1)"
printf "%-18s %-5s %8s %8s %8s %7s %7s %9s %9s\n" "server" "mode" "p50_ms" "p90_ms" "max_ms" \
  "p50_R" "p90_R" "conn/lk" "steady"
for mode in cold warm; do
  for label in dnsdist velmora-dnsproxy; do
    key=$label-$mode
    p50=$(median <<<"${p50s[$key]}")
    p90=$(median <<<"${p90s[$key]}")
    printf "%-18s %-5s %8s %8s %8s %7s %7s %9s %9s\n" "$label" "$mode" "$p50" "$p90" \
      "$(median <<<"${maxes[$key]}")" \
      "$(in_r "$p50")" "$(in_r "$p90")" \
      "$(median <<<"${conns[$key]}")" "$(median <<<"${steady_conns[$key]}")"
  done
done
