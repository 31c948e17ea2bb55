#!/usr/bin/env bash
# Redis frozen under load: 16 televisions (16 connections, each request with one of 16 signed-in
# tokens) call GET /v1/auth/session through the gateway's pipeline (api_server_bench: request
# log line, session layer, update gate) for 20 s with every backend answering, then for 20 s
# with Redis stopped (SIGSTOP) the whole time. Prints the throughput and p99 of both and their
# ratio. Goals: the frozen run keeps at least half the calm run's throughput, with a p99 under
# 1 s. Part (c) of hostile_load; runs on its own too.
# Settings: DURATION (20s), CONNECTIONS (16), SERVER_CPUS (2,3), LOAD_CPUS (6,7),
# BACKEND_CPUS (4,5), HALVO_LOCAL_CACHE_MB (as the gateway ships: 64).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
conns=${CONNECTIONS:-16}
duration=${DURATION:-20s}

. scripts/lib/bench.sh
bench_build api_server_bench

. scripts/lib/services.sh
bench_workspace

backends_start "$tmp"
bench_pin_backends "$backend_cpus"

bench_api_server

# The 16 televisions: "tv-1" to "tv-16", one user each.
psql -q "$HALVO_TEST_DATABASE_URL" -c "
  INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, server_id, device_id,
                        device_name, client_version, client_protocol)
  SELECT sha256(convert_to('tv-' || n, 'UTF8')), 'user-' || n, 'emby-token', 'viewer ' || n,
         'bench-server', 'tv-' || n, 'Set ' || n, '1.0.0', '1'
  FROM generate_series(1, 16) n" >/dev/null
cat >"$tmp/tv.lua" <<'LUA'
local n = 0
function request()
  n = n + 1
  return wrk.format("GET", "/v1/auth/session", {["Authorization"] = "Bearer tv-" .. (n % 16 + 1)})
end
LUA
url="http://127.0.0.1:$api_port/v1/auth/session"
# Every television signed in and its session copy written before the calm run.
for n in $(seq 1 16); do curl -fs -o /dev/null -H "Authorization: Bearer tv-$n" "$url"; done

read -r calm_rps calm_p99 calm_bad < <(wrk_summary -s "$tmp/tv.lua" "$url")

redis_pid=$(cat "$tmp/redis/redis.pid")
kill -STOP "$redis_pid"
read -r frozen_rps frozen_p99 frozen_bad < <(wrk_summary -s "$tmp/tv.lua" "$url") || true
kill -CONT "$redis_pid"

echo "(one run; gateway on cores $server_cpus, load on $load_cpus, $conns televisions, $duration each)"
echo "calm:          ${calm_rps} requests/s, p99 ${calm_p99} (non-2xx: ${calm_bad})"
echo "Redis frozen:  ${frozen_rps} requests/s, p99 ${frozen_p99} (non-2xx: ${frozen_bad})"
awk -v f="$frozen_rps" -v c="$calm_rps" \
  'BEGIN { printf "frozen / calm: %.2f (goal: at least 0.50; p99 goal: under 1 s)\n", f / c }'
