#!/usr/bin/env bash
# What unfinished large bodies make the gateway hold. Runs the release halvo-server in front of
# the stand-in Emby with a throwaway PostgreSQL and Redis, and for each COUNT in COUNTS sends,
# on COUNT connections at once (half with "Content-Length: 1048576", half chunked), part of a
# body and then nothing, holding them HOLD seconds, in three shapes:
#   megabyte   1,040,000 bytes of a sign-in's body (POST /v1/auth/login), no credential;
#   limit      8,000 bytes of it: just within what the sign-in reads, so each connection waits
#              for the rest (until the body time limit), holding what it sent;
#   analytics  130,000 bytes at a television's route that reads up to 128 KiB
#              (POST /v1/analytics/events, its session judged once the body is in): past the
#              memory bodies being gathered may hold together, the rest are refused 503.
# Meanwhile a member signs in (a new POST /v1/auth/login every 20 ms) and reads her home screen
# (GET /v1/home), each on a fresh connection, beside the same probes with no flood (calm).
# Prints, per shape and count, what became of the connections, the gateway's resident memory
# (before, its peak while held, when they closed, and AFTER seconds later) and the probes'
# answers, p50 and p99.
# Goal (issue "what one caller can hold"): 600 unfinished megabyte sign-in bodies grow the
# gateway's memory by at most 160 MB, and the member's sign-in is served.
# Settings: COUNTS ("600 2000 16000"), SHAPES ("megabyte limit analytics"), HOLD (20),
# PROBE_SECONDS (10), AFTER (15), SERVER_CPUS (2,3), LOAD_CPUS (6,7), BACKEND_CPUS (4,5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
counts=${COUNTS:-600 2000 16000}
shapes=${SHAPES:-megabyte limit analytics}
hold=${HOLD:-20}
probe_seconds=${PROBE_SECONDS:-10}
after=${AFTER:-15}
ulimit -n "$(ulimit -Hn)"

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby hostile_load body_flood >/dev/null
probe="$build/server/bench/hostile_load"
flood="$build/server/bench/body_flood"

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"
bench_fake_emby "$backend_cpus"
bench_gateway "$server_cpus" HALVO_LOG_LEVEL=ERROR HALVO_TRUSTED_PROXIES=none
gw="127.0.0.1:$gw_port"

token=$(curl -fs -X POST "http://$gw/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"alice","password":"alice-password","deviceId":"bench-home"}' | jq -r .token)
signin='{"username":"alice","password":"alice-password","deviceId":"bench-probe"}'

# The member's two probes side by side for SECONDS, on the load's cores.
probes() {
  local seconds=$1
  taskset -c "$load_cpus" "$probe" probe "$gw" --path /v1/auth/login --method POST \
    --body "$signin" --seconds "$seconds" | sed 's/^/  sign-in: /' &
  local a=$!
  taskset -c "$load_cpus" "$probe" probe "$gw" --path /v1/home --auth "Bearer $token" \
    --seconds "$seconds" | sed 's/^/  home:    /' &
  local b=$!
  wait "$a" "$b"
}

echo "gateway on cores $server_cpus (pid $gw_pid), load on $load_cpus, backends on $backend_cpus;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "calm:"
probes "$probe_seconds"
for shape in $shapes; do
  case $shape in
    megabyte) path=/v1/auth/login bytes=1040000 ;;
    limit) path=/v1/auth/login bytes=8000 ;;
    analytics) path=/v1/analytics/events bytes=130000 ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
  for count in $counts; do
    echo
    echo "($shape) $count connections:"
    taskset -c "$load_cpus" "$flood" "$gw" --path "$path" --count "$count" --bytes "$bytes" \
      --seconds "$hold" --after "$after" --pid "$gw_pid" | sed 's/^/  /' &
    flood_pid=$!
    sleep 3
    probes "$probe_seconds"
    wait "$flood_pid"
    echo "  load average $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
