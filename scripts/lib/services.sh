# Shared by scripts/test, scripts/run and the benchmarks: PostgreSQL 15 and Redis on loopback,
# owned by us. Source it, then:
#   pg_start DIR PORT / redis_start DIR PORT        throwaway: no password, PostgreSQL without
#                                                   fsync (tests and benchmarks)
#   pg_start DIR PORT PWFILE / redis_start DIR PORT PWFILE
#                                                   kept between runs: durable, and a password
#                                                   (the first line of PWFILE) for every
#                                                   connection over TCP
#   pg_stop DIR / redis_stop DIR                    return once the server has ended (asked
#                                                   to stop, then killed when it will not);
#                                                   only the server started for DIR: a pid
#                                                   file naming any other process stops nothing

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}

# python3 -c CODE ARGS..., where a Ctrl-C ends it without a traceback. Started with SIGINT
# ignored, Python installs no KeyboardInterrupt handler of its own (one that came while it
# started would print a traceback); CODE runs with the default restored, so a Ctrl-C still ends
# it at once. A reader that has gone (the shell ended by a signal) ends it quietly too.
quiet_python() {
  local code=$1
  shift
  (
    trap '' INT
    exec python3 -c "import signal
for s in (signal.SIGINT, signal.SIGPIPE): signal.signal(s, signal.SIG_DFL)
$code" "$@"
  )
}

# A loopback port that nothing holds now, for a server of ours to listen on. Taken at random
# outside the range the kernel gives connections their own ends from (ip_local_port_range): a
# port the kernel handed out (port 0) went to another program's connection, on a busy machine,
# between the pick and the server's bind. A program that picks its ports as we do may still
# take the same one first: the starts below tell that apart (status 3), and start_on_free_port
# tries another.
free_port() {
  quiet_python '
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
except (OSError, ValueError):
    low, high = 32768, 60999
ports = [p for p in range(10000, 65536) if not low <= p <= high]
random.shuffle(ports)
for port in ports[:200] + [0]:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
'
}

# Whether no TCP socket holds PORT: a listener (on loopback or on every address), or a
# connection that was given it as its own end, open or closing (TIME_WAIT): the default ports
# lie in the range connections are given theirs from, and a server cannot bind one held so
# either. Asked of the kernel's socket table: a Python interpreter started for it took seconds
# on a busy machine, and scripts/run asks before it says anything about the settings.
port_free() {
  [ -z "$(ss -Htan "sport = :$1" 2>/dev/null)" ]
}

# PORT when it is free, else any free port.
port_or_free() {
  if port_free "$1"; then echo "$1"; else free_port; fi
}

# A random password of 48 hexadecimal characters (nothing in it needs escaping in a URL).
random_secret() {
  od -An -v -tx1 -N24 /dev/urandom | tr -d ' \n'
  echo
}

# PostgreSQL refuses to run as root; when we are root it runs as the postgres user, from /
# (the current folder may be one it cannot enter). runuser prints the name of the signal its
# command died of ("Interrupt" at a Ctrl-C), so the command runs under a shell that ends with
# the status a shell gives such a death (130 for SIGINT) instead.
as_pg() {
  if [ "$EUID" -eq 0 ]; then
    (cd / && runuser -u postgres -- sh -c 'trap "exit 130" INT; "$@"' sh "$@")
  else
    "$@"
  fi
}

# Whether process PID is running: a zombie has ended, whatever its parent has not yet read.
running() {
  grep -q '^State:[[:space:]]*[^ZX[:space:]]' "/proc/$1/status" 2>/dev/null
}

