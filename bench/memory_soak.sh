#!/usr/bin/env bash
# Resident memory of velmora-dnsproxy over a long dnsperf load with client churn: dnsperf is
# restarted every ROUND seconds with new sockets, so the proxy keeps opening new flows and
# retiring idle ones. Prints RSS at the start, after each round, at the end, and once more
# after the flows have idled out.
#
#   bench/memory_soak.sh   (environment: SOAK_SECONDS=600 ROUND=10 CLIENTS=50 BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."

soak_seconds=${SOAK_SECONDS:-600}
round=${ROUND:-10}
clients=${CLIENTS:-50}
readonly upstream_address=127.66.0.53 upstream_port=1253
readonly proxy_address=127.66.0.1 proxy_port=5303

source bench/common.sh
bench_setup soak dnsperf dig
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

"$build/bin/fast-tcp-responder" "$upstream_address" "$upstream_port" &
pids+=($!)
wait_until dig +tcp +tries=1 +time=1 @"$upstream_address" -p "$upstream_port" probe.velmora.test A
"$build/bin/velmora-dnsproxy" --listen "$proxy_address:$proxy_port" \
  --upstream "$upstream_address:$upstream_port" --token 123456 2>"$workdir/proxy.log" &
proxy_pid=$!
pids+=("$proxy_pid")
wait_until dig +tries=1 +time=1 @"$proxy_address" -p "$proxy_port" probe.velmora.test A

start_rss=$(rss_kib "$proxy_pid")
peak_rss=$start_rss
echo "start RSS: $start_rss KiB; $soak_seconds s of load, $clients new client sockets every $round s"
completed_total=0 lost_total=0
deadline=$((SECONDS + soak_seconds))
while ((SECONDS < deadline)); do
  dnsperf -s "$proxy_address" -p "$proxy_port" -d "$workdir/queries.txt" -c "$clients" \
    -l "$round" -t 2 -q 200 >"$workdir/dnsperf.out" 2>&1
  completed=$(awk '/Queries completed:/ { print $3 }' "$workdir/dnsperf.out")
  lost=$(awk '/Queries lost:/ { print $3 }' "$workdir/dnsperf.out")
  completed_total=$((completed_total + completed)) lost_total=$((lost_total + lost))
  rss=$(rss_kib "$proxy_pid")
  ((rss > peak_rss)) && peak_rss=$rss
  printf "t=%4ds RSS %7s KiB  (round: %s completed, %s lost)\n" \
    $((soak_seconds - deadline + SECONDS)) "$rss" "$completed" "$lost"
done
end_rss=$(rss_kib "$proxy_pid")
sleep 20 # flows idle out after 10 s and close 5 s later
idle_rss=$(rss_kib "$proxy_pid")
echo "start RSS: $start_rss KiB, peak: $peak_rss KiB, end: $end_rss KiB, after 20 s idle: $idle_rss KiB"
echo "queries completed: $completed_total, lost: $lost_total"
