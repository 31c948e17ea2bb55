// Throttling of credential guessing: failed attempts counted per key (a client address, a user
// name), in windows of one minute by default.
//
// A key's window opens at its first failure. Once `limit` failures fall within it, attempts
// under the key are refused for the rest of the window (the caller answers 429 with
// Retry-After); the first failure after the window ended opens a new one. A success does not
// clear the count, so a guesser holding one valid credential gains nothing by using it (an
// attempt counted ahead of its check, take, that proves right gives back its own count alone).
// What is refused is not counted.
//
// A client address is counted as itself, but one network cannot fill the table: once the
// table holds `perNetwork` windows of addresses of one network (an IPv4 /24, an IPv6 /48:
// keys.h), its further addresses, those without a live window of their own, count under the
// network's key and share its limit. So one hosting customer's 65,536 IPv6 /64s take at most
// perNetwork + 1 keys. The census of keys per network follows the table exactly: a window
// counts from the moment it opens until it ends or is given back. An address the caller says
// is its own (an address a user name knows, one that proved the door's credential) counts as
// itself whatever its network holds.
//
// Memory is bounded in bytes: keys are fixed-size digests (keys.h), at most `maxKeys` of them
// are tracked (about 200 bytes each with their index and their network's census, as
// throttle_bench measures), and a key whose last failure is given back goes at once. A window
// with failures within its minute is never dropped to make room, so no flood can reset a
// limit: while every key's window is live, a new key is refused instead (Taken::full), until
// the oldest window ends. `reserveKeys` more are kept for the callers that may use them
// (Room::kReserved), so that a flood of strangers that fills the table never shuts them out.
//
// Thread-safe; every call is O(1) amortised.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/core/context.h"
#include "throttle/keys.h"

namespace halvo::throttle {

using platform::Clock;

// The count of keys per network in a table, for the tables that bound one network's share
// (Throttle, RefusalTally). Not thread-safe: its table's lock guards it.
class NetworkCensus {
 public:
  explicit NetworkCensus(std::size_t perNetwork) : perNetwork_(perNetwork < 1 ? 1 : perNetwork) {}
  // Whether `network` holds its share: a further address of it counts under its key.
  bool full(const std::optional<Key>& network) const;
  void add(const std::optional<Key>& network);
  void remove(const std::optional<Key>& network);
  std::size_t size() const { return counts_.size(); }

 private:
  std::size_t perNetwork_;
  std::unordered_map<Key, std::uint32_t, KeyHash> counts_;
};

class Throttle {
 public:
  struct Options {
    int limit = 10;
    Clock::duration window = std::chrono::minutes(1);
    std::size_t maxKeys = 65536;
    // Keys beyond maxKeys that only Room::kReserved may take.
    std::size_t reserveKeys = 0;
    // Windows of one network's addresses before its further addresses count under its key.
    std::size_t perNetwork = 32;
    // The steady clock when empty.
    std::function<Clock::time_point()> now;
  };

  // Which room a new key may take: the table's own, or its reserve as well.
  enum class Room { kShared, kReserved };

  // What take did.
  struct Taken {
    // How much longer the attempt is refused; zero when it was counted.
    Clock::duration refused{};
    // The key counted (or refused) under: the attempt's own or its network's (for forgive).
    Key key;
    // Counted (or refused) under the network's key.
    bool network = false;
    // This failure reached the limit (once per key and window: the moment to log a warning).
    bool reached = false;
    // Refused for want of room: a new key and a full table.
    bool full = false;
    // The window it was counted in (for forgive): each window opened has a serial of its own.
    std::uint64_t window = 0;
    // It was counted (take, or takeIf where the credential proved wrong).
    bool counted = false;
  };

  Throttle() : Throttle(Options{}) {}
  explicit Throttle(Options options);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // How much longer attempts under `key` itself are refused; zero while they are allowed. A key
  // the table holds no window for is allowed (whether there is room for it is take's question).
  Clock::duration refusedFor(const Key& key);

  // For a credential counted before it is checked, so that attempts under way at once cannot
  // pass the limit together: while `key` is refused, counts nothing and says how much longer;
  // otherwise counts the attempt as a failure. A new key finding no room in `room` counts
  // nothing either and is refused until the oldest window ends. One check and count, under one
  // lock.
  Taken take(const Key& key, Room room = Room::kShared);
  // The same for a client address: under its own key, or its network's as above (`own`: always
  // its own).
  Taken take(const Client& client, Room room = Room::kShared, bool own = false);
  // For a credential checked where its client is not refused, and counted only when wrong (a
  // token, compared at once): what take(client, room, own) decides, the same steps whatever the
  // credential; only where that refuses nothing is `wrong` asked (once, under the same lock, so
  // that no attempt passes the limit meanwhile), and the attempt counted when it says so
  // (Taken::counted). A right credential is let in or refused exactly where a wrong one would
  // be, and never counted.
  Taken takeIf(const Client& client, Room room, bool own, const std::function<bool()>& wrong);
  // Takes back one failure of `key` (Taken::key) counted in the window `window` (Taken::window):
  // an attempt counted by take whose credential proved right, or was never judged. Nothing when
  // that window has ended meanwhile: a window opened since holds none of it, and the failures it
  // holds are others'. (The window is known by its serial, not by when the attempt read the
  // clock: an attempt that read it first may take the lock after another opened the window.) A key
  // left without failures goes at once, unless its limit was reached in this window: that stays
  // said, so that attempts given back and made again do not reach it anew. `unsaid`: the failure
  // given back is the one that reached the limit (Taken::reached) and nobody said so; it is reached
  // when it is again.
  void forgive(const Key& key, std::uint64_t window, bool unsaid = false);

  // The keys tracked now.
  std::size_t size() const;
  // The networks with at least one window of an address of theirs (tests).
  std::size_t networks() const;

 private:
  struct Window {
    Key key;
    Clock::time_point start;
    std::uint64_t serial = 0;
    int failures = 0;
    std::optional<Key> network;  // the network whose census counts it
    bool reached = false;        // the limit was reached within it
  };
  using Windows = std::list<Window>;  // oldest window first

  // `key`'s, or the network's of `client` (whose own key is `key`) when given, not `own` and
  // full; counted unless `wrong` is given and says otherwise.
  Taken take(const Key& key, const Client* client, Room room, bool own,
             const std::function<bool()>* wrong = nullptr);
  // What take decides for it, in `t` (refused or not, under which key), and the window it
  // would count in: windows_.end() for one take opens.
  Windows::iterator judgeLocked(const Key& key, const Client* client, Room room, bool own,
                                Clock::time_point now, Taken& t);
  void eraseLocked(Windows::iterator it);
  // Drops the windows ended by now from the front.
  void dropEndedLocked(Clock::time_point now);

  Options opts_;
  mutable std::mutex mu_;
  Windows windows_;
  std::unordered_map<Key, Windows::iterator, KeyHash> byKey_;
  NetworkCensus census_;
  std::uint64_t serials_ = 0;  // the last window's
};

// The Retry-After value for a refusal lasting `d`: whole seconds rounded up, at least 1.
long long retryAfterSeconds(Clock::duration d);

}  // namespace halvo::throttle
