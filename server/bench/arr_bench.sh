#!/usr/bin/env bash
# The Sonarr catalogue read from Redis and the schedule-row build for a 5,000-series catalogue,
# each beside its reference (a bare GET of the same bytes; decoding Sonarr's answer). Builds the
# release benchmark build, starts a throwaway Redis (and PostgreSQL) on loopback, runs arr_bench
# (extra arguments go to it, e.g. --benchmark_min_time=2) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build arr_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/arr_bench" "$@"
