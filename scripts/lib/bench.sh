# Shared by the benchmark scripts under server/bench: source it from the repository root and
# call bench_build TARGET; it sets $build to the release benchmark build directory.
bench_build() {
  scripts/deps
  build=${HALVO_BENCH_BUILD_DIR:-build/bench}
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BENCH=ON -DHALVO_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" --target "$1" >/dev/null
}

# A scratch directory in $tmp (readable by the postgres user) and $pids for the processes a
# script starts; on exit every one of them, nginx and the backends are stopped and $tmp goes.
# Needs scripts/lib/services.sh sourced before the script ends.
bench_workspace() {
  tmp=$(mktemp -d /tmp/halvo-bench.XXXXXX)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx/nginx.pid" ] && kill "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  backends_stop "$tmp"
  rm -rf "$tmp"
}
