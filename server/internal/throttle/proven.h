// The addresses that proved a door's credential (its right token, a console session): the
// sources a token door keeps room for in a full table, as a sign-in door keeps room for the
// sources a user name knows. Held in memory, under fixed-size keys (an IPv4 address, an IPv6
// /64: keys.h), at most `capacity` of them, the least recently proven going first.
//
// The store keeps them too, so that they outlast the process and are shared by every gateway
// on the database: this is what one process knows of them, what it proved itself together with
// what the store said (load). An address is written to the store once, when it is first proven
// here, not each time it proves the credential again; a write that failed (unkept) is made
// again at the address's next proof.
//
// Not thread-safe: its owner holds the lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "throttle/keys.h"

namespace halvo::throttle {

class Proven {
 public:
  explicit Proven(std::size_t capacity);

  bool holds(const Key& address) const { return byKey_.contains(address); }
  // `address` proved the credential just now: held, as the most recently proven. Whether it is
  // to be written to the store: it was not held, or its last write failed.
  bool prove(const Key& address);
  // What the store keeps, most recent first: held from now on, and not written again. Those
  // not held yet count as proven before every one held here, and are taken while there is room.
  void load(const std::vector<Key>& stored);
  // Their writes failed: proved again, they are written again.
  void unkept(const std::vector<Key>& addresses);
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    Key key;
    bool kept = false;  // in the store, or on its way there
  };
  std::size_t capacity_;
  std::list<Entry> order_;  // the least recently proven first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> byKey_;
};

// The key of an address as the store keeps it, in the form Address::text() gives a client's
// ("203.0.113.5", "2001:db8:1:2::/64"); none for any other text (a network, "unknown", a form
// that does not read back as itself).
std::optional<Key> provenKey(std::string_view text);

}  // namespace halvo::throttle
