// Announcements from PostgreSQL (LISTEN/NOTIFY) on a connection of its own, outside the pool, so
// that a process may keep copies of rows in memory and drop each one the moment any client
// changes it (a trigger on the table calls pg_notify).
//
// A copy is only as good as the listener's knowledge. `current()` says whether every
// announcement committed up to a short while ago (the trust window) has been delivered: the
// connection is up, LISTEN has taken effect, and a heartbeat sent within the window has come
// back. The heartbeat is a notification the listener sends to itself on a channel only it
// listens to; the server delivers notifications in the order their transactions committed, so
// once it arrives, every announcement committed before it was sent has arrived too. While
// current() is false, copies must not be served.
//
// When the connection is lost (closed, reset, a heartbeat unanswered for `deadAfter`),
// announcements may have been missed: `reset` is called, and the listener dials again with a
// growing pause until the server answers. Each connection also begins with `reset`, once
// LISTEN has taken effect and the first heartbeat is back (the server may hand a new listener
// announcements committed before its LISTEN; they all come before that), and before current()
// can turn true, so a copy read before then is never kept past it.
//
// Every step is bounded: dialing by the URL's connect_timeout (else `connectTimeout`), LISTEN
// and each heartbeat by `deadAfter`. Notes never hold the URL's password.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/pg/pg.h"

namespace halvo::platform::pg {

class Listener {
 public:
  struct Handlers {
    // One notification on the channel, whoever sent it (this process included).
    std::function<void(std::string_view payload)> notified;
    // Every copy may be stale (the connection was lost, or is new). Called on the listener's
    // thread, while current() is false.
    std::function<void()> reset;
    // A note for the operator: "up", "down: <cause>". Optional.
    std::function<void(const std::string& what)> note;
  };
  struct Settings {
    std::chrono::milliseconds heartbeat{100};
    std::chrono::milliseconds trustWindow{500};
    std::chrono::milliseconds deadAfter{2000};
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds retryFirst{50};
    std::chrono::milliseconds retryMax{2000};
  };

  // Starts the listener's thread, which dials the server of `config` and keeps the connection
  // up until destroyed. `channel` is a plain identifier (lower-case letters, digits, '_');
  // anything else is refused here.
  static Result<std::unique_ptr<Listener>> start(const PoolConfig& config, std::string channel,
                                                 Handlers handlers, Settings settings);
  static Result<std::unique_ptr<Listener>> start(const PoolConfig& config, std::string channel,
                                                 Handlers handlers) {
    return start(config, std::move(channel), std::move(handlers), Settings{});
  }
  // Stops the thread and closes the connection; no handler runs afterwards.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Whether copies may be served at `now` (see above). One atomic load and a comparison.
  bool current(Clock::time_point now) const {
    const int64_t asOf = answeredAsOf_.load(std::memory_order_acquire);
    return asOf != 0 && now.time_since_epoch().count() - asOf <= trustNs_;
  }
  // Connections that came up so far (LISTEN in effect, first heartbeat back; tests wait on it).
  uint64_t connections() const { return connections_.load(); }
  // The server process of the connection, 0 while there is none (tests end it to cut the
  // connection).
  int backendPid() const { return backendPid_.load(); }

 private:
  struct State;
  Listener(std::shared_ptr<State> state, int64_t trustNs);
  void run();

  const int64_t trustNs_;
  // The send time of the newest heartbeat that came back (steady clock, ns); 0 while not
  // listening.
  std::atomic<int64_t> answeredAsOf_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<int> backendPid_{0};
  std::shared_ptr<State> state_;
};

}  // namespace halvo::platform::pg
