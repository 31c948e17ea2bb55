// The addresses that proved a door's credential (its right token, a console session): the
// sources a token door keeps room for in a full table, as a sign-in door keeps room for the
// sources a user name knows. Held in memory, under fixed-size keys (an IPv4 address, an IPv6
// /64: keys.h).
//
// The store keeps them too, so that they outlast the process and are shared by every gateway
// on the database: this is what one process knows of them, what it proved itself together with
// what the store said (load). The store keeps a door's `capacity` most recently proven and drops
// the least recently proven, so a proof is written again once the proof the store holds of the
// address is more than `refreshAfter` old: a source that keeps proving keeps its row, while a
// request does not become a write each time. A write that failed (unkept) is made again at the
// address's next proof.
//
// Rows new to the store are bounded, `newPerWindow` a `window`: every new row pushes out an
// old one, and a credential proven from ever-new networks would otherwise turn the table over
// without end (dead rows and index pages growing faster than autovacuum takes them back). An
// address proven past that bound is held in memory all the same (its room is kept here at
// once) and written at a later proof, once a window has room again. Refreshing a stored row
// takes nothing from that bound: it is at most one write an address a `refreshAfter`.
//
// Memory keeps what the store keeps: the addresses the store holds (or that are on their way to
// it), at most `capacity`, the least recently proven going first, and so never faster than the
// bound of new rows pushes them out of the store. The addresses proven past that bound are held
// apart, at most `capacity` more, pushing out only each other: a burst of proofs from new
// networks cannot push a door's established sources out of memory while the store keeps them.
//
// Not thread-safe: its owner holds the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "throttle/keys.h"

namespace halvo::throttle {

using platform::Clock;

class Proven {
 public:
  struct Options {
    // Addresses the store holds, at most; as many again proven past the bound of new rows.
    std::size_t capacity = 4096;
    // How old the stored proof of an address proving again may be before it is written again.
    Clock::duration refreshAfter = std::chrono::minutes(1);
    // Rows new to the store, at most, within one window. A door's own sources (the operator's
    // few addresses, Radarr's, the publisher's) are a handful, and prove from a new address
    // rarely: 64 takes a burst of them at once. A holder of the credential proving from
    // ever-new networks then turns over at most 64 of a door's 4,096 rows a minute, fewer than
    // autovacuum waits for on such a table (50 + 20% of its rows, about 870): each vacuum finds
    // the dead rows of several minutes, and the space they leave is taken by the next ones, so
    // the table stays near the size of its live rows, its indexes included.
    std::size_t newPerWindow = 64;
    Clock::duration window = std::chrono::minutes(1);
  };
  // What is to be written for a proof.
  enum class Write {
    kNone,
    kAdd,      // a row the store does not hold yet
    kRefresh,  // the store's row, whose proof is old
  };
  // What the store keeps of an address: its key, and how long ago it was last proven there.
  struct Stored {
    Key key;
    Clock::duration age{};
  };

  explicit Proven(Options options);

  bool holds(const Key& address) const { return byKey_.contains(address); }
  // `address` proved the credential at `now`: held, as the most recently proven. What is to be
  // written to the store for it (see the top).
  Write prove(const Key& address, Clock::time_point now);
  // What the store keeps at `now`, most recent first: held from now on, among what the store
  // holds, and written again only once the store's proof is older than refreshAfter. Those not
  // held yet count as proven before every one held here, and are taken while there is room.
  void load(const std::vector<Stored>& stored, Clock::time_point now);
  // A write prove() asked for failed: proved again, the address is written again (a row the
  // store never took, within the bound of new rows).
  void unkept(const Key& address, Write write);
  std::size_t size() const { return stored_.size() + unstored_.size(); }

 private:
  struct Entry {
    Key key;
    // The store holds its row (or it is on its way there), proven at `storedAt`.
    bool stored = false;
    Clock::time_point storedAt{};
  };
  using Entries = std::list<Entry>;  // the least recently proven first
  // Moves `it` to the end of the list for `stored` (the most recently proven there), then drops
  // that list's least recently proven past capacity.
  void place(Entries::iterator it, bool stored);
  Options opts_;
  // Entries whose `stored` is set, and the others: each list bounded on its own.
  Entries stored_;
  Entries unstored_;
  std::unordered_map<Key, Entries::iterator, KeyHash> byKey_;
  // The window of new rows: when it ends, and how many it still takes.
  Clock::time_point newUntil_{};
  std::size_t newLeft_ = 0;
};

// The key of an address as the store keeps it, in the form Address::text() gives a client's
// ("203.0.113.5", "2001:db8:1:2::/64"); none for any other text (a network, "unknown", a form
// that does not read back as itself).
std::optional<Key> provenKey(std::string_view text);

}  // namespace halvo::throttle
