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
bench_workspace
backends_start "$tmp"
"$build/server/bench/store_bench" "$@"
