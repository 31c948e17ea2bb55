// What the benchmarks share: stopping at a failed set-up, a store migrated on a throwaway
// database, and reading the process's memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "store/store.h"
#include "testing/pg_fixture.h"

namespace halvo::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}
[[noreturn]] inline void die(std::string_view what, const platform::Error& err) {
  die(std::string(what) + ": " + err.message());
}

// A database of its own named after `label`, and the store over it with every migration run;
// `params` go into the store's URL (e.g. "pool_max_conns=16").
inline void openStore(std::string_view label, std::unique_ptr<halvo::testing::PgFixture>& db,
                      std::optional<store::Store>& store, std::string_view params = {}) {
  const auto ctx = platform::Context::background();
  auto fixture = halvo::testing::PgFixture::create(label);
  if (!fixture) die("database", fixture.error());
  db = std::move(*fixture);
  auto s = store::Store::Open(ctx, params.empty() ? db->url() : db->urlWith(params), "bench key");
  if (!s) die("store", s.error());
  store.emplace(std::move(*s));
  if (auto m = store->Migrate(ctx); !m) die("migrate", m.error());
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when it is missing.
inline long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}
// Starts VmHWM again from the present resident size, so a peak belongs to what runs next.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace halvo::bench
