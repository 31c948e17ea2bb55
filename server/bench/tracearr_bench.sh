#!/usr/bin/env bash
# Measures Tracearr history imports from the stand-in Tracearr (50,000 and 200,000 sessions)
# into PostgreSQL: sessions per second, peak memory and the ratios to the references. Builds the
# release benchmark build, starts a throwaway PostgreSQL (and Redis) on loopback, runs
# tracearr_bench (extra arguments go to it) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build tracearr_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/tracearr_bench" "$@"
