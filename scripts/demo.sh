#!/usr/bin/env bash
# The main job, end to end on one machine: builds velmora-dnsproxy, starts BIND on
# 127.0.0.1:1253 as a local stand-in for the filtering service's resolver, runs the proxy
# on 127.0.0.1:5300 in front of it, and shows a few look-ups through it with dig.
# Stops everything it started. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly proxy_address=127.0.0.1 proxy_port=5300
readonly resolver_address=127.0.0.1 resolver_port=1253
readonly token=123456

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

workdir=$(mktemp -d /tmp/velmora-demo.XXXXXX)
# named's AppArmor profile confines it to /var/cache/bind, so its configuration goes there.
named_dir=$(mktemp -d /var/cache/bind/velmora-demo.XXXXXX 2>/dev/null || mktemp -d "$workdir/named.XXXXXX")
named_pid="" proxy_pid=""
stop_all() {
  for pid in $proxy_pid $named_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $proxy_pid $named_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir" "$named_dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

port_in_use() { ss -Hltun "( sport = :$2 )" | grep -q "$1:$2\|\*:$2\|0.0.0.0:$2"; }
for endpoint in "$resolver_address $resolver_port" "$proxy_address $proxy_port"; do
  if port_in_use $endpoint; then
    echo "demo: port ${endpoint#* } on ${endpoint% *} is already in use; stop what holds it" >&2
    exit 1
  fi
done

# waits up to 15 s for a command to succeed
wait_until() {
  for _ in $(seq 150); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

echo
echo "== Starting BIND on $resolver_address:$resolver_port (authoritative for velmora.test, no recursion)"
/usr/bin/python3 tests/e2e/harness/named.py --address "$resolver_address" --port "$resolver_port" \
  --dir "$named_dir" >"$named_dir/named.log" 2>&1 &
named_pid=$!
if ! wait_until dig +tcp +tries=1 +time=1 @"$resolver_address" -p "$resolver_port" velmora.test SOA; then
  echo "demo: BIND did not start:" >&2
  cat "$named_dir/named.log" >&2
  exit 1
fi

echo "== Starting velmora-dnsproxy on $proxy_address:$proxy_port (token $token, upstream $resolver_address)"
build/bin/velmora-dnsproxy --listen "$proxy_address:$proxy_port" --upstream "$resolver_address" \
  --token "$token" --log-level info 2>"$workdir/proxy.log" &
proxy_pid=$!
if ! wait_until grep -q "LIFECYCLE startProxy end (success)" "$workdir/proxy.log"; then
  echo "demo: the proxy did not start:" >&2
  cat "$workdir/proxy.log" >&2
  exit 1
fi

look_up() {
  echo
  echo "\$ dig $*"
  dig +tries=1 +time=3 +nocmd +nostats +noquestion +nocomments +answer "$@" | sed '/^$/d'
}
status_of() {
  dig +tries=1 +time=3 "$@" | sed -n 's/.*status: \([A-Z]*\),.*/\1/p'
}

echo
echo "== The resolver itself answers with the zone's TTL of 3600 seconds:"
look_up +tcp @"$resolver_address" -p "$resolver_port" www.velmora.test A

echo
echo "== Through the proxy every TTL is capped at 10 seconds:"
look_up @"$proxy_address" -p "$proxy_port" www.velmora.test A
look_up @"$proxy_address" -p "$proxy_port" alias.velmora.test A
look_up @"$proxy_address" -p "$proxy_port" mail.velmora.test A

echo
echo "== Look-ups of DNS-over-HTTPS servers are answered by the proxy itself:"
for name in dns.google cloudflare-dns.com; do
  echo "\$ dig @$proxy_address -p $proxy_port $name A   -> status $(status_of @"$proxy_address" -p "$proxy_port" "$name" A)"
done

echo
echo "== What the proxy logged for these look-ups (standard error, excerpt):"
# Each line is: time, level, subsystem:category, then the message.
grep -E "TOKEN|UPSTREAM|DoH|LOCAL DNS" "$workdir/proxy.log" | cut -d' ' -f4- | head -n 12

cat <<EXPLAIN

What happened: dig sent each query over UDP to velmora-dnsproxy. For an ordinary name the
proxy replaced the query's additional section with a 22-byte record of type 65517 carrying
the account token ($token), sent it over TCP (2-byte length prefix) to the resolver at
$resolver_address:$resolver_port, capped every TTL of the answer at 10 seconds and wrote it
back to dig. Look-ups of public DNS-over-HTTPS servers never left the machine: the proxy
answered them with SERVFAIL, so a browser cannot bootstrap an encrypted resolver that would
bypass the filter. In production the resolver is the filtering service, which reads the token.
EXPLAIN

echo
echo "== Stopping the proxy (SIGTERM) and BIND"
kill -TERM "$proxy_pid"
proxy_status=0
wait "$proxy_pid" || proxy_status=$?
proxy_pid=""
echo "velmora-dnsproxy exited with status $proxy_status"
grep -E "LIFECYCLE stopProxy" "$workdir/proxy.log" | cut -d' ' -f4- || true
