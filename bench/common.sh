# Shared by the dnsperf benchmarks (sourced, not run): checks for what they need, a work
# directory with the query list, background processes stopped at exit, and waiting.
#
#   bench_setup NAME TOOL...   needs BUILD_DIR's velmora-dnsproxy and fast-tcp-responder
#                              and the TOOLs; sets build and workdir.
#   pids+=($!)                 a background process to stop (SIGTERM, then waited for)
#   need_built PROGRAM...      BUILD_DIR's PROGRAMs, else exits saying what to build
#   wait_until COMMAND...      up to 10 s for COMMAND to succeed
#   median <<<"V V ..."        the median of the numbers, "-" entries left out ("-" if none)

bench_setup() {
  local name=$1
  shift
  build=${BUILD_DIR:-build}
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench" >&2; exit 1; }
  done
  need_built velmora-dnsproxy fast-tcp-responder
  workdir=$(mktemp -d "/tmp/velmora-$name.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  # Names under the responder's zone, each asked once per pass through the list.
  for n in $(seq 1 5000); do echo "n$n.velmora.test A"; done >"$workdir/queries.txt"
}

need_built() {
  for program in "$@"; do
    [[ -x "$build/bin/$program" ]] || { echo "missing $build/bin/$program: build the default preset" >&2; exit 1; }
  done
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$workdir"
}

wait_until() {
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

median() { tr ' ' '\n' | grep -v '^$' | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
