// Server-assisted client-side caching: a connection of its own, switched to RESP3, on which
// Redis announces every change to keys under a set of prefixes (CLIENT TRACKING ON BCAST), so
// that a process may keep copies of those keys in memory and drop each one the moment any
// client changes, deletes or expires its key.
//
// A copy is only as good as the listener's knowledge. `current()` says whether every change
// Redis made up to a short while ago (the trust window) has been delivered: the connection is up
// and a heartbeat PING sent within the window has been answered (Redis answers it after every
// message it queued before, on the same connection). While it is false, copies must not be
// served. When the connection is lost (closed, reset, or a heartbeat unanswered for
// `deadAfter`) messages may have been missed: `lost` is called, and the listener dials again
// with a growing pause until Redis answers. A flush of a database (FLUSHDB, FLUSHALL) is
// announced without key names and is reported through `lost` too.
//
// The invalidation of a key is not tied to a database: Redis names keys only, so a change to a
// key of another database with the same name invalidates too (never the other way round).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/redis/redis.h"

namespace halvo::platform::redis {

class InvalidationListener {
 public:
  struct Handlers {
    // Keys that changed or went away, whoever changed them (this process included).
    std::function<void(const std::vector<std::string>& keys)> invalidated;
    // Every copy may be stale (connection lost, a database flushed). Called on the listener's
    // thread, after current() has turned false.
    std::function<void()> lost;
    // A note for the operator: the connection is lost or back, or tracking is refused
    // ("up", "down: <cause>"). Optional.
    std::function<void(const std::string& what)> note;
  };
  struct Settings {
    std::chrono::milliseconds heartbeat{100};
    std::chrono::milliseconds trustWindow{500};
    std::chrono::milliseconds deadAfter{1500};
    std::chrono::milliseconds retryFirst{50};
    std::chrono::milliseconds retryMax{2000};
    // The connection's name in CLIENT LIST.
    std::string clientName = "halvo-invalidations";
  };

  // Starts the listener's thread, which dials the server of `server` (its address, TLS and
  // credentials; the database does not matter) and keeps the connection up until destroyed.
  InvalidationListener(Options server, std::vector<std::string> prefixes, Handlers handlers,
                       Settings settings);
  InvalidationListener(Options server, std::vector<std::string> prefixes, Handlers handlers)
      : InvalidationListener(std::move(server), std::move(prefixes), std::move(handlers),
                             Settings{}) {}
  // Stops the thread and closes the connection; no handler runs afterwards.
  ~InvalidationListener();
  InvalidationListener(const InvalidationListener&) = delete;
  InvalidationListener& operator=(const InvalidationListener&) = delete;

  // Whether copies may be served at `now` (see above). One atomic load and a comparison.
  bool current(Clock::time_point now) const {
    const int64_t asOf = answeredAsOf_.load(std::memory_order_acquire);
    return asOf != 0 && now.time_since_epoch().count() - asOf <= trustNs_;
  }
  // Connections established so far (tests wait on it).
  uint64_t connections() const { return connections_.load(); }
  // Whether the connection is up and tracking (not the same as current(): a heartbeat may be
  // late).
  bool up() const { return up_.load(); }

 private:
  struct State;
  void run();

  const int64_t trustNs_;
  // The send time of the newest answered heartbeat (steady clock, ns); 0 while not tracking.
  std::atomic<int64_t> answeredAsOf_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<bool> up_{false};
  std::shared_ptr<State> state_;
};

}  // namespace halvo::platform::redis
