#include "throttle/proven.h"

#include <algorithm>
#include <utility>

namespace halvo::throttle {

Proven::Proven(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool Proven::prove(const Key& address) {
  if (auto it = byKey_.find(address); it != byKey_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return !std::exchange(it->second->kept, true);
  }
  if (order_.size() >= capacity_) {
    byKey_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back({.key = address, .kept = true});
  byKey_.emplace(address, std::prev(order_.end()));
  return true;
}

void Proven::load(const std::vector<Key>& stored) {
  // Going from the most recent, each new one goes in front of those already taken: the oldest
  // ends up first, and the first to go.
  for (const Key& k : stored) {
    if (auto it = byKey_.find(k); it != byKey_.end()) {
      it->second->kept = true;
      continue;
    }
    if (order_.size() >= capacity_) continue;
    order_.push_front({.key = k, .kept = true});
    byKey_.emplace(k, order_.begin());
  }
}

void Proven::unkept(const std::vector<Key>& addresses) {
  for (const Key& k : addresses) {
    if (auto it = byKey_.find(k); it != byKey_.end()) it->second->kept = false;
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
