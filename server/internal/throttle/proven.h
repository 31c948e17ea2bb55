// The addresses that proved a door's credential (its right token, a console session): the
// sources a token door keeps room for in a full table, as a sign-in door keeps room for the
// sources a user name knows. Held in memory, under fixed-size keys (an IPv4 address, an IPv6
// /64: keys.h), at most `capacity` of them, the least recently proven going first.
//
// Not thread-safe: its owner holds the lock.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "throttle/keys.h"

namespace halvo::throttle {

class Proven {
 public:
  explicit Proven(std::size_t capacity);

  bool holds(const Key& address) const { return byKey_.contains(address); }
  // `address` proved the credential just now: held, as the most recently proven.
  void prove(const Key& address);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::list<Key> order_;  // the least recently proven first
  std::unordered_map<Key, std::list<Key>::iterator, KeyHash> byKey_;
};

}  // namespace halvo::throttle
