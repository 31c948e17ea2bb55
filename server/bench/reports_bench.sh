#!/usr/bin/env bash
# Times the console's analytics reports over 1,000,000 row events and 200,000 journey events and
# names the indexes their plans use. Builds the release benchmark build, starts a throwaway
# PostgreSQL on loopback (whose server log receives the plans), runs reports_bench (an argument
# goes to it: runs per report) and stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build reports_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
HALVO_BENCH_PG_LOG="$tmp/pg/server.log" "$build/server/bench/reports_bench" "$@"
