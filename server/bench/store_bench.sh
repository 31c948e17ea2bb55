#!/usr/bin/env bash
# Measures session look-ups: by token hash from PostgreSQL and the cached copy from Redis.
# Builds the release benchmark build, starts a throwaway PostgreSQL and Redis on loopback,
# runs store_bench (extra arguments go to it, e.g. --benchmark_min_time=2s) and stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build store_bench

. scripts/lib/services.sh
tmp=$(mktemp -d /tmp/halvo-bench.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  pg_stop "$tmp/pg"
  redis_stop "$tmp/redis"
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
pg_port=$(free_port)
redis_port=$(free_port)
pg_start "$tmp/pg" "$pg_port"
redis_start "$tmp/redis" "$redis_port"

export HALVO_TEST_DATABASE_URL="postgres://halvo@127.0.0.1:$pg_port/postgres?sslmode=disable"
export HALVO_TEST_REDIS_URL="redis://127.0.0.1:$redis_port/0"
"$build/server/bench/store_bench" "$@"
