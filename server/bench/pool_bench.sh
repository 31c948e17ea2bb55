#!/usr/bin/env bash
# Measures one viewer's prepared For You pool build (libraries of 5,000, 50,000 and 200,000
# items, a 10,000-session history) from memory and with PostgreSQL and the pool write: time,
# peak memory and the ratios to the references. Builds the release benchmark build, starts a
# throwaway PostgreSQL (and Redis) on loopback, runs pool_bench (extra arguments go to it, for
# example --benchmark_filter=memory) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build pool_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/pool_bench" "$@"
