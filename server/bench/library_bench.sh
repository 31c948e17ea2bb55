#!/usr/bin/env bash
# Measures library imports of the stand-in Emby's catalogue (2,000 and 20,000 titles) into
# PostgreSQL: titles per second and the importer's peak memory. Builds the release benchmark
# build, starts a throwaway PostgreSQL (and Redis) on loopback, runs library_bench (extra
# arguments go to it) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build library_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/library_bench" "$@"
