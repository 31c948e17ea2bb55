// The tally of refused attempts per client address, so that a guesser who keeps knocking after
// being refused costs one log line per address and interval, not one per attempt.
//
// The first refusal of an address opens its interval and is to be logged at once (an operator
// sees an attack start); the ones after it within the interval are only counted, and once the
// interval has ended its tally is handed back to be logged with the count. At most `maxKeys`
// addresses are tallied (fixed-size entries); past that the oldest tally is handed back early.
// As in the throttles' tables, one network's share is bounded: once `perNetwork` addresses of
// one network (throttle.h) hold tallies, its further addresses are tallied under the network
// (and logged under its text, "203.0.113.0/24" or "2001:db8:1::/48"), unless the caller says
// the address counts as itself (a source a user name knows, one that proved the credential).
//
// Not thread-safe: its owner holds the lock (and the thread that logs ended tallies).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "throttle/keys.h"
#include "throttle/throttle.h"

namespace halvo::throttle {

using platform::Clock;

class RefusalTally {
 public:
  struct Options {
    Clock::duration interval = std::chrono::minutes(1);
    std::size_t maxKeys = 65536;
    std::size_t perNetwork = 32;
  };
  // The refusals of one address within one interval.
  struct Tally {
    Address address;
    long long refused = 0;
    Clock::time_point first;
    Clock::time_point last;
    // Whether the first refusal was said on its own (its request line); when not, even a lone
    // refusal is left for the tally to say.
    bool firstSaid = true;
  };

  RefusalTally() : RefusalTally(Options{}) {}
  explicit RefusalTally(Options options);

  // Counts one refusal of `client` at `now`, under its own key or, as above, its network's
  // (`own`: always its own). The key of the interval it opens, when it opens one (the refusal to
  // log at once); nothing when it joined an open one. Tallies it pushes out (an ended interval
  // of this key, or the oldest one past the bound) are appended to `ended`.
  std::optional<Key> note(const Client& client, bool own, Clock::time_point now,
                          std::vector<Tally>& ended);
  // Records that the first refusal of the open interval of `key` was not said on its own.
  void firstUnsaid(const Key& key);
  // Hands back the tallies whose interval has ended by `now`, oldest first.
  std::vector<Tally> takeEnded(Clock::time_point now);
  // Hands back every tally (at the end, so that no count goes unsaid).
  std::vector<Tally> takeAll();
  // When the oldest open interval ends; nothing when none is open.
  std::optional<Clock::time_point> nextEnd() const;
  std::size_t size() const { return tallies_.size(); }
  // The networks with at least one address tallied (tests).
  std::size_t networks() const { return census_.size(); }

 private:
  struct Entry {
    Key key;
    Tally tally;
    std::optional<Key> network;  // the network whose census counts it
  };
  using Tallies = std::list<Entry>;  // oldest interval first

  void take(Tallies::iterator it, std::vector<Tally>& out);

  Options opts_;
  Tallies tallies_;
  std::unordered_map<Key, Tallies::iterator, KeyHash> byKey_;
  NetworkCensus census_;
};

}  // namespace halvo::throttle
