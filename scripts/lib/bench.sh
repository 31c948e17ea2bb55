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
