# Shared by the benchmark scripts under server/bench: source it from the repository root and
# call bench_build TARGET; it sets $build to the release benchmark build directory.
bench_build() {
  scripts/deps
  build=${HALVO_BENCH_BUILD_DIR:-build/bench}
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BENCH=ON -DHALVO_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" --target "$1" >/dev/null
}

# A scratch directory in $tmp (readable by the postgres user) and $pids for the processes a
# script starts; on exit every one of them, nginx and the backends are stopped and $tmp goes.
# Needs scripts/lib/services.sh sourced before the script ends.
bench_workspace() {
  tmp=$(mktemp -d /tmp/halvo-bench.XXXXXX)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx/nginx.pid" ] && kill "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  backends_stop "$tmp"
  rm -rf "$tmp"
}

# Polls a URL with curl (extra curl arguments first) until it answers 2xx; fails after 10 s.
wait_for() {
  for _ in $(seq 200); do
    curl -fs -o /dev/null "$@" && return 0
    sleep 0.05
  done
  echo "not answering: $*" >&2
  return 1
}

# nginx as the reference server: pinned to CPUS, serving the files under ROOT at
# 127.0.0.1:$nginx_port (set here), two workers, no access log. HTTP_LINES, when given, go into
# the http block as they stand (e.g. "sendfile on;"). bench_cleanup stops it.
bench_nginx() {
  local cpus=$1 root=$2 http_lines=${3:-}
  mkdir -p "$tmp/nginx"
  nginx_port=$(free_port)
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  $http_lines
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  taskset -c "$cpus" nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
}

# api_server_bench on $server_cpus at 127.0.0.1:$api_port (set here, with its process id in
# $api_pid), on the backends of backends_start, its log history under $tmp; returns once its
# bench session answers.
bench_api_server() {
  api_port=$(free_port)
  taskset -c "$server_cpus" "$build/server/bench/api_server_bench" "127.0.0.1:$api_port" \
    "$HALVO_TEST_DATABASE_URL" "$HALVO_TEST_REDIS_URL" "$tmp/logs/events.jsonl" \
    >/dev/null 2>"$tmp/api.log" &
  api_pid=$!
  pids+=("$api_pid")
  wait_for -H "Authorization: Bearer bench-token" "http://127.0.0.1:$api_port/v1/bench"
}

# PostgreSQL and Redis started by backends_start, moved onto CPUS (PostgreSQL's connection
# processes inherit the postmaster's).
bench_pin_backends() {
  taskset -a -cp "$1" "$(cat "$tmp/redis/redis.pid")" >/dev/null
  taskset -cp "$1" "$(head -n 1 "$tmp/pg/postmaster.pid")" >/dev/null
}

# wrk on $load_cpus with $conns connections for $duration (the script sets all three), the rest
# of the arguments its own; prints its summary as "requests/s p99 non-2xx".
wrk_summary() {
  taskset -c "$load_cpus" wrk -t 2 -c "$conns" -d "$duration" --latency "$@" |
    awk '/Requests\/sec/ { rps = $2 } /^ +99%/ { p99 = $2 }
         /Non-2xx/ { bad = $NF } END { print rps, p99, bad + 0 }'
}

# The stand-in Emby pinned to CPUS at 127.0.0.1:$emby_port (set here), with its own further
# arguments (e.g. --image-bytes N); bench_cleanup stops it.
bench_fake_emby() {
  local cpus=$1
  shift
  emby_port=$(free_port)
  taskset -c "$cpus" "$build/server/testing/cmd/halvo-fake-emby/halvo-fake-emby" \
    --addr "127.0.0.1:$emby_port" --quiet "$@" >"$tmp/emby.log" 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$emby_port/System/Info/Public"
}

# The release halvo-server pinned to CPUS, in front of the stand-in Emby (bench_fake_emby) and
# the backends, at 127.0.0.1:$gw_port ($gw_pid set here); settings as VAR=VALUE may follow and
# override the defaults. $gateway_binary, when set, is run instead (another build, to compare).
# Waits until it answers /healthz; bench_cleanup stops it.
bench_gateway() {
  local cpus=$1 binary=${gateway_binary:-$build/server/cmd/halvo-server/halvo-server}
  shift
  gw_port=$(free_port)
  env HALVO_LISTEN_ADDR="127.0.0.1:$gw_port" \
    HALVO_EMBY_URL="http://127.0.0.1:$emby_port" \
    HALVO_DATABASE_URL="$HALVO_TEST_DATABASE_URL" \
    HALVO_REDIS_URL="$HALVO_TEST_REDIS_URL" \
    HALVO_SECRETS_KEY="bench secrets key" \
    HALVO_LOG_HISTORY_PATH="$tmp/events.jsonl" \
    HALVO_EMBY_HEALTH_INTERVAL=0 \
    "$@" taskset -c "$cpus" "$binary" >"$tmp/gateway.log" 2>&1 &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for "http://127.0.0.1:$gw_port/healthz"
}

# Counts the system calls of the processes PIDS (comma-separated) for SECONDS, in the
# background, after a warm-up of WARMUP seconds (default 0), and their CPU time over the same
# window (linux-perf; perf attaches to the threads that exist when it starts, so let a thread
# pool grow first): start it beside the load, then bench_perf_read prints "system-calls
# cpu-seconds".
bench_perf_start() {
  local pids=$1 seconds=$2 warmup=${3:-0}
  (
    sleep "$warmup"
    cpu() { local t=0 p; for p in ${pids//,/ }; do t=$((t + $(bench_cpu_ticks "$p"))); done; echo "$t"; }
    before=$(cpu)
    perf stat -x, -e raw_syscalls:sys_enter -p "$pids" -o "$tmp/perf.$pids" -- sleep "$seconds" \
      >/dev/null 2>&1
    echo "cpu $(( $(cpu) - before ))" >>"$tmp/perf.$pids"
  ) &
  perf_pid=$!
}
bench_perf_read() {
  # Often called in a subshell ($(...), <(...)), where wait cannot wait for it.
  while kill -0 "$perf_pid" 2>/dev/null; do sleep 0.05; done
  awk -F, -v hz="$(getconf CLK_TCK)" '$3 ~ /raw_syscalls/ { calls = $1 } /^cpu / { split($0, c, " "); ticks = c[2] }
           END { printf "%d %.2f\n", calls, ticks / hz }' "$tmp/perf.$1"
}

# The CPU time (user and system) the process PID has used, in clock ticks (getconf CLK_TCK a
# second).
bench_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints "WHAT, this build / base, by pair: R1 R2 ...; median M" for the ratios given.
bench_pair_median() {
  local what=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v what="$what" -v all="$*" '{ r[NR] = $1 } END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%s, this build / base, by pair: %s; median %.3f\n", what, all, m }'
}
