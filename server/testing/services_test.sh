#!/usr/bin/env bash
# The starts and stops of scripts/lib/services.sh, which scripts/test, scripts/run and the
# benchmarks use: each stop returns once its server has ended, so the folder it ran in can be
# removed at once; a Redis that does not heed the request to stop is killed; a pid file naming a
# process that is not the server started in that folder (its server gone, the pid given to
# another since: any program, another folder's PostgreSQL or Redis) stops nothing. A port that
# another program took before the server could listen on it is said as such, leaves nothing
# running, and backends_start goes on with another. And a command run as the postgres user that
# dies of a Ctrl-C ends with status 130, without a line of runuser's.
# However this test ends (a failed check, a failed step, a signal, or SIGKILL from ctest's
# timeout) it leaves none of its servers running and says FAIL when it did not pass.
set -eEuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/lib/services.sh"

# When process PID started (clock ticks since boot): with its pid, it names that process alone.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  cut -d ' ' -f 20 <<<"$stat"
}

# Stops what this test started in DIR: the helper processes listed in DIR/helpers, every server
# in a folder under DIR; then DIR goes.
stop_everything() {
  local dir=$1 pid start
  if [ -f "$dir/helpers" ]; then
    while read -r pid start; do
      [ "$(started_at "$pid")" != "$start" ] || kill -KILL "$pid" 2>/dev/null || true
    done <"$dir/helpers"
  fi
  backends_remove "$dir"
}

# The watcher (see below): once the test's shell has gone, by whatever end, what it started is
# stopped. It outlives a SIGKILL of the shell, and ignores the signals that end the shell, whose
# own clean-up comes first.
if [ "${1:-}" = --watch ]; then
  set +e
  trap '' INT TERM HUP
  shell=$2 start=$3 scratch=$4
  while running "$shell" && [ "$(started_at "$shell")" = "$start" ]; do sleep 0.5; done
  [ ! -d "$scratch" ] || stop_everything "$scratch"
  exit 0
fi

