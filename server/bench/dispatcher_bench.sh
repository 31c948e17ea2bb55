#!/usr/bin/env bash
# Measures how fast admin events are published while the outgoing notification dispatcher posts
# to a healthy, a stuck and no webhook receiver. Builds the release benchmark build, starts a
# throwaway PostgreSQL on loopback, runs dispatcher_bench (arguments go to it: events per phase,
# hand-overs, refusals in the burst) and stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build dispatcher_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/dispatcher_bench" "$@"
