#!/usr/bin/env bash
# Measures an authenticated device request through the gateway's pipeline (request log line
# with the event ring and its history file as shipped, session served from Redis, update gate)
# against the best this machine does for a comparable exchange: redis-benchmark GET of a value
# the size of a session copy, and nginx serving a small static file. Each server under test
# runs pinned to the same two cores (SERVER_CPUS), the load generators on two others
# (LOAD_CPUS), the gateway's own PostgreSQL and Redis on two more (BACKEND_CPUS). Also measures
# the cold-token path: every request carries a token not seen before, so its session comes from
# PostgreSQL (then its copy is written to Redis and the row touched); GET /v1/auth/session as a
# television calls it (with X-Halvo-Capabilities) beside the same without the header, with the
# session row updates the first made; and how soon a second gateway drops a session copy
# another one deleted (invalidation_bench). The gateway keeps hot sessions in memory as it ships
# (HALVO_LOCAL_CACHE_MB, default 64; set 0 to read Redis on every request).
#
# Prints requests per second and p99 latency of each, and the ratios; and, counted with perf
# while the load runs, the system calls each server makes per request and the cores it uses.
# Absolute figures move with whatever else runs on the machine; compare the ratios of one run.
# Settings: DURATION (10s), CONNECTIONS (64), SERVER_CPUS (2,3), LOAD_CPUS (6,7),
# BACKEND_CPUS (4,5), COLD_TOKENS (tokens stored per load thread, 150000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
conns=${CONNECTIONS:-64}
duration=${DURATION:-10s}
cold_tokens=${COLD_TOKENS:-150000}

. scripts/lib/bench.sh
bench_build api_server_bench
cmake --build "$build" --target invalidation_bench >/dev/null

. scripts/lib/services.sh
bench_workspace

backends_start "$tmp"
bench_pin_backends "$backend_cpus"

bench_api_server
auth="Authorization: Bearer bench-token"

# Sessions for the cold path: "cold-<thread>-<n>", each used once.
psql -q "$HALVO_TEST_DATABASE_URL" -c "
  INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, server_id, device_id,
                        device_name, client_version, client_protocol)
  SELECT sha256(convert_to('cold-' || t || '-' || n, 'UTF8')), 'bench-user', 'bench-emby-token',
         'bench', 'bench-server', 'cold-' || t || '-' || n, 'Bench', '1.0.0', '1'
  FROM generate_series(0, 1) t, generate_series(1, $cold_tokens) n" >/dev/null
cat >"$tmp/cold.lua" <<'LUA'
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local n = 0
function request()
  n = n + 1
  return wrk.format("GET", "/v1/bench", {["Authorization"] = "Bearer cold-" .. tid .. "-" .. n})
end
LUA

# The reference Redis: its own server on the gateway's cores, a value the size of a session copy.
ref_port=$(free_port)
mkdir -p "$tmp/ref-redis"
taskset -c "$server_cpus" redis-server --bind 127.0.0.1 --port "$ref_port" --save '' \
  --appendonly no --dir "$tmp/ref-redis" --logfile "$tmp/ref-redis/redis.log" &
ref_pid=$!
pids+=("$ref_pid")
for _ in $(seq 100); do redis-cli -p "$ref_port" ping >/dev/null 2>&1 && break; sleep 0.05; done
redis-cli -p "$ref_port" set bench-session "$(head -c 240 /dev/zero | tr '\0' 's')" >/dev/null

mkdir -p "$tmp/nginx/www"
printf 'hello world' >"$tmp/nginx/www/index.txt"
bench_nginx "$server_cpus" "$tmp/nginx/www"
wait_for "http://127.0.0.1:$nginx_port/index.txt"

