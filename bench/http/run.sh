#!/bin/sh
# GET /api/deals/{id} and POST /api/deals: this server against the same
# endpoints in FastAPI on uvicorn, side by side on one data folder.
# Usage: bench/http/run.sh [seconds]   (loopback only)
set -eu
cd "$(dirname "$0")/../.."
DUR=${1:-10}
scripts/install-deps bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build build --target tolvane >/dev/null
DATA=$(mktemp -d)
trap 'kill $T_PID $F_PID 2>/dev/null || true; sleep 1; rm -rf "$DATA"' EXIT
PORT_T=18731; PORT_F=18732
PORT=$PORT_T build/tolvane --base-dir "$DATA" >/dev/null 2>&1 &
T_PID=$!
BENCH_BASE_DIR="$DATA" /usr/bin/python3 -m uvicorn --app-dir bench/http fastapi_app:app \
  --host 127.0.0.1 --port $PORT_F --log-level warning --no-access-log &
F_PID=$!
sleep 2
ID=$(curl -s -X POST -H 'content-type: application/json' \
  -d '{"property_name":"Bench Court","asking_price":1250000,"units":24,"notes":"a deal for the benchmark"}' \
  http://127.0.0.1:$PORT_T/api/deals | sed 's/.*"id":"\([0-9a-f]*\)".*/\1/')
for c in 16; do
  for name in tolvane fastapi; do
    port=$PORT_T; [ $name = fastapi ] && port=$PORT_F
    echo "== $name GET /api/deals/$ID, $c connections, ${DUR}s"
    wrk -t2 -c$c -d${DUR}s --latency http://127.0.0.1:$port/api/deals/$ID | grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors' || true
    echo "== $name POST /api/deals, $c connections, ${DUR}s"
    wrk -t2 -c$c -d${DUR}s --latency -s bench/http/post_deal.lua http://127.0.0.1:$port/api/deals | grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors' || true
  done
done
