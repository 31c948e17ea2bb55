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
// Memory is bounded in bytes: keys are fixed-size digests (keys.h), at most `maxKeys` of them
// are tracked (about 110 bytes each with their index, as throttle_bench measures), and a key
// whose last failure is given back goes at once. A window with failures within its minute is
// never dropped to make room, so no flood can reset a limit: while every key's window is live,
// a new key is refused instead, until the oldest window ends. `reserveKeys` more are kept for
// the callers that may use them (Room::kReserved: the sources a user name knows), so that a
// flood of strangers that fills the table never shuts them out.
//
// Thread-safe; every call is O(1) amortised.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/core/context.h"
#include "throttle/keys.h"

namespace halvo::throttle {

using platform::Clock;

class Throttle {
 public:
  struct Options {
    int limit = 10;
    Clock::duration window = std::chrono::minutes(1);
    std::size_t maxKeys = 65536;
    // Keys beyond maxKeys that only Room::kReserved may take.
    std::size_t reserveKeys = 0;
    // The steady clock when empty.
    std::function<Clock::time_point()> now;
  };

  Throttle() : Throttle(Options{}) {}
  explicit Throttle(Options options);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Which room a new key may take: the table's own, or its reserve as well.
  enum class Room { kShared, kReserved };

  // How much longer attempts under `key` are refused; zero while they are allowed. A key the
  // table holds no window for is allowed (whether there is room for it is take's question).
  Clock::duration refusedFor(const Key& key);

  // For a credential counted before it is checked, so that attempts under way at once cannot
  // pass the limit together: while `key` is refused, counts nothing and gives how much longer;
  // otherwise counts the attempt as a failure and gives zero, with `reached` (when given) set
  // for the attempt that reaches the limit (once per key and window: the moment to log a
  // warning). A new key finding no room in `room` counts nothing either and is refused until
  // the oldest window ends. One check and count, under one lock.
  Clock::duration take(const Key& key, bool* reached = nullptr, Room room = Room::kShared);
  // Takes back one failure of `key`'s current window: an attempt counted by take whose
  // credential proved right, or was never judged. A key left without failures goes at once.
  void forgive(const Key& key);

  // The keys tracked now.
  std::size_t size() const;

 private:
  struct Window {
    Key key;
    Clock::time_point start;
    int failures = 0;
  };
  using Windows = std::list<Window>;  // oldest window first

  // Drops the windows ended by now from the front.
  void dropEndedLocked(Clock::time_point now);

  Options opts_;
  mutable std::mutex mu_;
  Windows windows_;
  std::unordered_map<Key, Windows::iterator, KeyHash> byKey_;
};

// The Retry-After value for a refusal lasting `d`: whole seconds rounded up, at least 1.
long long retryAfterSeconds(Clock::duration d);

}  // namespace halvo::throttle
