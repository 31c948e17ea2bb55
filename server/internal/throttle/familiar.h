// What a user name knows: the sources that signed in as it before, so that its failures are kept
// apart from strangers' (a source it knows is never refused by the strangers' count of the name).
// A source is an address (an IPv4 address, an IPv6 /64) and, at a door that has one, a device
// id, each under its fixed-size key.
//
// A cache in front of the store, which holds what signed in where and is the one source of
// truth: durable, shared by every gateway on the database. An entry is what the store said of
// one user name, used for `fresh` and then read again (so a sign-in recorded by another gateway
// is known within that), together with the sign-ins this process saw itself, known at once and
// kept until the store has them. Bounded per name (the most recent `perName` addresses, and as
// many device ids), so one member's sign-ins never push out another's, and in all (`maxNames`
// entries, `maxKeys` keys, the least recently used going first): an entry evicted costs one
// read of the store, never a member's familiarity.
//
// Beside the entries, the list of the names that signed in at all (members), read from the store
// as a whole and as often: while it is whole, a name outside it knows nothing without a read of
// its own, so a flood of made-up names costs the store nothing. A name signed in here joins it
// at once.
//
// A read that fails (of the list or of any name) holds off every read of the store for `retry`:
// a store that does not answer costs one wait per pause, not one per name asked about, and
// what was known stays in use meanwhile.
//
// Not thread-safe: its owner holds the lock, and reads the store without it (check and
// membersDue say when).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/context.h"
#include "throttle/keys.h"

namespace halvo::throttle {

using platform::Clock;

class Familiarity {
 public:
  struct Options {
    std::size_t maxNames = 4096;
    // Addresses kept per name, most recent first, and as many device ids.
    std::size_t perName = 64;
    // Keys of every entry together.
    std::size_t maxKeys = 65536;
    // How long what the store said is used before it is read again.
    Clock::duration fresh = std::chrono::minutes(1);
    // After a read of the store failed, how long what was known is used before the store is
    // asked anything again, whatever the name.
    Clock::duration retry = std::chrono::seconds(5);
    // How long a sign-in seen here is kept besides what the store says, waiting for its record.
    Clock::duration pending = std::chrono::minutes(10);
    // Members listed at most; a store with more makes the list not whole (each name is then
    // read on its own).
    std::size_t maxMembers = 16384;
  };
  // The source of one attempt: its address's key (none when the address is unknown) and its
  // device id's key (none without a device id).
  struct Source {
    std::optional<Key> address;
    std::optional<Key> device;
  };
  // Whether the name knows the source's address, and its device.
  struct Known {
    bool address = false;
    bool device = false;
  };
  // What the cache knows now, and whether the caller is to read the store (and then say how it
  // went: loaded, failed or abandoned). Of the callers finding a name due (not read yet, or
  // no longer fresh), one at a time reads; the others go on with what is known. Nobody reads
  // while a failed read's pause lasts.
  struct Check {
    Known known;
    bool load = false;
  };

  Familiarity() : Familiarity(Options{}) {}
  explicit Familiarity(Options options);

  Check check(const Key& name, const Source& source, Clock::time_point now);
  // What is known now, asking for nothing.
  Known known(const Key& name, const Source& source) const;
  // What the store said of `name`: the keys of its addresses and device ids, most recent first.
  void loaded(const Key& name, const std::vector<Key>& addresses, const std::vector<Key>& devices,
              Clock::time_point now);
  // The store did not answer: what was known stays in use, and the store is asked again, for
  // this name or any other, no sooner than `retry` from now.
  void failed(const Key& name, Clock::time_point now);
  // The reader went away before the store answered (that says nothing of the store): the next
  // caller reads at once.
  void abandoned(const Key& name);
  // The source signed in as `name` here just now: known from now on.
  void signedIn(const Key& name, const Source& source, Clock::time_point now);

  // Whether the caller is to read the list of members (and then say how it went), under the
  // same rules as an entry: one reader at a time, `fresh`, and no read during a failed read's
  // pause (the list's or a name's).
  bool membersDue(Clock::time_point now);
  // The members' keys the store listed; `whole` when it listed every one.
  void membersLoaded(const std::vector<Key>& names, bool whole, Clock::time_point now);
  void membersFailed(Clock::time_point now);
  void membersAbandoned();

  std::size_t names() const { return entries_.size(); }
  std::size_t keys() const { return keys_ + members_.size() + reading_.size(); }

 private:
  struct Pending {
    Key key;
    Clock::time_point at;
  };
  struct Entry {
    Key name;
    std::vector<Key> addresses;  // what the store said, most recent first
    std::vector<Key> devices;
    std::vector<Pending> pendingAddresses;  // signed in here, the most recent last
    std::vector<Pending> pendingDevices;
    bool loaded = false;
    bool loading = false;
    Clock::time_point loadedAt{};
    std::size_t keys() const {
      return addresses.size() + devices.size() + pendingAddresses.size() + pendingDevices.size();
    }
  };
  using Entries = std::list<Entry>;  // the least recently used first

  // The entry of `name`, made the most recently used; a new, unread one when there is none.
  Entry& use(const Key& name);
  static Known knownIn(const Entry& e, const Source& source);
  // Drops the least recently used entries past the bounds, never `keep`.
  void evict(const Entry& keep);
  // A read failed at `now`: the store is left alone until `retry` has passed.
  void pause(Clock::time_point now);

  Options opts_;
  Entries entries_;
  std::unordered_map<Key, Entries::iterator, KeyHash> byName_;
  std::size_t keys_ = 0;
  // Names without an entry whose store read is under way (one reader each).
  std::unordered_set<Key, KeyHash> reading_;

  std::unordered_set<Key, KeyHash> members_;
  bool membersWhole_ = false;  // read, and listing every member
  bool membersLoaded_ = false;
  bool membersLoading_ = false;
  Clock::time_point membersLoadedAt_{};
  // Until when nothing is read from the store, after a read that failed.
  Clock::time_point storeRetryAt_{};
};

}  // namespace halvo::throttle
