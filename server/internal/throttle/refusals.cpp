#include "throttle/refusals.h"

#include <algorithm>

namespace halvo::throttle {

RefusalTally::RefusalTally(Options options) : opts_(options) {
  opts_.maxKeys = std::max<std::size_t>(opts_.maxKeys, 1);
}

void RefusalTally::take(Tallies::iterator it, std::vector<Tally>& out) {
  byKey_.erase(it->key);
  out.push_back(std::move(it->tally));
  tallies_.erase(it);
}

bool RefusalTally::note(const Key& key, const Address& address, Clock::time_point now,
                        std::vector<Tally>& ended) {
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    Tally& t = it->second->tally;
    if (now < t.first + opts_.interval) {
      ++t.refused;
      t.last = now;
      return false;
    }
    take(it->second, ended);
  }
  if (tallies_.size() >= opts_.maxKeys) take(tallies_.begin(), ended);
  tallies_.push_back(Entry{key, Tally{address, 1, now, now}});
  byKey_.emplace(key, std::prev(tallies_.end()));
  return true;
}

void RefusalTally::firstUnsaid(const Key& key) {
  if (auto it = byKey_.find(key); it != byKey_.end()) it->second->tally.firstSaid = false;
}

std::vector<RefusalTally::Tally> RefusalTally::takeEnded(Clock::time_point now) {
  std::vector<Tally> out;
  while (!tallies_.empty() && tallies_.front().tally.first + opts_.interval <= now) {
    take(tallies_.begin(), out);
  }
  return out;
}

std::vector<RefusalTally::Tally> RefusalTally::takeAll() {
  std::vector<Tally> out;
  while (!tallies_.empty()) take(tallies_.begin(), out);
  return out;
}

std::optional<Clock::time_point> RefusalTally::nextEnd() const {
  if (tallies_.empty()) return std::nullopt;
  return tallies_.front().tally.first + opts_.interval;
}

}  // namespace halvo::throttle
