#!/usr/bin/env bash
# What a call at Radarr's door with the right token costs the gateway: POST /hooks/radarr with
# Radarr's token and a 2 KB test event, over keep-alive connections (wrk), against the release
# halvo-server in front of the stand-in Emby and throwaway backends. The token is judged on the
# request's header and the body gathered by the engine, so this is the door's whole path: the
# judge, the body, the handler. With BASE_SERVER (the halvo-server binary of another build) the
# two run in turn on the same cores, PAIRS times, so that whatever else the machine does falls
# on both alike.
#
# Prints for each run the rate, the gateway's CPU time per request (its user and system time
# over the run, /proc) and its system calls per request (perf, over the run's middle), and with
# BASE_SERVER each pair's ratio of CPU per request (this build / the other) and their median.
# Four connections: a build compared with BASE_SERVER may count a right token against its
# address's ten while it is judged, and would refuse some of more than ten at once.
# Settings: DURATION (10, seconds), CONNECTIONS (4), PAIRS (8), BASE_SERVER, SERVER_CPUS (2,3),
# LOAD_CPUS (6,7), BACKEND_CPUS (4,5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
conns=${CONNECTIONS:-4}
seconds=${DURATION:-10}
pairs=${PAIRS:-8}
base=${BASE_SERVER:-}
[ -z "$base" ] && pairs=1

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby >/dev/null
ours="$build/server/cmd/halvo-server/halvo-server"
if [ -n "$base" ]; then base=$(realpath "$base"); fi

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"
bench_fake_emby "$backend_cpus"

body="{\"eventType\":\"Test\",\"note\":\"$(head -c 1990 /dev/zero | tr '\0' 'x')\"}"
cat >"$tmp/door.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Halvo-Token"] = "bench webhook token"
LUA

hz=$(getconf CLK_TCK)

# One run of the binary BIN: prints "requests/s cpu-µs-per-request syscalls-per-request".
run() {
  gateway_binary=$1 bench_gateway "$server_cpus" HALVO_LOG_LEVEL=ERROR \
    HALVO_TRUSTED_PROXIES=none HALVO_RADARR_WEBHOOK_TOKEN="bench webhook token"
  local gw="127.0.0.1:$gw_port" code
  code=$(curl -s -o "$tmp/answer" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H 'X-Halvo-Token: bench webhook token' -d "$body" "http://$gw/hooks/radarr")
  [ "$code" = 200 ] || { echo "the door answered $code $(cat "$tmp/answer")" >&2; exit 1; }
  # A second of warm-up: the pool grows to what the load needs before anything is counted.
  taskset -c "$load_cpus" wrk -t 2 -c "$conns" -d 1s -s "$tmp/door.lua" "http://$gw/hooks/radarr" >/dev/null
  bench_perf_start "$gw_pid" "$((seconds - 2))" 1
  local before after
  before=$(bench_cpu_ticks "$gw_pid")
  taskset -c "$load_cpus" wrk -t 2 -c "$conns" -d "${seconds}s" -s "$tmp/door.lua" "http://$gw/hooks/radarr" \
    >"$tmp/wrk.out"
  after=$(bench_cpu_ticks "$gw_pid")
  read -r calls cpu < <(bench_perf_read "$gw_pid")
  kill "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$hz" -v calls="$calls" -v cpu="$cpu" -v s="$seconds" '
    /requests in/ { n = $1 } /Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF }
    END { if (bad + 0 > 0) print "non-2xx answers: " bad > "/dev/stderr";
          printf "%s %.2f %.2f\n", rps, t / hz * 1e6 / n, calls / (rps * (s - 2)) }' "$tmp/wrk.out"
}

echo "POST /hooks/radarr with the right token and a 2 KB body, $conns connections, ${seconds}s a run;"
echo "gateway on cores $server_cpus, wrk on $load_cpus, backends on $backend_cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for i in $(seq 1 "$pairs"); do
  read -r rps cpu calls < <(run "$ours")
  printf 'run %d  this build: %10s req/s  %7s µs CPU/request  %5s system calls/request\n' "$i" "$rps" "$cpu" "$calls"
  if [ -n "$base" ]; then
    read -r brps bcpu bcalls < <(run "$base")
    printf 'run %d  base build: %10s req/s  %7s µs CPU/request  %5s system calls/request\n' "$i" "$brps" "$bcpu" "$bcalls"
    ratios+=("$(awk -v a="$cpu" -v b="$bcpu" 'BEGIN { printf "%.3f", a / b }')")
  fi
done
if [ -n "$base" ]; then
  bench_pair_median "CPU per request" "${ratios[@]}"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
