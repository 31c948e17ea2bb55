/*
 * Answers whether a session's touch is due and records it under the same lock, so two requests
 * arriving together cannot both be told yes.
 */
#include "api/touches.h"

namespace halvo::api {

bool RecentTouches::due(std::string_view tokenHash, platform::Clock::time_point now,
                        platform::Clock::duration lifetime) {
  std::lock_guard lock(mu_);
  auto it = touched_.find(std::string(tokenHash));
  if (it != touched_.end()) {
    if (now - it->second < lifetime) return false;
    it->second = now;
    return true;
  }
  if (touched_.size() >= kMaxRemembered) {
    std::erase_if(touched_, [&](const auto& e) { return now - e.second >= lifetime; });
    // Reached when the 10,000 marks are all fresh and the sweep freed nothing.
    if (touched_.size() >= kMaxRemembered) touched_.clear();
  }
  touched_.emplace(tokenHash, now);
  return true;
}

}  // namespace halvo::api
