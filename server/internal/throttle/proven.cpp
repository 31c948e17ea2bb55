#include "throttle/proven.h"

#include <algorithm>

namespace halvo::throttle {

Proven::Proven(Options options) : opts_(options) {
  opts_.capacity = std::max<std::size_t>(opts_.capacity, 1);
}

Proven::Write Proven::prove(const Key& address, Clock::time_point now) {
  Entry* e = nullptr;
  if (auto it = byKey_.find(address); it != byKey_.end()) {
    order_.splice(order_.end(), order_, it->second);
    e = &*it->second;
  } else {
    if (order_.size() >= opts_.capacity) {
      byKey_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back({.key = address});
    byKey_.emplace(address, std::prev(order_.end()));
    e = &order_.back();
  }
  if (e->stored) {
    if (e->storedAt >= now - opts_.refreshAfter) return Write::kNone;
    e->storedAt = now;
    return Write::kRefresh;
  }
  if (now >= newUntil_) {
    newUntil_ = now + opts_.window;
    newLeft_ = opts_.newPerWindow;
  }
  if (newLeft_ == 0) return Write::kNone;
  --newLeft_;
  e->stored = true;
  e->storedAt = now;
  return Write::kAdd;
}

void Proven::load(const std::vector<Stored>& stored, Clock::time_point now) {
  // Going from the most recent, each new one goes in front of those already taken: the oldest
  // ends up first, and the first to go.
  for (const Stored& s : stored) {
    // Any age past refreshAfter is as due as another.
    const auto age =
        std::clamp(s.age, Clock::duration::zero(), opts_.refreshAfter + Clock::duration(1));
    const Clock::time_point at = now - age;
    if (auto it = byKey_.find(s.key); it != byKey_.end()) {
      Entry& e = *it->second;
      // Another gateway may have written it since: its proof is as recent as the newer one.
      e.storedAt = e.stored ? std::max(e.storedAt, at) : at;
      e.stored = true;
      continue;
    }
    if (order_.size() >= opts_.capacity) continue;
    order_.push_front({.key = s.key, .stored = true, .storedAt = at});
    byKey_.emplace(s.key, order_.begin());
  }
}

void Proven::unkept(const Key& address, Write write) {
  auto it = byKey_.find(address);
  if (it == byKey_.end()) return;
  Entry& e = *it->second;
  if (write == Write::kAdd) {
    e.stored = false;
  } else if (write == Write::kRefresh) {
    // The store still holds the older proof: written again at the next proof, outside the
    // bound of new rows.
    e.storedAt = Clock::time_point::min();
  }
}

std::optional<Key> provenKey(std::string_view text) {
  std::string_view ip = text;
  if (ip.ends_with("/64")) ip.remove_suffix(3);
  const Address a = Address::of(ip);
  if (!a.known() || a.text() != text) return std::nullopt;
  return a.key();
}

}  // namespace halvo::throttle