secs=${duration%s}
# The system calls and CPU time are counted over the middle of the run, once the handler
# threads have grown.
counted=$((secs > 4 ? secs - 4 : 1))
bench_perf_start "$api_pid" "$counted" 2
read -r api_rps api_p99 api_bad < <(wrk_summary -H "$auth" "http://127.0.0.1:$api_port/v1/bench")
read -r api_calls api_cpu < <(bench_perf_read "$api_pid")
# redis-benchmark: as many requests as the gateway answered in the same time, at least 200000.
requests=$(awk -v r="$api_rps" -v s="$secs" 'BEGIN { n = int(r * s); print (n < 200000 ? 200000 : n) }')
bench_perf_start "$ref_pid" "$secs"
read -r redis_rps redis_p99 < <(taskset -c "$load_cpus" redis-benchmark -p "$ref_port" \
  -c "$conns" -n "$requests" --threads 2 --csv GET bench-session |
  awk -F'","' 'NR == 2 { gsub(/"/, "", $2); gsub(/"/, "", $7); print $2, $7 "ms" }')
read -r redis_calls _ < <(bench_perf_read "$ref_pid")
ngx_pids=$(pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | paste -sd,)
bench_perf_start "$ngx_pids" "$counted" 2
read -r ngx_rps ngx_p99 ngx_bad < <(wrk_summary "http://127.0.0.1:$nginx_port/index.txt")
read -r ngx_calls _ < <(bench_perf_read "$ngx_pids")
updates() {
  psql -qtA "$HALVO_TEST_DATABASE_URL" -c "SELECT pg_stat_force_next_flush()" >/dev/null 2>&1 || true
  psql -qtA "$HALVO_TEST_DATABASE_URL" -c "SELECT n_tup_upd FROM pg_stat_user_tables WHERE relname = 'sessions'"
}
read -r plain_rps plain_p99 plain_bad < <(wrk_summary -H "$auth" "http://127.0.0.1:$api_port/v1/auth/session")
sleep 1
updates_before=$(updates)
read -r caps_rps caps_p99 caps_bad < <(wrk_summary -H "$auth" -H "X-Halvo-Version: 1.0.0" \
  -H "X-Halvo-Capabilities: hevc,av1,trickplay,subtitles" "http://127.0.0.1:$api_port/v1/auth/session")
sleep 1
caps_updates=$(( $(updates) - updates_before ))
# The cold tokens last: each of their requests touches its session row, and the statistics of
# those updates arrive late enough to be counted against the television run.
read -r cold_rps cold_p99 cold_bad < <(wrk_summary -s "$tmp/cold.lua" "http://127.0.0.1:$api_port/v1/bench")
invalidation=$(taskset -c "$load_cpus" "$build/server/bench/invalidation_bench" "$HALVO_TEST_REDIS_URL" 2000)

echo "(one run; server under test on cores $server_cpus, load on $load_cpus, $conns connections, $duration each)"
echo "gateway, authenticated route (session cached):     ${api_rps} requests/s, p99 ${api_p99} (non-2xx: ${api_bad})"
echo "redis-benchmark GET of a 240-byte value:           ${redis_rps} requests/s, p99 ${redis_p99}"
echo "nginx, 11-byte static file:                        ${ngx_rps} requests/s, p99 ${ngx_p99}"
echo "gateway, cold token (session from PostgreSQL):     ${cold_rps} requests/s, p99 ${cold_p99} (non-2xx: ${cold_bad})"
echo "gateway, /v1/auth/session:                         ${plain_rps} requests/s, p99 ${plain_p99} (non-2xx: ${plain_bad})"
echo "  the same as a television (X-Halvo-Capabilities): ${caps_rps} requests/s, p99 ${caps_p99} (non-2xx: ${caps_bad}); sessions rows updated: ${caps_updates}"
echo "$invalidation"
awk -v a="$api_rps" -v r="$redis_rps" -v n="$ngx_rps" -v cold="$cold_rps" -v p="$plain_rps" \
  -v t="$caps_rps" -v c="$counted" -v ac="$api_calls" -v acpu="$api_cpu" -v nc="$ngx_calls" \
  -v rc="$redis_calls" -v rn="$requests" 'BEGIN {
  printf "gateway / redis-benchmark GET: %.2f (goal: at least 1.0)\n", a / r
  printf "gateway / nginx:               %.2f\n", a / n
  printf "cold token / gateway:          %.2f\n", cold / a
  printf "television / plain session:    %.2f (goal: at least 0.95)\n", t / p
  printf "system calls per request: gateway %.2f, nginx %.2f, Redis %.2f\n",
    ac / (a * c), nc / (n * c), rc / rn
  printf "cores the gateway used under load: %.2f\n", acpu / c
}'
