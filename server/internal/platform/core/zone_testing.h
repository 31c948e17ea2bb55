// For tests that go through whole zones: every zone name of the host's database, and the
// instants at which a zone's offset changes, found from the zone's own periods rather than by
// stepping through time. And a scratch zone folder for tests of zone files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/timeutil.h"

namespace halvo::platform {

struct ZoneProbe {
  struct Change {
    int64_t at;  // the first second of the new offset (unix seconds)
    int before;  // the offsets east of UTC on either side
    int after;
  };

  // Every change of `zone`'s offset in [from, to).
  static std::vector<Change> changes(const Location& zone, int64_t from, int64_t to) {
    std::vector<Change> out;
    Location::Period p = zone.lookup(from);
    while (p.end < to) {
      const Location::Period next = zone.lookup(p.end);
      if (next.end <= p.end) break;  // never: a period holds the instant looked up
      if (next.offset != p.offset) out.push_back({p.end, p.offset, next.offset});
      p = next;
    }
    return out;
  }

  // The latest wall-clock second (unix seconds plus the offset) that `zone` shows in [from, to).
  static int64_t latestWall(const Location& zone, int64_t from, int64_t to) {
    int64_t latest = std::numeric_limits<int64_t>::min();
    for (int64_t at = from; at < to;) {
      const Location::Period p = zone.lookup(at);
      const int64_t end = std::min(p.end, to);
      latest = std::max(latest, end - 1 + p.offset);
      at = end;
    }
    return latest;
  }

  // The names of the zone files under the host's zone folder (TZDIR, else /usr/share/zoneinfo),
  // sorted, leaving out the "posix" and "right" copies and "localtime", as the built-in copy
  // does.
  static std::vector<std::string> names() {
    namespace fs = std::filesystem;
    const char* dir = std::getenv("TZDIR");
    const fs::path root = dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().lexically_relative(root).generic_string();
      if (it.depth() == 0 && (name == "posix" || name == "right")) {
        it.disable_recursion_pending();
        continue;
      }
      if (name == "localtime" || !fs::is_regular_file(it->path())) continue;
      char magic[4] = {};
      std::ifstream(it->path(), std::ios::binary).read(magic, 4);
      if (std::string(magic, 4) == "TZif") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// An empty scratch folder as the host's zone folder (TZDIR) for a whole test program, removed at
// its end. Each zone is read once per program, so the program registers it
// (::testing::AddGlobalTestEnvironment) before any zone is loaded.
class ScratchZoneFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("halvo-zoneinfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::setenv("TZDIR", dir_.c_str(), 1), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static const std::filesystem::path& dir() { return dir_; }

 private:
  static inline std::filesystem::path dir_;
};

}  // namespace halvo::platform
