#!/bin/sh
# Underwriting engine benchmark, run by hand from the repository root:
#   bench/underwrite/run.sh [requests]
# Builds Release with TOLVANE_BENCH=ON in build-bench (or $TOLVANE_BENCH_BUILD),
# writes a 5,000-unit deal, runs the Google Benchmark of the engine, then
# times GET .../underwriting against the server over loopback (one
# keep-alive connection, so the figures are the server's time plus a
# loopback round trip).
set -eu
requests=${1:-200}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOLVANE_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON >/dev/null
cmake --build "$build" --target bench_underwrite tolvane
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$root/bench/underwrite/make_deal.py" "$work/data"
echo "== engine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%d))"
"$build/bench/bench_underwrite" "$work/data/sessions/bench-5000" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORT=$port "$build/tolvane" --base-dir "$work/data" >/dev/null 2>&1 &
server=$!
echo "== GET /api/deals/bench-5000/underwriting, $requests requests"
/usr/bin/python3 - "$port" "$requests" <<'PY'
import http.client, statistics, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
for _ in range(100):
    try:
        http.client.HTTPConnection("127.0.0.1", port, timeout=2).connect()
        break
    except OSError:
        time.sleep(0.05)
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
def get():
    t = time.perf_counter()
    conn.request("GET", "/api/deals/bench-5000/underwriting")
    r = conn.getresponse()
    body = r.read()
    assert r.status == 200, body[:200]
    return time.perf_counter() - t, len(body)
for _ in range(10):
    get()
times = sorted(get()[0] * 1000 for _ in range(n))
size = get()[1]
print("min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms; answer %d bytes" %
      (times[0], statistics.median(times), times[int(0.9 * len(times))], times[-1], size))
PY
