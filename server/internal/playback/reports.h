// The television's play reports: how far through a title the viewer is, when a report means
// the viewer has watched enough of an episode to follow its show, and the memory of the titles
// recently resolved for playback, so that report logs name the title instead of an id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/duration.h"

namespace halvo::playback {

// "<whole percent>%" of position (negative counted as 0) in duration, at most "100%";
// "unknown" without a positive duration. Never overflows.
std::string watchedPercent(std::int64_t positionMs, std::int64_t durationMs);

// A report past half the title (half a duration rounded up) that is not the start, for a
// known duration. Never overflows.
bool shouldAutoFollowShow(std::string_view phase, std::int64_t positionMs, std::int64_t durationMs);

// Milliseconds as a log duration rounded to whole seconds (half a second up), negative
// counted as 0, saturating for absurd values.
platform::Duration roundedSeconds(std::int64_t ms);

// The titles of the items most recently resolved for playback, by item id; at most 256, the
// first remembered leaving first. One per server; safe for any number of threads.
class PlaybackTitles {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Remembers a title (nothing when either is empty). A known id gets its new title and keeps
  // its place; a new one is added last, and the oldest leaves when there are more than 256.
  void remember(std::string_view itemId, std::string_view title);
  // The remembered title, or the id itself.
  std::string name(std::string_view itemId) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> titles_;
  std::deque<std::string> order_;
};

}  // namespace halvo::playback
