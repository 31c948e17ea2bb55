#!/usr/bin/env bash
# Playback resolution of an episode through the gateway against the stand-in Emby answering at
# once, beside the two Emby calls it makes made directly. Builds the release benchmark build,
# starts a throwaway PostgreSQL and Redis on loopback, runs playback_bench (an argument: calls
# per thread, default 2000) and stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

. scripts/lib/bench.sh
bench_build playback_bench

. scripts/lib/services.sh
bench_workspace
backends_start "$tmp"
"$build/server/bench/playback_bench" "$@"
