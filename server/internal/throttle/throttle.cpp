#include "throttle/throttle.h"

#include <algorithm>

namespace halvo::throttle {

Throttle::Throttle(Options options) : opts_(std::move(options)) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  opts_.maxKeys = std::max<std::size_t>(opts_.maxKeys, 1);
}

void Throttle::dropEndedLocked(Clock::time_point now) {
  while (!windows_.empty() && windows_.front().start + opts_.window <= now) {
    byKey_.erase(windows_.front().key);
    windows_.pop_front();
  }
}

Clock::duration Throttle::refusedFor(const Key& key) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second->failures < opts_.limit) return Clock::duration::zero();
  return it->second->start + opts_.window - now;
}

Clock::duration Throttle::take(const Key& key, bool* reached, Room room) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    const std::size_t bound =
        room == Room::kReserved ? opts_.maxKeys + opts_.reserveKeys : opts_.maxKeys;
    if (windows_.size() >= bound) {
      // Every window held is live (the ended ones went above): none is given up for this key.
      // Room comes when the oldest one ends.
      return std::max<Clock::duration>(windows_.front().start + opts_.window - now,
                                       Clock::duration(1));
    }
    windows_.push_back(Window{key, now, 0});
    it = byKey_.emplace(key, std::prev(windows_.end())).first;
  } else if (it->second->failures >= opts_.limit) {
    return it->second->start + opts_.window - now;
  }
  const bool limit = ++it->second->failures == opts_.limit;
  if (reached != nullptr) *reached = limit;
  return Clock::duration::zero();
}

void Throttle::forgive(const Key& key) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  dropEndedLocked(now);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  if (--it->second->failures <= 0) {
    windows_.erase(it->second);
    byKey_.erase(it);
  }
}

std::size_t Throttle::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

long long retryAfterSeconds(Clock::duration d) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace halvo::throttle
