// One sign-in door's credential throttle under a flood of wrong sign-ins with 1,000,000 distinct
// 8,000-byte user names from rotating addresses: the time per attempt, the keys held, the heap
// bytes they hold and the process's peak RSS; the same with Emby out of reach (every attempt
// given back: nothing may stay); beside the floor, the SHA-256 of the same names alone. And the
// cost of one refusal of an address that keeps knocking.
//
//   build/bench/server/bench/throttle_bench
//
// Pure computation in one process; no services. Counters: keys (held at the end), held_MB
// (heap in use above the start, glibc's count), peak_rss_MB (VmHWM of the process),
// ns_per_attempt.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "api/credential_throttle.h"
#include "platform/core/crypto.h"

namespace {

using halvo::api::CredentialThrottle;

constexpr int kAttempts = 1'000'000;
constexpr std::size_t kNameBytes = 8000;

double heapMB() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

double peakRssMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The i-th attempt's user name: 8,000 bytes, distinct in its first ten.
void nameFor(std::string& name, int i) {
  char head[16];
  std::snprintf(head, sizeof head, "%010d", i);
  std::memcpy(name.data(), head, 10);
}

// The i-th attempt's address: a new IPv4 address every ten attempts (each stays under its own
// limit), so every name is counted.
std::string addressFor(int i) {
  const int a = i / 10;
  return "10." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

void flood(benchmark::State& state, bool embyDown) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  std::string name(kNameBytes, 'n');
  for (auto _ : state) {
    const double heapBefore = heapMB();
    CredentialThrottle door("too many failed sign-ins", quiet);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAttempts; ++i) {
      nameFor(name, i);
      const auto attempt = door.attempt(ctx, addressFor(i), name, quiet);
      if (embyDown) door.forgive(attempt);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.counters["ns_per_attempt"] = took.count() / kAttempts;
    state.counters["keys"] = static_cast<double>(door.keys());
    state.counters["held_MB"] = heapMB() - heapBefore;
    state.counters["peak_rss_MB"] = peakRssMB();
  }
}

void BM_WrongSignInsDistinctLongNames(benchmark::State& state) { flood(state, false); }
void BM_EmbyDownDistinctLongNames(benchmark::State& state) { flood(state, true); }

// A guesser knocking after its address was refused: what one refusal costs (count and tally).
void BM_RefusedAttempts(benchmark::State& state) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  CredentialThrottle door("too many wrong admin tokens", quiet);
  for (int i = 0; i < 10; ++i) (void)door.attempt(ctx, "203.0.113.5", "", quiet);
  for (auto _ : state) {
    benchmark::DoNotOptimize(door.attempt(ctx, "203.0.113.5", "", quiet).refused());
  }
}

// The floor: digesting the same names and nothing else.
void BM_Sha256OfTheNames(benchmark::State& state) {
  std::string name(kNameBytes, 'n');
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAttempts; ++i) {
      nameFor(name, i);
      benchmark::DoNotOptimize(halvo::platform::sha256(name));
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.counters["ns_per_attempt"] = took.count() / kAttempts;
  }
}

BENCHMARK(BM_RefusedAttempts);
BENCHMARK(BM_Sha256OfTheNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrongSignInsDistinctLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbyDownDistinctLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
