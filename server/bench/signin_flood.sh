#!/usr/bin/env bash
# What a judged wrong sign-in costs the gateway: a flood of wrong passwords from many addresses
# (hostile_load flood: CONNECTIONS clients at full speed, each connection from a loopback address
# of its own, each attempt for another user name, so that the stand-in Emby judges every one and
# each is recorded and announced), against the release halvo-server in front of the stand-in Emby
# and throwaway backends. With BASE_SERVER (the halvo-server binary of another build) the two run
# in turn on the same cores, PAIRS times, each a fresh gateway on emptied sign-in records and
# events, so that whatever else the machine does falls on both alike.
#
# Each run warms the gateway up with WARMUP attempts (its pool grows to what the flood needs),
# then measures TOTAL more from addresses of their own: together fewer than the 65,536 names a
# sign-in door's tables hold, so that every attempt is judged and none is a refusal of a full
# table. Prints for each run the judged answers (401) per second, the gateway's CPU time per
# judged answer (its user and system time from the measured flood's start until its records
# stop coming, /proc) and its system calls per judged answer (perf, over the same), and with
# BASE_SERVER each pair's ratio of CPU per judged answer (this build / the other) and their
# median. With PROFILE=DIR each run's CPU samples (perf record -e cpu-clock -g, over the same)
# are kept in DIR as <run>-this.data and <run>-base.data, for perf report or perf diff.
# Settings: TOTAL (50000), WARMUP (10000), CONNECTIONS (256), PAIRS (4), BASE_SERVER, PROFILE,
# SERVER_CPUS (2,3), LOAD_CPUS (6,7), BACKEND_CPUS (4,5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-6,7}
backend_cpus=${BACKEND_CPUS:-4,5}
conns=${CONNECTIONS:-256}
total=${TOTAL:-50000}
warmup=${WARMUP:-10000}
pairs=${PAIRS:-4}
base=${BASE_SERVER:-}
profile=${PROFILE:-}
[ -z "$base" ] && pairs=1
ulimit -n "$(ulimit -Hn)"

. scripts/lib/bench.sh
bench_build halvo-server
cmake --build "$build" --target halvo-fake-emby hostile_load >/dev/null
ours="$build/server/cmd/halvo-server/halvo-server"
tool="$build/server/bench/hostile_load"
if [ -n "$base" ]; then base=$(realpath "$base"); fi
if [ -n "$profile" ]; then mkdir -p "$profile" && profile=$(realpath "$profile"); fi

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
bench_pin_backends "$backend_cpus"
bench_fake_emby "$backend_cpus"

sql() { psql -qtA "$HALVO_TEST_DATABASE_URL" -c "$1"; }
hz=$(getconf CLK_TCK)

# One run of the binary BIN, named NAME for its profile: prints "judged/s cpu-µs-per-judged
# syscalls-per-judged refused".
run() {
  local bin=$1 name=$2
  # The gateway's first start makes the schema: empty what the runs write, not the tables.
  if [ "$(sql "SELECT to_regclass('login_events') IS NOT NULL")" = t ]; then
    sql "TRUNCATE login_events, admin_events" >/dev/null
  fi
  gateway_binary=$bin bench_gateway "$server_cpus" HALVO_LOG_LEVEL=ERROR HALVO_TRUSTED_PROXIES=none
  local gw="127.0.0.1:$gw_port"
  flood() { taskset -c "$load_cpus" "$tool" flood "$gw" --count "$conns" --seconds 600 "$@"; }
  flood --total "$warmup" >/dev/null
  # perf attaches to the threads there are: the warm-up grew the pool.
  perf stat -x, -e raw_syscalls:sys_enter -p "$gw_pid" -o "$tmp/perf.stat" &
  local stat_pid=$! record_pid=""
  if [ -n "$profile" ]; then
    perf record -q -e cpu-clock -g -p "$gw_pid" -o "$profile/$name.data" >/dev/null 2>&1 &
    record_pid=$!
  fi
  sleep 0.5
  local before after start end first
  first=$(sql "SELECT count(*) FROM login_events")
  before=$(bench_cpu_ticks "$gw_pid")
  start=$(date +%s.%N)
  flood --total "$total" --skip 1000000 >"$tmp/flood.out"
  end=$(date +%s.%N)
  # What was judged is recorded beside the answers: its CPU counts until the rows stop coming.
  local last=-1 now
  for _ in $(seq 120); do
    now=$(sql "SELECT count(*) FROM login_events")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.5
  done
  after=$(bench_cpu_ticks "$gw_pid")
  kill -INT "$stat_pid" $record_pid
  wait "$stat_pid" $record_pid 2>/dev/null || true
  kill "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
  local judged refused calls
  answers() { sed -n 's/.*\[\(.*\)\].*judged.*/\1/p' "$tmp/flood.out" | tr ' ' '\n' | awk -F: -v s="$1" '$1 == s { print $2 }'; }
  judged=$(answers 401)
  refused=$(answers 429)
  calls=$(awk -F, '$3 ~ /raw_syscalls/ { print $1 }' "$tmp/perf.stat")
  [ "$((now - first))" = "${judged:-0}" ] || echo "$name: $((now - first)) records of ${judged:-0} judged" >&2
  awk -v t=$((after - before)) -v hz="$hz" -v calls="$calls" -v n="${judged:-0}" -v start="$start" -v end="$end" -v r="${refused:-0}" '
    BEGIN { took = end - start
            if (n == 0) { print "no judged answers" > "/dev/stderr"; exit 1 }
            printf "%.0f %.2f %.2f %d\n", n / took, t / hz * 1e6 / n, calls / n, r }'
}

echo "wrong passwords from many addresses, $conns connections, $warmup then $total attempts a run, each a fresh gateway;"
echo "gateway on cores $server_cpus, the flood on $load_cpus, backends on $backend_cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for i in $(seq 1 "$pairs"); do
  read -r rate cpu calls refused < <(run "$ours" "$i-this")
  printf 'run %d  this build: %8s judged/s  %7s µs CPU/judged  %6s system calls/judged  %s refused\n' "$i" "$rate" "$cpu" "$calls" "$refused"
  if [ -n "$base" ]; then
    read -r brate bcpu bcalls brefused < <(run "$base" "$i-base")
    printf 'run %d  base build: %8s judged/s  %7s µs CPU/judged  %6s system calls/judged  %s refused\n' "$i" "$brate" "$bcpu" "$bcalls" "$brefused"
    ratios+=("$(awk -v a="$cpu" -v b="$bcpu" 'BEGIN { printf "%.3f", a / b }')")
  fi
done
if [ -n "$base" ]; then
  bench_pair_median "CPU per judged answer" "${ratios[@]}"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
