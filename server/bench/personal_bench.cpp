// The row personalisation pipeline on one home page: 12 rows of 40 realistic Emby items (the
// stand-in Emby's own documents, with people, studios and media streams), through the
// permission filter (one HTTP exchange per 100 candidate ids with the in-process stand-in
// Emby, which answers at once), re-ranking of every row but "continue", selection, order and
// de-duplication. No store: the ranking context is empty, so the figure is the pipeline's own
// cost without the viewer's seven store reads.
//
// Prints p50 and p99 wall time per page over the runs and the heap allocations per page
// (operator new calls and bytes, counted in this process, the stand-in's own included).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "emby/client.h"
#include "store/sessions.h"
#include "testing/fake_emby.h"

namespace {

std::atomic<std::uint64_t> gAllocs{0};
std::atomic<std::uint64_t> gBytes{0};

}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace halvo;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;

  testing::FakeEmby emby(testing::FakeEmbyOptions{.catalogueItems = 1200});
  emby::Client client(emby::ClientOptions{.baseURL = emby.url(), .publicURL = emby.url()});
  config::Config cfg;
  const api::Deps deps{.Emby = &client, .Log = logging::Logger()};
  api::Gateway gateway(cfg, deps);
  api::RatingsArea ratings(gateway, deps.Emby, nullptr, nullptr, nullptr);
  api::PersonalArea personal(gateway, deps.Emby, nullptr, nullptr, nullptr, nullptr, ratings);

  store::Session session;
  session.EmbyUserID = emby.userID("alice");
  session.EmbyToken = emby.signIn("alice");
  session.Username = "alice";
  session.DeviceID = "bench";
  session.DeviceName = "Bench";

  std::vector<std::string> ids = emby.ids("Movie");
  for (const std::string& s : emby.ids("Series")) ids.push_back(s);
  const char* rowIDs[] = {"continue",         "latest-movies",   "for-you:picks",
                          "recommended",      "similar:a",       "similar:b",
                          "curated:drama",    "curated:comedy",  "curated:one-episode",
                          "curated:hidden",   "favorites",       "curated:late-night"};
  std::vector<recommend::Row> page;
  std::size_t next = 0, bytes = 0;
  for (const char* id : rowIDs) {
    recommend::Row row{.ID = id, .Title = id, .Kind = "bench", .Items = {}};
    for (int i = 0; i < 40; ++i) {
      auto doc = emby.itemJSON(ids[next++ % ids.size()], "alice");
      if (!doc) std::abort();
      bytes += doc->size();
      row.Items.emplace_back(std::move(*doc));
    }
    page.push_back(std::move(row));
  }

  const auto ctx = platform::Context::background();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  std::uint64_t allocs = 0, allocBytes = 0;
  std::size_t kept = 0;
  for (int r = 0; r < runs + 5; ++r) {
    std::vector<recommend::Row> rows = page;
    const std::uint64_t a0 = gAllocs.load(), b0 = gBytes.load();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = personal.personalizeRows(ctx, session, std::move(rows));
    const auto t1 = std::chrono::steady_clock::now();
    if (r < 5) continue;  // warm-up: connections, lazy tables
    allocs += gAllocs.load() - a0;
    allocBytes += gBytes.load() - b0;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    kept = 0;
    for (const auto& row : out) kept += row.Items.size();
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf("page: 12 rows x 40 items, %.2f MiB of item JSON; %d runs; %zu items kept\n",
              static_cast<double>(bytes) / (1 << 20), runs, kept);
  std::printf("p50 %.2f ms   p99 %.2f ms   allocations per page %.0f (%.2f MiB)\n", pct(0.50),
              pct(0.99), static_cast<double>(allocs) / runs,
              static_cast<double>(allocBytes) / runs / (1 << 20));
  return 0;
}
