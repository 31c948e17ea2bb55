// How soon a second gateway stops serving a session another gateway has ended: two caches on
// one Redis, as two gateway processes hold them, each keeping hot keys in memory. Each round
// gateway B serves a session copy from memory, gateway A deletes it (as a sign-out does), and
// the time from A sending the deletion to B's copy being dropped is taken. The reference is one
// Redis round trip (a PING) on the same machine.
//
//   invalidation_bench <redis URL> [rounds]
//
// Prints the delay's median, 99th percentile and maximum, and the round trip's median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"

using namespace halvo;
using Clock = std::chrono::steady_clock;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: invalidation_bench <redis URL> [rounds]");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const platform::Context bg = platform::Context::background();
  const cache::Options opts{.localBytes = cache::kDefaultLocalBytes};
  auto a = cache::Cache::Open(argv[1], opts);
  auto b = cache::Cache::Open(argv[1], opts);
  if (!a || !b) return fail("open");
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!(a->localCurrent() && b->localCurrent())) {
    if (Clock::now() > until) return fail("invalidation connections not up");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<double> delays, pings;
  const std::string key = "sess:invalidation-bench";
  for (int i = 0; i < rounds; ++i) {
    if (auto st = a->Set(bg, key, "copy", std::chrono::minutes(5)); !st) return fail("set");
    // B reads until its copy answers from memory.
    for (;;) {
      const auto hits = b->localStats().hits;
      if (!b->Get(bg, key)) return fail("get");
      if (b->localStats().hits > hits) break;
    }
    const auto before = b->localStats();
    const auto deleting = Clock::now();
    if (auto st = a->Delete(bg, {key}); !st) return fail("delete");
    for (;;) {
      const auto now = b->localStats();
      if (now.invalidations > before.invalidations || now.flushes > before.flushes) break;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - deleting).count());
    const auto p0 = Clock::now();
    if (!a->Ping(bg)) return fail("ping");
    pings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
  }
  std::printf("session deleted by gateway A, its copy dropped by gateway B (%d rounds): "
              "median %.3f ms, p99 %.3f ms, max %.3f ms (goal: within 10 ms)\n",
              rounds, percentile(delays, 0.5), percentile(delays, 0.99),
              *std::max_element(delays.begin(), delays.end()));
  std::printf("reference, one Redis round trip (PING): median %.3f ms\n", percentile(pings, 0.5));
  (void)a->Close();
  (void)b->Close();
  return 0;
}
