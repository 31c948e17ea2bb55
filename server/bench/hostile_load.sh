#!/usr/bin/env bash
# The gateway under hostile load: what a health probe and a signed-in television see while a
# backend is frozen or a client misbehaves, each beside the same probes in a calm run. Runs the
# release halvo-server in front of the stand-in Emby (images of IMAGE_BYTES from memory) with a
# throwaway PostgreSQL and Redis, and prints for each part the probes of GET /healthz and of
# GET /v1/auth/session (a route served from the session copy in Redis): answers by status, p50,
# p99, max, and the gateway's largest thread count against its pool limit:
#   (a) PostgreSQL frozen (SIGSTOP of every PostgreSQL process) for FREEZE seconds under
#       SEARCHERS concurrent searches (wrk), beside the same searches with PostgreSQL running;
#   (b) one client holding UNREAD requests for a large image that it never reads, beside no load;
#   (c) Redis frozen under 16 workers: added with the cache work (see the marked place below);
#   (d) 64 requests at once with a 1 MiB Cookie header: the gateway's peak RSS above idle.
# Goals (issue "hostile load"): both p99s under 100 ms in (a) and (b), no more threads than the
# pool's limit, (d) under 200 MB. The gateway's pool admits 1,024 handlers (4 threads more for
# refusals and the health probes); a request beyond that is answered 503 at once.
# Settings: PARTS ("a b c d"), SERVER_CPUS (2,3), LOAD_CPUS (6,7), BACKEND_CPUS (4,5),
# SEARCHERS (1500), FREEZE (30), UNREAD (1100), IMAGE_BYTES (4194304), PROBE_SECONDS (FREEZE).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
searchers=${SEARCHERS:-1500}
freeze=${FREEZE:-30}
unread=${UNREAD:-1100}
image_bytes=${IMAGE_BYTES:-4194304}
probe_seconds=${PROBE_SECONDS:-$freeze}
parts=" ${PARTS:-a b c d} "
part() { [[ $parts == *" $1 "* ]]; }
ulimit -n "$(ulimit -Hn)"

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby hostile_load >/dev/null
tool="$build/server/bench/hostile_load"

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"

bench_fake_emby "$backend_cpus" --image-bytes "$image_bytes"
bench_gateway "$server_cpus" HALVO_ADMIN_TOKEN="bench admin token" HALVO_LOG_LEVEL=ERROR \
  HALVO_SESSION_CACHE_TTL=1h
gw="127.0.0.1:$gw_port"

token=$(curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"alice","password":"alice-password","deviceId":"bench-tv"}' | jq -r .token)
auth="Bearer $token"
curl -fs -H "Authorization: $auth" "http://$gw/v1/auth/session" >/dev/null
item=$(curl -fs -H "Authorization: $auth" "http://$gw/v1/search?q=the" |
  jq -r '.items[] | select(.ImageTags.Primary != null) | .Id' | head -n 1)
image="/v1/images/$item/primary"

threads() { awk '/^Threads:/ { print $2 }' "/proc/$gw_pid/status"; }
# The two probes side by side for SECONDS, on the load generators' cores.
probes() {
  local seconds=$1
  taskset -c "$load_cpus" "$tool" probe "$gw" --path /healthz --seconds "$seconds" --pid "$gw_pid" &
  local a=$!
  taskset -c "$load_cpus" "$tool" probe "$gw" --path /v1/auth/session --auth "$auth" \
    --seconds "$seconds" --pid "$gw_pid" &
  local b=$!
  wait "$a" "$b"
}
pg_pids() {
  local master
  master=$(head -n 1 "$tmp/pg/postmaster.pid")
  echo "$master" $(pgrep -P "$master" || true)
}

echo "gateway on cores $server_cpus, load on $load_cpus, PostgreSQL, Redis and the stand-in Emby on $backend_cpus"
echo "pool limit: 1024 handlers + 4 threads for refusals and probes; gateway threads at idle: $(threads)"

if part a; then
  cat >"$tmp/search.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/v1/search?q=t" .. (n % 5000))
end
LUA
  search() {
    taskset -c "$load_cpus" wrk -t 2 -c "$searchers" -d "$1" --timeout 60s --latency \
      -H "Authorization: $auth" -s "$tmp/search.lua" "http://$gw" >"$tmp/wrk.out" 2>&1 &
    wrk_pid=$!
  }
  search_summary() {
    awk '/Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF } /Socket errors/ { err = $0 }
         END { printf "searches: %s req/s, non-2xx %d %s\n", rps, bad + 0, err }' "$tmp/wrk.out"
  }
  echo
  echo "(a) $searchers concurrent searches, PostgreSQL running (calm):"
  search "$((probe_seconds + 5))s"
  sleep 3
  probes "$probe_seconds"
  wait "$wrk_pid" || true
  search_summary
  sleep 3
  echo "(a) $searchers concurrent searches, PostgreSQL frozen for ${freeze}s:"
  search "$((freeze + 10))s"
  sleep 3
  frozen=$(pg_pids)
  kill -STOP $frozen
  probes "$probe_seconds"
  kill -CONT $frozen
  wait "$wrk_pid" || true
  search_summary
  echo "gateway threads after: $(threads)"
  sleep 5
fi

if part b; then
  echo
  echo "(b) no load (calm):"
  probes "$probe_seconds"
  echo "(b) one client holding $unread requests for a $image_bytes-byte image, never reading:"
  taskset -c "$load_cpus" "$tool" unread "$gw" --path "$image" --auth "$auth" --count "$unread" \
    --seconds "$((probe_seconds + 10))" &
  unread_pid=$!
  sleep 5
  probes "$probe_seconds"
  wait "$unread_pid" || true
  echo "gateway threads after: $(threads)"
  sleep 5
fi

if part c; then
  echo
  # ---- (c) Redis frozen 20 s under 16 workers: throughput against the calm run (goal at least
  # ---- half) and p99 (goal under 1 s). Added by the cache work.
  echo "(c) Redis frozen under 16 workers: not measured here yet"
fi

if part d; then
  echo
  echo "(d) 64 requests at once with a 1 MiB Cookie header (GET /admin/api/hero/search, which reads the console cookie):"
  taskset -c "$load_cpus" "$tool" cookies "$gw" --path /admin/api/hero/search --pid "$gw_pid" \
    --count 64 --bytes 1048576
fi
