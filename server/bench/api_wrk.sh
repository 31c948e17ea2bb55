#!/usr/bin/env bash
# Measures an authenticated device request through the gateway's pipeline (request log line,
# session served from Redis, update gate) against nginx serving a small static file on the same
# machine: builds the release benchmark build, starts a throwaway PostgreSQL and Redis,
# api_server_bench and nginx on loopback, runs wrk against each and prints requests per second,
# p99 latency and the ratio. Settings: DURATION (10s), CONNECTIONS (64), THREADS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build api_server_bench

. scripts/lib/services.sh
tmp=$(mktemp -d /tmp/halvo-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx/nginx.pid" ] && kill "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  backends_stop "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

backends_start "$tmp"

wait_for() {
  for _ in $(seq 200); do
    curl -fs -o /dev/null "$@" && return 0
    sleep 0.05
  done
  echo "not answering: $*" >&2
  return 1
}

# wrk's summary as "requests/s p99".
measure() {
  wrk -t "${THREADS:-2}" -c "${CONNECTIONS:-64}" -d "${DURATION:-10s}" --latency "$@" |
    awk '/Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 } END { print rps, p99 }'
}

api_port=$(free_port)
"$build/server/bench/api_server_bench" "127.0.0.1:$api_port" \
  "$HALVO_TEST_DATABASE_URL" \
  "$HALVO_TEST_REDIS_URL" >/dev/null 2>"$tmp/api.log" &
pids+=($!)
auth="Authorization: Bearer bench-token"
wait_for -H "$auth" "http://127.0.0.1:$api_port/v1/bench"

mkdir -p "$tmp/nginx/www"
printf 'hello world' >"$tmp/nginx/www/index.txt"
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
  }
}
CONF
nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
wait_for "http://127.0.0.1:$nginx_port/index.txt"

read -r api_rps api_p99 < <(measure -H "$auth" "http://127.0.0.1:$api_port/v1/bench")
read -r ngx_rps ngx_p99 < <(measure "http://127.0.0.1:$nginx_port/index.txt")

echo "gateway, authenticated no-op (session from Redis): ${api_rps} requests/s, p99 ${api_p99}"
echo "nginx, 11-byte static file:                       ${ngx_rps} requests/s, p99 ${ngx_p99}"
awk -v a="$api_rps" -v n="$ngx_rps" 'BEGIN { printf "gateway / nginx requests per second: %.2f\n", a / n }'
