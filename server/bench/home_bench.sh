#!/usr/bin/env bash
# The home page's three figures in one run:
#   1. a cached page of about 500 KB through the gateway (session and page from Redis) against
#      nginx serving the same bytes as a file, each pinned to the same two cores (SERVER_CPUS),
#      wrk on two others (LOAD_CPUS); goal: at least nginx's rate;
#   2. a miss with every Emby list answering after 50 ms (goal: p50 at most 55 ms, no thread
#      started per page);
#   3. a miss's CPU time per page with instant answers.
# Settings: DURATION (10s), CONNECTIONS (32), SERVER_CPUS (2,3), LOAD_CPUS (6,7).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
conns=${CONNECTIONS:-32}
duration=${DURATION:-10s}

. scripts/lib/bench.sh
bench_build home_server_bench
cmake --build "$build" --target home_bench >/dev/null

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"

# A page of about 500 KB: 480 item objects in 12 rows of 40, as the gateway writes them.
mkdir -p "$tmp/nginx/www"
python3 - "$tmp/nginx/www/home.json" <<'PY'
import json, sys
item = lambda i: {"Id": "item-%d" % i, "Name": "Title number %d" % i, "Type": "Movie",
                  "Overview": "An overview of some length for the title. " * 20,
                  "Genres": ["Drama", "Comedy"], "CommunityRating": 7.1, "ProductionYear": 2020,
                  "ImageTags": {"Primary": "abcdef0123456789"}, "UserData": {"Played": False}}
rows = [{"id": "row-%d" % r, "title": "Row %d" % r, "kind": "recommended",
         "items": [item(r * 40 + i) for i in range(40)]} for r in range(12)]
page = {"rows": rows, "continueWatching": [], "nextUp": [], "favorites": [], "latestMovies": [],
        "partial": False}
open(sys.argv[1], "w").write(json.dumps(page, separators=(",", ":")))
PY
page_bytes=$(stat -c %s "$tmp/nginx/www/home.json")

port=$(free_port)
taskset -c "$server_cpus" "$build/server/bench/home_server_bench" "127.0.0.1:$port" \
  "$HALVO_TEST_DATABASE_URL" "$HALVO_TEST_REDIS_URL" >/dev/null 2>"$tmp/home.log" &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$tmp/home.log" && break; sleep 0.05; done
redis-cli -u "$HALVO_TEST_REDIS_URL" -x set "u:bench-user:home:v4:24:sfalse:rfalse:htrue:dbench-device" \
  <"$tmp/nginx/www/home.json" >/dev/null
headers=(-H "Authorization: Bearer bench-token" -H "X-Halvo-Version: 0.2.30")
wait_for "${headers[@]}" "http://127.0.0.1:$port/v1/home"
[ "$(curl -s "${headers[@]}" "http://127.0.0.1:$port/v1/home" | cmp - "$tmp/nginx/www/home.json" && echo same)" = same ]

bench_nginx "$server_cpus" "$tmp/nginx/www"
wait_for "http://127.0.0.1:$nginx_port/home.json"

read -r home_rps home_p99 home_bad < <(wrk_summary "${headers[@]}" "http://127.0.0.1:$port/v1/home")
read -r ngx_rps ngx_p99 ngx_bad < <(wrk_summary "http://127.0.0.1:$nginx_port/home.json")

echo "(one run; servers on cores $server_cpus, load on $load_cpus, $conns connections, $duration each; page $page_bytes bytes)"
echo "gateway, cached home page:  ${home_rps} requests/s, p99 ${home_p99} (non-2xx: ${home_bad})"
echo "nginx, the same bytes:      ${ngx_rps} requests/s, p99 ${ngx_p99} (non-2xx: ${ngx_bad})"
awk -v a="$home_rps" -v b="$ngx_rps" 'BEGIN { printf "ratio gateway/nginx: %.2f (goal: at least 1.0)\n", a / b }'

echo "misses (stand-in Emby in this process):"
"$build/server/bench/home_bench" --benchmark_counters_tabular=true 2>&1 | grep -E 'BM_|Benchmark|---'
