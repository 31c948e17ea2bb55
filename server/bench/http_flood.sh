#!/usr/bin/env bash
# The HTTP engine under load and under attack, beside nginx on the same cores in the same run.
# Builds the release benchmark build, starts a throwaway PostgreSQL and Redis, api_server_bench
# (the gateway's request pipeline: GET /healthz, and GET /v1/bench behind the session layer with
# the session in Redis) and nginx serving the same /healthz bytes, then prints:
#   1. keep-alive GET /healthz at 64 connections: requests/s, gateway / nginx;
#   2. "Connection: close" GET /healthz at 64 connections: requests/s, gateway / nginx;
#   (steps 1 to 3 alternate gateway and nginx ROUNDS times and compare the median runs)
#   3. wrk at 1,000 and 5,000 connections: requests/s, p99 and time-outs of each;
#   4. the flood (http_flood): 10,000 idle + 1,000 slow-header + 1,000 stalled-body
#      connections held open while fresh clients time /healthz and the authenticated request,
#      with the gateway's RSS before, during and after; the same flood against nginx;
#   5. memory per request: 64 large requests of one shape at once (query keys, path segments,
#      header fields), the gateway's peak RSS above its start and a few seconds later;
#   6. RSS: idle, after LOAD_SECONDS of keep-alive load at 64 connections, and LOAD_SECONDS later.
# The servers run pinned to SERVER_CORES (default 2,3), the load generators to CLIENT_CORES
# (default 4,5); nginx runs one worker per server core. Figures move with whatever else the
# machine runs: compare the ratios of one run.
# Settings: STEPS (which steps to run, default "1 2 3 4 5 6"), DURATION (10s), ROUNDS (3),
# LOAD_SECONDS (60; 0 skips step 6), FLOOD_IDLE (10000), FLOOD_SLOW (1000), FLOOD_STALLED
# (1000), PROBES (200).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build api_server_bench
bench_build http_flood

. scripts/lib/services.sh
server_cores=${SERVER_CORES:-2,3}
client_cores=${CLIENT_CORES:-4,5}
ncores=$(awk -F, '{ print NF }' <<<"$server_cores")
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
load_seconds=${LOAD_SECONDS:-60}
ulimit -n "$(ulimit -Hn)"

bench_workspace

backends_start "$tmp"


rss() { awk '/^VmRSS:/ { print $2 " KiB" }' "/proc/$1/status"; }

api_port=$(free_port)
taskset -c "$server_cores" "$build/server/bench/api_server_bench" \
  "127.0.0.1:$api_port" "$HALVO_TEST_DATABASE_URL" "$HALVO_TEST_REDIS_URL" \
  >/dev/null 2>"$tmp/api.log" &
api_pid=$!
pids+=("$api_pid")
auth="Authorization: Bearer bench-token"
gw="http://127.0.0.1:$api_port"
wait_for -H "$auth" "$gw/v1/bench"
wait_for "$gw/healthz"

mkdir -p "$tmp/nginx/www"
curl -fs "$gw/healthz" >"$tmp/nginx/www/healthz"
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes $ncores;
worker_rlimit_nofile 20000;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log crit;
events { worker_connections 16000; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $tmp/nginx/www;
    location = /healthz { default_type application/json; }
  }
}
CONF
taskset -c "$server_cores" nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
ngx="http://127.0.0.1:$nginx_port"
wait_for "$ngx/healthz"

# wrk's summary as "requests/s p99 timeouts errors".
measure() {
  local conns=$1
  shift
  taskset -c "$client_cores" wrk -t 2 -c "$conns" -d "$duration" --latency "$@" 2>&1 |
    awk '/Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 }
         /Socket errors/ { gsub(",", ""); err = $4 + $6 + $8; to = $10 }
         /Non-2xx/ { err += $NF }
         END { printf "%s %s %d %d\n", rps, p99 == "" ? "-" : p99, to, err }'
}

# The run of median requests/s among the lines on standard input.
median_run() { sort -n -k1,1 | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }

# Gateway and nginx take turns, ROUNDS times each, and the median run of each is compared: the
# machine's other load moves between runs.
compare() {
  local title=$1 conns=$2
  shift 2
  local g="" n="" i
  for ((i = 0; i < rounds; i++)); do
    g+=$(measure "$conns" "$@" "$gw/healthz")$'\n'
    sleep 1
    n+=$(measure "$conns" "$@" "$ngx/healthz")$'\n'
    sleep 1
  done
  read -r g_rps g_p99 g_to g_err < <(printf '%s' "$g" | median_run)
  read -r n_rps n_p99 n_to n_err < <(printf '%s' "$n" | median_run)
  printf '%-34s gateway %9s req/s p99 %8s time-outs %5s errors %5s | nginx %9s req/s p99 %8s time-outs %5s errors %5s | ratio %s\n' \
    "$title" "$g_rps" "$g_p99" "$g_to" "$g_err" "$n_rps" "$n_p99" "$n_to" "$n_err" \
    "$(awk -v a="$g_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
}

echo "servers on cores $server_cores, load on cores $client_cores"
echo "gateway RSS at start: $(rss "$api_pid")"
steps=" ${STEPS:-1 2 3 4 5 6} "
step() { [[ $steps == *" $1 "* ]]; }
step 1 && compare "keep-alive /healthz, 64 conns" 64
step 2 && compare "Connection: close /healthz, 64" 64 -H "Connection: close"
step 3 && compare "keep-alive /healthz, 1000 conns" 1000
step 3 && compare "keep-alive /healthz, 5000 conns" 5000
echo "gateway RSS after the wrk runs: $(rss "$api_pid")"
sleep 2

flood() {
  taskset -c "$client_cores" "$build/server/bench/http_flood" "$@" \
    --idle "${FLOOD_IDLE:-10000}" --slow-header "${FLOOD_SLOW:-1000}" \
    --stalled-body "${FLOOD_STALLED:-1000}" --probes "${PROBES:-200}"
}
if step 4; then
  echo
  echo "flood against the gateway:"
  flood "127.0.0.1:$api_port" --auth-probe /v1/bench --auth "Bearer bench-token" --pid "$api_pid"
  echo
  echo "flood against nginx:"
  flood "127.0.0.1:$nginx_port"
fi

if step 5; then
  echo
  echo "memory per request (64 at once):"
  taskset -c "$client_cores" "$build/server/bench/http_flood" "127.0.0.1:$api_port" \
    --shapes 64 --pid "$api_pid" --settle 5
fi

if step 6 && [ "$load_seconds" -gt 0 ]; then
  echo
  idle_rss=$(rss "$api_pid")
  taskset -c "$client_cores" wrk -t 2 -c 64 -d "${load_seconds}s" -H "$auth" "$gw/v1/bench" >/dev/null
  loaded_rss=$(rss "$api_pid")
  sleep "$load_seconds"
  echo "gateway RSS: idle $idle_rss; after ${load_seconds}s of load at 64 connections $loaded_rss;" \
    "${load_seconds}s later $(rss "$api_pid")"
fi
