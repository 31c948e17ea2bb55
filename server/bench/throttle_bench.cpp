// One sign-in door's credential throttle under a flood of wrong sign-ins with 1,000,000 distinct
// 8,000-byte user names from rotating addresses (longer than the doors let through, 256 bytes:
// the throttle's own bound is what is measured), with a stand-in store that answers at once and
// lists none of the names among those that signed in: the time per attempt, the keys held, the
// heap bytes they hold and the process's peak RSS, how many attempts the full tables refused
// (the names' table is full after 65,536 of them: from then on a new stranger's name finds no
// room, and no live count is given up) and the store reads made; the same with Emby out of
// reach (every attempt given back as a guess: only the window of attempts never judged stays);
// beside the floor, the SHA-256 of the same names alone. Each address is of a /24 of its own,
// so that no network's share bounds the flood. And the cost of one refusal: of an address that
// keeps knocking; of strangers at a member's user name that reached its limit, each from a new
// address (what the name knows read from the cache); of new strangers at a member's name while
// the address table is full. And one network's flood: wrong tokens at a token door from every
// /64 of one IPv6 /48 (66,000), and wrong sign-ins under new names from it (100,000): the keys
// it takes (its first 32 /64s count as themselves, the rest share the /48's count), the time
// per attempt, and what one more refusal from it costs.
//
//   taskset -c 5 build/bench/server/bench/throttle_bench
//
// Pure computation in one process; no services. Counters: keys (held at the end), held_MB
// (heap in use above the start, glibc's count), peak_rss_MB (VmHWM of the process),
// ns_per_attempt, refused (attempts refused), lookups (reads of the stand-in store); for the
// /48: flood_ns_per_attempt, flood_refused, address_keys, name_keys, tallies (per table), and
// the time per iteration is one more refusal's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// A door whose store answers at once that nothing signed in as any name, `members` aside (which
// signed in from elsewhere), counting the reads in `lookups`: of one name's sources, and of the
// list of names that signed in.
CredentialThrottle::Options storeKnowing(std::atomic<long long>& lookups,
                                         std::vector<std::string> members = {}) {
  namespace platform = halvo::platform;
  return {.records = {.sources =
                          [&lookups](const platform::Context&, std::string_view, int) {
                            ++lookups;
                            return platform::Result<halvo::store::SignInSources>(
                                halvo::store::SignInSources{.Addresses = {"192.0.2.1"}});
                          },
                      .names =
                          [&lookups, members](const platform::Context&, int) {
                            ++lookups;
                            return platform::Result<std::vector<std::string>>(members);
                          }}};
}

// The i-th attempt's user name: 8,000 bytes, distinct in its first ten.
void nameFor(std::string& name, int i) {
  char head[16];
  std::snprintf(head, sizeof head, "%010d", i);
  std::memcpy(name.data(), head, 10);
}

// The n-th of many addresses, each of a network (/24) of its own from `first`.0.0.0 on, so
// that no network's share bounds them.
std::string nthAddress(int n, int first = 11) {
  return std::to_string(first + (n >> 16)) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF) + ".1";
}

// The i-th attempt's address: a new IPv4 address every ten attempts (each stays under its own
// limit), so every name is counted until the address table is full.
std::string addressFor(int i) { return nthAddress(i / 10, 20); }

// The i-th /64 of the IPv6 network 2001:db8:1::/48, one address in it.
std::string slash64(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:1:%x::1", i & 0xFFFF);
  return text;
}

void flood(benchmark::State& state, bool embyDown) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  std::string name(kNameBytes, 'n');
  for (auto _ : state) {
    std::atomic<long long> lookups{0};
    long long refused = 0;
    const double heapBefore = heapMB();
    CredentialThrottle door("sign-in", "too many failed sign-ins", quiet, storeKnowing(lookups));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAttempts; ++i) {
      nameFor(name, i);
      const auto attempt = door.attempt(ctx, addressFor(i), name, quiet);
      refused += attempt.refused().has_value();
      if (embyDown) {
        door.forgive(attempt);
      } else {
        door.judgedWrong(attempt);
      }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    state.counters["ns_per_attempt"] = took.count() / kAttempts;
    state.counters["keys"] = static_cast<double>(door.keys());
    state.counters["held_MB"] = heapMB() - heapBefore;
    state.counters["peak_rss_MB"] = peakRssMB();
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["lookups"] = static_cast<double>(lookups.load());
  }
}

void BM_WrongSignInsDistinctLongNames(benchmark::State& state) { flood(state, false); }
void BM_EmbyDownDistinctLongNames(benchmark::State& state) { flood(state, true); }

