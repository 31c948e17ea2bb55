#!/usr/bin/env bash
# The stops of scripts/lib/services.sh, which scripts/test, scripts/run and the benchmarks use:
# each returns once its server has ended, so the folder it ran in can be removed at once; a
# Redis that does not heed the request to stop is killed; a pid file naming a process that is
# not the server started in that folder (its server gone, the pid given to another since: any
# program, another folder's PostgreSQL or Redis) stops nothing. And a command run as
# the postgres user that dies of a Ctrl-C ends with status 130, without a line of runuser's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/services.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dir=$(mktemp -d --tmpdir halvo-services-test.XXXXXX)
chmod 755 "$dir"
others=()
trap '{ for p in "${others[@]}"; do kill "$p" && wait "$p"; done; } 2>/dev/null || true
      backends_stop "$dir" || true; backends_stop "$dir/other" || true; rm -rf "$dir"' EXIT

# Started and stopped at once, many times over, the servers are gone when the stops return and
# nothing of theirs is left in the folder.
for round in 1 2 3; do
  backends_start "$dir/$round"
  redis=$(cat "$dir/$round/redis/redis.pid")
  pg=$(head -n 1 "$dir/$round/pg/postmaster.pid")
  backends_stop "$dir/$round"
  running "$redis" && fail "round $round: redis $redis still runs after redis_stop"
  running "$pg" && fail "round $round: postgres $pg still runs after pg_stop"
  rm -r "$dir/$round" || fail "round $round: the folder could not be removed"
done

# A Redis that does not heed SIGTERM (stopped, so the signal waits) is killed.
redis_start "$dir/frozen" "$(free_port)"
frozen=$(cat "$dir/frozen/redis.pid")
kill -STOP "$frozen"
redis_stop "$dir/frozen"
running "$frozen" && fail "a frozen redis $frozen still runs after redis_stop"

# A pid file left behind, naming a process that is no Redis: that process is left alone.
sleep 600 &
others+=($!)
mkdir -p "$dir/stale"
echo "${others[0]}" >"$dir/stale/redis.pid"
redis_stop "$dir/stale"
running "${others[0]}" || fail "redis_stop ended process ${others[0]}, which is no redis"
[ ! -e "$dir/stale/redis.pid" ] || fail "redis_stop kept the stale pid file"

# Pid files left behind naming another folder's servers (the postmaster, one of its processes,
# its Redis) or a process that is neither: the stops signal none of them, nor their groups.
backends_start "$dir/other"
other_pg=$(head -n 1 "$dir/other/pg/postmaster.pid")
other_child=$(pgrep -P "$other_pg" -x postgres | head -n 1)
other_redis=$(cat "$dir/other/redis/redis.pid")
for named in "$other_pg $other_redis" "$other_child $other_redis" "${others[0]} ${others[0]}"; do
  read -r pg redis <<<"$named"
  mkdir -p "$dir/left/pg" "$dir/left/redis"
  printf '%s\n%s\n' "$pg" "$dir/left/pg" >"$dir/left/pg/postmaster.pid"
  echo "$redis" >"$dir/left/redis/redis.pid"
  backends_stop "$dir/left"
  for p in $named; do
    running "$p" || fail "backends_stop of $dir/left ended process $p, which is not its own"
  done
done
backends_stop "$dir/other"
running "$other_pg" && fail "postgres $other_pg still runs after the stop of its own folder"
running "$other_redis" && fail "redis $other_redis still runs after the stop of its own folder"

# runuser says the signal its command died of; as_pg's command dies of none.
if [ "$EUID" -eq 0 ]; then
  status=0
  said=$(as_pg sh -c 'kill -INT $$' 2>&1) || status=$?
  [ "$status" -eq 130 ] || fail "as_pg of a command ended by SIGINT: status $status, not 130"
  [ -z "$said" ] || fail "as_pg of a command ended by SIGINT said: $said"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "services: every stop returned with its server gone"