# Waits up to SECONDS (of the clock, however busy the machine) for process PID to end; fails
# when it still runs then.
wait_ended() {
  local pid=$1 until=$((SECONDS + $2))
  while running "$pid"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# Whether paths A and B name the same folder (links resolved; neither need exist).
same_folder() {
  [ -n "$1" ] && [ "$(realpath -m -- "$1")" = "$(realpath -m -- "$2")" ]
}

# Whether process PID runs, is the program NAME, and is the one TEST (called with PID and DIR)
# finds started for DIR. A pid file outlives its server: the pid may have been given since to
# any process, another cluster's or another checkout's server among them, and the program's
# name alone does not tell those from ours.
ours() {
  local pid=$1 name=$2 test=$3 dir=$4
  running "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && "$test" "$pid" "$dir"
}

# The pid in the first line of DIR/FILE when ours (above) says that process is the server NAME
# started for DIR; nothing otherwise.
server_pid() {
  local dir=$1 file=$2 name=$3 test=$4 pid
  pid=$(head -n 1 "$dir/$file" 2>/dev/null | tr -d '[:space:]') || return 0
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if ours "$pid" "$name" "$test" "$dir"; then echo "$pid"; fi
}

# Whether postgres PID serves the cluster in DIR: the data directory its command line names
# (pg_ctl starts it with -D DIR). Its command line, unlike its current folder, can be read even
# when it runs as the postgres user and we, as root, may not trace it.
pg_serves() {
  same_folder "$(pg_data_of "$1")" "$2"
}
# The data folder that postgres PID was started with (-D), if any.
pg_data_of() {
  local args
  args=$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline") || return 0
  sed -n '/^-D$/{n;p;q}' <<<"$args"
}

# Whether redis-server PID is the one started for DIR: Redis rewrites its command line
# (its title shows only the address), but it runs in the folder given as --dir, and as us.
redis_serves() {
  same_folder "$(redis_dir_of "$1")" "$2"
}
# The folder redis-server PID runs in, if any: it may have been removed under it.
redis_dir_of() {
  local cwd
  cwd=$(readlink "/proc/$1/cwd" 2>/dev/null) || return 0
  echo "${cwd% (deleted)}"
}

# Fails with status 3 when another program held PORT, 1 otherwise; a failed start leaves no
# PostgreSQL running.
pg_start() {
  local dir=$1 port=$2 pwfile=${3:-}
  if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    if [ "$EUID" -eq 0 ]; then chown postgres:postgres "$dir"; fi
    chmod 700 "$dir"
    local auth=(--auth=trust) tmp=""
    if [ -n "$pwfile" ]; then
      # Connections through the socket in DIR (only its owner can reach it) need nothing; over
      # TCP, the password. initdb reads it from a file the cluster's owner can read.
      tmp=$(mktemp)
      head -n 1 "$pwfile" >"$tmp"
      if [ "$EUID" -eq 0 ]; then chown postgres "$tmp"; fi
      auth=(--auth-local=trust --auth-host=scram-sha-256 --pwfile="$tmp")
    fi
    as_pg "$PG_BIN/initdb" -D "$dir" -U halvo "${auth[@]}" --encoding=UTF8 --locale=C.UTF-8 \
      >"$dir.initdb.log" 2>&1 || { [ -z "$tmp" ] || rm -f "$tmp"; cat "$dir.initdb.log" >&2; return 1; }
    [ -z "$tmp" ] || rm -f "$tmp"
  fi
  local opts="-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=300"
  if [ -z "$pwfile" ]; then opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"; fi
  # The log goes on from one start to the next: only what this start writes is read.
  local from said
  from=$(($(stat -c %s "$dir/server.log" 2>/dev/null || echo 0) + 1))
  said=$(as_pg "$PG_BIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" -o "$opts" start 2>&1 \
    >/dev/null) && return 0
  # A start that did not finish in time may go on: ended here, so that a failed start leaves
  # nothing running.
  pg_stop "$dir"
  if tail -c +"$from" "$dir/server.log" 2>/dev/null |
    grep -q 'could not bind .*Address already in use'; then
    echo "postgresql: 127.0.0.1:$port was taken by another program before it could listen there" >&2
    return 3
  fi
  printf '%s\n' "$said" >&2
  tail -c +"$from" "$dir/server.log" >&2
  return 1
}

# A fast shutdown (sessions ended, a checkpoint written) is given 60 s, an immediate one 10 s
# more; a server that outlasts both is killed with its processes. It returns once the server
# has ended, so its folder can be removed or started again. The signals go to the postmaster
# in DIR's pid file only once it is seen to serve DIR, and it is checked again before each
# (pg_ctl stop would signal whatever process the file names).
pg_stop() {
  local dir=$1 pid
  pid=$(server_pid "$dir" postmaster.pid postgres pg_serves)
  [ -n "$pid" ] || pid=$(postgres_in "$dir" | head -n 1)
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null || true
  wait_ended "$pid" 60 && return 0
  ours "$pid" postgres pg_serves "$dir" || return 0
  kill -QUIT "$pid" 2>/dev/null || true
  wait_ended "$pid" 10 && return 0
  ours "$pid" postgres pg_serves "$dir" || return 0
  # Killed with its own processes: the ones it started (each leads a process group of its own,
  # so no group signal reaches them), listed while it is stopped and can start no more. Once it
  # has gone they would belong to init, and a frozen one would stay frozen.
  kill -STOP "$pid" 2>/dev/null || true
  local procs=("$pid")
  mapfile -t -O 1 procs < <(pgrep -P "$pid" -x postgres)
  kill -KILL "${procs[@]}" 2>/dev/null || true
  for pid in "${procs[@]}"; do wait_ended "$pid" 10 || true; done
}

# Fails with status 3 when another program held PORT, 1 otherwise; a failed start leaves no
# Redis running.
redis_start() {
  local dir=$1 port=$2 pwfile=${3:-} password="" from until
  mkdir -p "$dir"
  [ -z "$pwfile" ] || password=$(head -n 1 "$pwfile")
  from=$(($(stat -c %s "$dir/redis.log" 2>/dev/null || echo 0) + 1))
  # The password goes in on standard input: a command line is visible to every local user.
  if ! printf 'requirepass "%s"\n' "$password" |
    redis-server - --bind 127.0.0.1 --port "$port" --unixsocket "$dir/redis.sock" \
      --unixsocketperm 700 --dir "$dir" --save '' --appendonly no --daemonize yes \
      --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" >/dev/null; then
    echo "redis: redis-server would not start in $dir" >&2
    return 1
  fi
  # Asked through its socket, which is in DIR: on the port, whatever server took it would
  # answer. Redis ends when it cannot listen on the port, so an answer means it holds it.
  until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ]; do
    [ "$(REDISCLI_AUTH=$password redis-cli -s "$dir/redis.sock" ping 2>/dev/null)" = PONG ] &&
      return 0
    [ -n "$(redis_running_in "$dir")" ] || break
    sleep 0.1
  done
  redis_stop "$dir"
  if tail -c +"$from" "$dir/redis.log" 2>/dev/null | grep -q 'Address already in use'; then
    echo "redis: 127.0.0.1:$port was taken by another program before it could listen there" >&2
    return 3
  fi
  tail -c +"$from" "$dir/redis.log" >&2
  return 1
}