# The test's own stderr, kept for what the clean-up says: a signal's trap runs inside whatever
# was under way, with its redirections (as_pg's initdb writes its own stderr to a log).
exec {test_stderr}>&2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A step that fails ends the test (set -e): where (the line, and the calls that led there) is
# said as it ends.
failed_step=""
note_failure() {
  local status=$1 i
  failed_step="${BASH_SOURCE[1]##*/}:${BASH_LINENO[0]}: $(sed -n "${BASH_LINENO[0]}{s/^ *//;p}" \
    "${BASH_SOURCE[1]}") (status $status)"
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    failed_step+=", in ${FUNCNAME[i]} called at ${BASH_SOURCE[i + 1]##*/}:${BASH_LINENO[i]}"
  done
}
trap 'note_failure $?' ERR
# A signal runs the clean-up itself: one that came as the test was ending on a failed step
# would otherwise end the clean-up under way. One that comes during the clean-up is noted. (The
# trap runs inside whatever function was under way: the names it uses are none of theirs.)
signalled=""
signal_status=""
on_signal() {
  [ -n "$signalled" ] || { signalled=$1 signal_status=$2; }
  finish "$2"
}
finishing=""
finish() {
  local status=$1
  [ -z "$finishing" ] || return 0
  finishing=1
  set +e
  trap - EXIT ERR
  [ -z "$scratch" ] || stop_everything "$scratch"
  if [ -n "$signalled" ]; then
    echo "FAIL: ended by $signalled before it finished" >&"$test_stderr"
  elif [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&"$test_stderr"
    status=1
  elif [ "$status" -ne 0 ]; then
    echo "FAIL: ${failed_step:-ended with status $status}" >&"$test_stderr"
  fi
  exit "${signal_status:-$status}"
}
scratch=""
trap 'finish $?' EXIT
trap 'on_signal SIGINT 130' INT
trap 'on_signal SIGTERM 143' TERM
trap 'on_signal SIGHUP 129' HUP
scratch=$(mktemp -d --tmpdir halvo-services-test.XXXXXX)
chmod 755 "$scratch"
# A SIGKILL runs no trap: the watcher does the clean-up then. ctest's timeout sends one to the
# test and to every process it finds the test started: the watcher is no child of the test's
# (its parent, a subshell, has gone at once). It holds none of the test's output, which ctest
# reads to its end.
("$BASH" "${BASH_SOURCE[0]}" --watch "$$" "$(started_at $$)" "$scratch" </dev/null >/dev/null 2>&1 \
  {test_stderr}>&- &)

# A process of the test's own, stopped with it: COMMAND... in the background, with none of the
# test's output; its pid in $helper.
start_helper() {
  "$@" </dev/null >/dev/null 2>&1 {test_stderr}>&- &
  helper=$!
  disown "$helper"
  echo "$helper $(started_at "$helper")" >>"$scratch/helpers"
}

# Started and stopped at once, many times over, the servers are gone when the stops return and
# nothing of theirs is left in the folder.
for round in 1 2 3; do
  backends_start "$scratch/$round"
  redis=$(cat "$scratch/$round/redis/redis.pid")
  pg=$(head -n 1 "$scratch/$round/pg/postmaster.pid")
  backends_stop "$scratch/$round"
  running "$redis" && fail "round $round: redis $redis still runs after redis_stop"
  running "$pg" && fail "round $round: postgres $pg still runs after pg_stop"
  rm -r "$scratch/$round" || fail "round $round: the folder could not be removed"
done

# A Redis that does not heed SIGTERM (stopped, so the signal waits) is killed.
start_on_free_port redis_start "$scratch/frozen"
frozen=$(cat "$scratch/frozen/redis.pid")
kill -STOP "$frozen"
redis_stop "$scratch/frozen"
running "$frozen" && fail "a frozen redis $frozen still runs after redis_stop"

# A pid file left behind, naming a process that is no Redis: that process is left alone.
start_helper sleep 600
stranger=$helper
mkdir -p "$scratch/stale"
echo "$stranger" >"$scratch/stale/redis.pid"
redis_stop "$scratch/stale"
running "$stranger" || fail "redis_stop ended process $stranger, which is no redis"
[ ! -e "$scratch/stale/redis.pid" ] || fail "redis_stop kept the stale pid file"

# Pid files left behind naming another folder's servers (the postmaster, one of its processes,
# its Redis) or a process that is neither: the stops signal none of them, nor their groups.
backends_start "$scratch/other"
other_pg=$(head -n 1 "$scratch/other/pg/postmaster.pid")
other_child=$(pgrep -P "$other_pg" -x postgres | head -n 1)
other_redis=$(cat "$scratch/other/redis/redis.pid")
for named in "$other_pg $other_redis" "$other_child $other_redis" "$stranger $stranger"; do
  read -r pg redis <<<"$named"
  mkdir -p "$scratch/left/pg" "$scratch/left/redis"
  printf '%s\n%s\n' "$pg" "$scratch/left/pg" >"$scratch/left/pg/postmaster.pid"
  echo "$redis" >"$scratch/left/redis/redis.pid"
  backends_stop "$scratch/left"
  for p in $named; do
    running "$p" || fail "backends_stop of $scratch/left ended process $p, which is not its own"
  done
done
backends_stop "$scratch/other"
running "$other_pg" && fail "postgres $other_pg still runs after the stop of its own folder"
running "$other_redis" && fail "redis $other_redis still runs after the stop of its own folder"

# A port another program took between the pick and the bind (here a listener holds it from the
# start): each start says so with status 3 and leaves nothing running; backends_start, handed
# that port first, starts on another.
start_helper python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
with open(sys.argv[1] + ".new", "w") as f: f.write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".new", sys.argv[1]); time.sleep(600)' "$scratch/held-port"
until=$((SECONDS + 60))
while [ ! -s "$scratch/held-port" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
held=$(cat "$scratch/held-port")
for start in pg_start redis_start; do
  status=0
  said=$("$start" "$scratch/taken/$start" "$held" 2>&1) || status=$?
  [ "$status" -eq 3 ] || fail "$start on a port held by another program: status $status, not 3 ($said)"
  [[ $said == *"127.0.0.1:$held was taken by another program"* ]] ||
    fail "$start on a port held by another program did not say so: $said"
done
[ -z "$(redis_running_in "$scratch/taken/redis_start")" ] ||
  fail "redis_start on a taken port left a redis running"
[ -z "$(postgres_in "$scratch/taken/pg_start")" ] || fail "pg_start on a taken port left a postgres running"

# free_port runs in a subshell ($(free_port)): its picks are counted in a file.
eval "real_$(declare -f free_port)"
picks=$scratch/picks
pick() {
  local n
  n=$(($(cat "$picks" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$picks"
  echo "$n"
}
free_port() {
  case $(pick) in 1 | 3) echo "$held" ;; *) real_free_port ;; esac
}
# The cluster made above is started again in each folder below: initdb took seconds.
mkdir "$scratch/retried"
mv "$scratch/taken/pg_start" "$scratch/retried/pg"
backends_start "$scratch/retried"
[ "$(cat "$picks")" -eq 4 ] ||
  fail "backends_start picked $(cat "$picks") ports, not 4 (each server once more after the taken one)"
for url in "$HALVO_TEST_DATABASE_URL" "$HALVO_TEST_REDIS_URL"; do
  [[ $url != *":$held/"* ]] || fail "backends_start kept the taken port $held: $url"
done
[ "$(as_pg "$PG_BIN/psql" "$HALVO_TEST_DATABASE_URL" -tAc 'SELECT 1')" = 1 ] ||
  fail "the postgresql backends_start started after a taken port does not answer"
[ "$(redis-cli -u "$HALVO_TEST_REDIS_URL" ping)" = PONG ] ||
  fail "the redis backends_start started after a taken port does not answer"
backends_stop "$scratch/retried"

# With Redis's every port taken, backends_start fails and stops the PostgreSQL it had started.
rm "$picks"
free_port() {
  case $(pick) in 1) real_free_port ;; *) echo "$held" ;; esac
}
status=0
mkdir "$scratch/refused"
mv "$scratch/retried/pg" "$scratch/refused/pg"
backends_start "$scratch/refused" || status=$?
[ "$status" -ne 0 ] || fail "backends_start succeeded with every redis port taken"
[ -z "$(postgres_in "$scratch/refused/pg")" ] || fail "a failed backends_start left its postgres running"

# runuser says the signal its command died of; as_pg's command dies of none.
if [ "$EUID" -eq 0 ]; then
  status=0
  said=$(as_pg sh -c 'kill -INT $$' 2>&1) || status=$?
  [ "$status" -eq 130 ] || fail "as_pg of a command ended by SIGINT: status $status, not 130"
  [ -z "$said" ] || fail "as_pg of a command ended by SIGINT said: $said"
fi

[ "$failures" -eq 0 ] || exit 1
echo "services: every start and stop left what it should running, and nothing else"
