#!/usr/bin/env bash
# Measures the HTTP server engine with a trivial handler: builds the release benchmark build,
# starts http_server_bench on loopback and runs wrk against it, printing requests per second
# and latency. Settings: DURATION (10s), CONNECTIONS (64), THREADS (2), PORT (a free one).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build http_server_bench

. scripts/lib/services.sh
port=${PORT:-$(free_port)}
"$build/server/bench/http_server_bench" "127.0.0.1:$port" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/" >/dev/null && break
  sleep 0.05
done

out=$(wrk -t "${THREADS:-2}" -c "${CONNECTIONS:-64}" -d "${DURATION:-10s}" --latency \
  "http://127.0.0.1:$port/")
echo "$out"
echo
echo "$out" | awk '
  /Requests\/sec/ { rps = $2 }
  /^    Latency/  { avg = $2; p_max = $4 }
  /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
  END { printf "requests/s %s  latency avg %s p50 %s p90 %s p99 %s max %s\n", rps, avg, p50, p90, p99, p_max }'
