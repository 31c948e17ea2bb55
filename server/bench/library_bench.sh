#!/usr/bin/env bash
# Measures library imports of the stand-in Emby's catalogue (2,000 and 20,000 titles) into
# PostgreSQL: titles per second and the importer's peak memory. Builds the release benchmark
# build, starts a throwaway PostgreSQL on loopback, runs library_bench (extra arguments go to
# it) and stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build library_bench

. scripts/lib/services.sh
tmp=$(mktemp -d /tmp/halvo-bench.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  pg_stop "$tmp/pg"
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
pg_port=$(free_port)
pg_start "$tmp/pg" "$pg_port"

export HALVO_TEST_DATABASE_URL="postgres://halvo@127.0.0.1:$pg_port/postgres?sslmode=disable"
"$build/server/bench/library_bench" "$@"
