/*
 * Does the arithmetic on reported positions and keeps a bounded memory of titles. The functions
 * hold no state and order their steps so that extreme values cannot overflow. PlaybackTitles
 * guards a map and a queue with one mutex; both must hold the same ids, because the queue alone
 * decides which title leaves.
 */
#include "playback/reports.h"

#include <chrono>
#include <limits>

namespace halvo::playback {

std::string watchedPercent(std::int64_t positionMs, std::int64_t durationMs) {
  if (durationMs <= 0) return "unknown";
  const std::int64_t position = positionMs < 0 ? 0 : positionMs;
  // Beyond the duration it is 100% anyway; stopping there keeps position x 100 in range.
  const std::int64_t percent =
      position >= durationMs
          ? 100
          : static_cast<std::int64_t>(static_cast<__int128>(position) * 100 / durationMs);
  return std::to_string(percent) + "%";
}

bool shouldAutoFollowShow(std::string_view phase, std::int64_t positionMs, std::int64_t durationMs) {
  if (phase == "started" || durationMs <= 0) return false;
  // (duration + 1) / 2 without the + 1 overflowing for the largest duration.
  const std::int64_t half = durationMs / 2 + durationMs % 2;
  // For a duration of 901 the half is 450 + 1 = 451.
  return positionMs >= half;
}

platform::Duration roundedSeconds(std::int64_t ms) {
  if (ms <= 0) return platform::Duration::zero();
  constexpr std::int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Duration::max()).count();
  // Adding 500 to ms first could overflow; the remainder cannot.
  const std::int64_t seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  return std::chrono::seconds(seconds > kMaxSeconds ? kMaxSeconds : seconds);
}

void PlaybackTitles::remember(std::string_view itemId, std::string_view title) {
  if (itemId.empty() || title.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, added] = titles_.try_emplace(std::string(itemId), title);
  if (!added) {
    it->second = std::string(title);
    return;
  }
  // Only a new id is queued. Queuing a renamed one again would evict it while its second entry
  // remained.
  order_.emplace_back(itemId);
  if (order_.size() > kCapacity) {
    titles_.erase(order_.front());
    order_.pop_front();
  }
}

std::string PlaybackTitles::name(std::string_view itemId) const {
  std::lock_guard lock(mu_);
  auto it = titles_.find(std::string(itemId));
  return it == titles_.end() ? std::string(itemId) : it->second;
}

}  // namespace halvo::playback
