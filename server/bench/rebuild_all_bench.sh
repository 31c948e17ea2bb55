#!/usr/bin/env bash
# Measures the daily forced rebuild of every For You pool (RebuildAll of 20 viewers over a
# 50,000-item library and 10,000 stored Tracearr sessions) beside its floor of catalogue reads.
# Builds the release benchmark build, starts a throwaway PostgreSQL (and Redis) on loopback, runs
# rebuild_all_bench (extra arguments go to it) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build rebuild_all_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/rebuild_all_bench" "$@"