// A guesser knocking after its address was refused: what one refusal costs (count and tally).
void BM_RefusedAttempts(benchmark::State& state) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  CredentialThrottle door("admin", "too many wrong admin tokens", quiet);
  for (int i = 0; i < 10; ++i) (void)door.attempt(ctx, "203.0.113.5", "", quiet);
  for (auto _ : state) {
    benchmark::DoNotOptimize(door.attempt(ctx, "203.0.113.5", "", quiet).refused());
  }
}

// Strangers at a member's user name that reached its limit, each from a new address: what one
// refusal costs with what the name knows read from the cache (the store asked once).
void BM_RefusedStrangersAtAName(benchmark::State& state) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  std::atomic<long long> lookups{0};
  CredentialThrottle door("sign-in", "too many failed sign-ins", quiet,
                          storeKnowing(lookups, {"alice"}));
  for (int i = 0; i < 30; ++i) (void)door.attempt(ctx, nthAddress(i), "alice", quiet);
  std::vector<std::string> addresses;
  for (int i = 0; i < 1 << 16; ++i) addresses.push_back(nthAddress(1000 + i));
  std::size_t next = 0;
  long long refused = 0;
  for (auto _ : state) {
    refused += door.attempt(ctx, addresses[next++ & 0xFFFF], "alice", quiet).refused().has_value();
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lookups"] = static_cast<double>(lookups.load());
}

// New strangers at a member's name while the address table is full of live counts (65,536
// addresses): what one refusal costs, what the name knows read from the cache.
void BM_RefusedWhileTheTableIsFull(benchmark::State& state) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  std::atomic<long long> lookups{0};
  CredentialThrottle door("sign-in", "too many failed sign-ins", quiet,
                          storeKnowing(lookups, {"carol"}));
  for (int i = 0; i < 65536; ++i) {
    (void)door.attempt(ctx, nthAddress(i), "flood" + std::to_string(i & 0xFFF), quiet);
  }
  std::vector<std::string> addresses;
  for (int i = 0; i < 1 << 16; ++i) addresses.push_back(nthAddress(70000 + i));
  const long long before = lookups.load();
  std::size_t next = 0;
  long long refused = 0;
  for (auto _ : state) {
    refused += door.attempt(ctx, addresses[next++ & 0xFFFF], "carol", quiet).refused().has_value();
  }
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lookups"] = static_cast<double>(lookups.load() - before);
  state.counters["keys"] = static_cast<double>(door.keys());
}

// One /48's flood at a door: `attempts` wrong credentials, each from the next /64 of it, with a
// new user name each (`names`) or none (a token door). Then, per iteration, what one more
// refusal from a /64 of it costs.
void slash48(benchmark::State& state, int attempts, bool names) {
  const auto ctx = halvo::platform::Context::background();
  const halvo::logging::Logger quiet;
  std::atomic<long long> lookups{0};
  CredentialThrottle door(names ? "sign-in" : "admin", "too many failed sign-ins", quiet,
                          storeKnowing(lookups, {"alice"}));
  long long refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < attempts; ++i) {
    const auto a = door.attempt(ctx, slash64(i), names ? "new" + std::to_string(i) : "", quiet);
    refused += a.refused().has_value();
    door.judgedWrong(a);
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  const auto sizes = door.sizes();
  int next = 40000;
  for (auto _ : state) {
    const auto a = door.attempt(ctx, slash64(next++), names ? "more" : "", quiet);
    benchmark::DoNotOptimize(a.refused());
  }
  state.counters["flood_ns_per_attempt"] = took.count() / attempts;
  state.counters["flood_refused"] = static_cast<double>(refused);
  state.counters["keys"] = static_cast<double>(door.keys());
  state.counters["address_keys"] = static_cast<double>(sizes.addresses);
  state.counters["name_keys"] = static_cast<double>(sizes.names);
  state.counters["tallies"] = static_cast<double>(sizes.refusals);
}

void BM_OneSlash48WrongTokens(benchmark::State& state) { slash48(state, 66000, false); }
void BM_OneSlash48NewNames(benchmark::State& state) { slash48(state, 100000, true); }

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
BENCHMARK(BM_RefusedStrangersAtAName);
BENCHMARK(BM_RefusedWhileTheTableIsFull);
BENCHMARK(BM_OneSlash48WrongTokens);
BENCHMARK(BM_OneSlash48NewNames);
BENCHMARK(BM_Sha256OfTheNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrongSignInsDistinctLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbyDownDistinctLongNames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
