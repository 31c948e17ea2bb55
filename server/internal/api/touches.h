// When this process last marked each session seen (the row's last_seen_at). A session read
// from the store is touched, and its copy written to Redis, so that the row moves about once
// per copy lifetime; while Redis cannot take the copy, every request of the session reads the
// store again, and touching on each of them would add a write per request to an outage. The
// session layer touches a row only when this process has not done so within the copy
// lifetime.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/context.h"

namespace halvo::api {

class RecentTouches {
 public:
  // The most sessions remembered; beyond it the oldest marks are forgotten (a forgotten one
  // is only touched again).
  static constexpr std::size_t kMaxRemembered = 10'000;

  // Whether the session is to be touched at `now`: not touched by this process within
  // `lifetime`. Records the touch when it is.
  bool due(std::string_view tokenHash, platform::Clock::time_point now,
           platform::Clock::duration lifetime);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, platform::Clock::time_point> touched_;
};

}  // namespace halvo::api