# The postmasters serving DIR, pid file or none: one still starting has written none yet.
postgres_in() {
  local pid
  for pid in $(pgrep -x postgres); do
    if ours "$pid" postgres pg_serves "$1"; then echo "$pid"; fi
  done
}

# The redis-server processes running in DIR (their current folder), pid files or none: one
# still starting has written none yet.
redis_running_in() {
  local pid
  for pid in $(pgrep -x redis-server); do
    if ours "$pid" redis-server redis_serves "$1"; then echo "$pid"; fi
  done
}

# Redis is asked to stop and given 10 s to write its last lines and go, then killed. It returns
# once Redis has ended, so its folder can be removed. Only the Redis running in DIR is signalled.
redis_stop() {
  local dir=$1 pid pids
  pids=$(server_pid "$dir" redis.pid redis-server redis_serves)
  [ -n "$pids" ] || pids=$(redis_running_in "$dir")
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_ended "$pid" 10 && ours "$pid" redis-server redis_serves "$dir"; then
      kill -KILL "$pid" 2>/dev/null || true
      wait_ended "$pid" 10 || true
    fi
  done
  rm -f "$dir/redis.pid"
}

# START DIR PORT (pg_start or redis_start, throwaway) on a port of free_port's, set in
# $started_port; a port another program took before the server could listen on it is given up
# for another, five times at most.
start_on_free_port() {
  local start=$1 dir=$2 status
  for _ in 1 2 3 4 5; do
    started_port=$(free_port)
    status=0
    "$start" "$dir" "$started_port" || status=$?
    [ "$status" -eq 3 ] || return "$status"
  done
  return 3
}

# A throwaway PostgreSQL and Redis under DIR on free loopback ports, for the tests and the
# benchmarks; exports the URLs the test fixtures read. Stop both with backends_stop DIR. When
# either cannot be started, neither is left running.
backends_start() {
  local dir=$1 pg_port
  start_on_free_port pg_start "$dir/pg" || return 1
  pg_port=$started_port
  if ! start_on_free_port redis_start "$dir/redis"; then
    pg_stop "$dir/pg"
    return 1
  fi
  export HALVO_TEST_DATABASE_URL="postgres://halvo@127.0.0.1:$pg_port/postgres?sslmode=disable"
  export HALVO_TEST_REDIS_URL="redis://127.0.0.1:$started_port/0"
  export HALVO_TEST_REDIS_SOCKET="$dir/redis/redis.sock"
}

backends_stop() {
  pg_stop "$1/pg"
  redis_stop "$1/redis"
}

# Every PostgreSQL and Redis running in a folder under DIR, at any depth and whoever started
# it, stopped as pg_stop and redis_stop do: for a clean-up that must leave none running once DIR
# goes (a test may have started servers of its own there).
backends_stop_under() {
  local under pid data
  under=$(realpath -m -- "$1")
  for pid in $(pgrep -x postgres); do
    data=$(pg_data_of "$pid")
    [ -n "$data" ] || continue
    data=$(realpath -m -- "$data")
    case $data in "$under"/*) pg_stop "$data" ;; esac
  done
  for pid in $(pgrep -x redis-server); do
    data=$(redis_dir_of "$pid")
    case $data in "$under"/*) redis_stop "$data" ;; esac
  done
}

# Stops every server under DIR (backends_stop_under) and removes DIR. A server whose start a
# signal cut short goes on starting, and may not be seen at the first look: it is stopped in
# turn, and the removal tried again.
backends_remove() {
  local dir=$1
  for _ in 1 2 3 4 5; do
    backends_stop_under "$dir"
    rm -rf "$dir" 2>/dev/null || true
    [ -e "$dir" ] || break
    sleep 1
  done
  backends_stop_under "$dir"
  [ ! -e "$dir" ] || rm -rf "$dir"
}
