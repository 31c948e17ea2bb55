/*
 * Runs the listener's thread: dial, handshake, then a loop that reads pushes and sends heartbeats
 * until the connection fails or the destructor stops it. The thread publishes its knowledge
 * through atomics, which current() and up() read without a lock, and calls the handlers itself.
 * State holds the configuration, fixed before the thread starts, and the stop signal, guarded by
 * its mutex. After a failure the trust time is cleared first, then lost is called, then the thread
 * pauses and dials again.
 */
#include "platform/redis/tracking.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/redis/conn.h"

namespace halvo::platform::redis {

namespace {

// Yields ticks of Clock, the unit in which current() counts its argument and to which the
// constructor converts the trust window, so the three can be compared directly.
int64_t nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

bool isInvalidation(const Reply& r) {
  return r.type == Reply::Type::kPush && r.elements.size() == 2 &&
         r.elements[0].type == Reply::Type::kBulk && r.elements[0].str == "invalidate";
}

}  // namespace

// mu guards stopping and intr, which the destructor and the thread share. The configuration fields
// are filled before the thread starts and are read without the lock.
struct InvalidationListener::State {
  Options opts;
  std::vector<std::string> prefixes;
  Handlers handlers;
  Settings settings;
  std::shared_ptr<ssl_ctx_st> tls;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::shared_ptr<SocketInterrupt> intr;  // the current connection's
  std::thread thread;

  void note(const std::string& what) const {
    if (handlers.note) handlers.note(what);
  }
};

InvalidationListener::InvalidationListener(Options server, std::vector<std::string> prefixes,
                                           Handlers handlers, Settings settings)
    : trustNs_(std::chrono::duration_cast<Clock::duration>(settings.trustWindow).count()),
      state_(std::make_shared<State>()) {
  state_->opts = std::move(server);
  state_->prefixes = std::move(prefixes);
  state_->handlers = std::move(handlers);
  state_->settings = std::move(settings);
  if (state_->opts.tls) {
    // A trust store that cannot be loaded leaves the listener without a connection: copies
    // are never served, and the failure is noted on every attempt.
    if (auto tls = makeTlsContext()) state_->tls = std::move(*tls);
  }
  // Started last, because run() reads the state filled in above as soon as it begins.
  state_->thread = std::thread([this] { run(); });
}

// Firing the interrupt wakes a thread busy with its connection, and the notify wakes one pausing
// between attempts. The handlers run on the thread joined here, so a handler must not destroy the
// listener.
InvalidationListener::~InvalidationListener() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    if (state_->intr) state_->intr->fire();
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void InvalidationListener::run() {
  State& st = *state_;
  const Settings& set = st.settings;
  auto pause = set.retryFirst;
  for (;;) {
    auto intr = std::make_shared<SocketInterrupt>();
    {
      // Checking stopping and publishing the interrupt under one lock leaves no gap: either this
      // check sees the stop, or the destructor finds this attempt's interrupt to fire.
      std::lock_guard lock(st.mu);
      if (st.stopping) return;
      st.intr = intr;
    }

    bool wasUp = false;
    // Every way a connection can end returns from this lambda with its cause, so the cleanup below
    // it is written once.
    Status ended = [&]() -> Status {
      if (st.opts.tls && !st.tls) return Fail("tls: trust store could not be loaded");
      auto conn = Conn::dial(st.opts, st.tls.get(), Clock::now() + st.opts.dialTimeout, *intr);
      if (!conn) return std::unexpected(conn.error());
      Conn& c = **conn;

      // HELLO 3 switches the connection to RESP3 (so invalidations come as pushes) and
      // authenticates; the PING after CLIENT TRACKING is the first heartbeat.
      std::string out;
      std::vector<std::string_view> hello = {"HELLO", "3"};
      if (!st.opts.password.empty()) {
        hello.insert(hello.end(), {"AUTH",
                                   st.opts.username.empty() ? std::string_view("default")
                                                            : std::string_view(st.opts.username),
                                   st.opts.password});
      }
      hello.insert(hello.end(), {"SETNAME", set.clientName});
      appendCommand(out, hello);
      std::vector<std::string_view> tracking = {"CLIENT", "TRACKING", "ON", "BCAST"};
      for (const std::string& p : st.prefixes) tracking.insert(tracking.end(), {"PREFIX", p});
      appendCommand(out, tracking);
      std::string_view ping[] = {"PING"};
      appendCommand(out, ping);

      // Taken before the write, so the time never lies after the moment Redis handled the PING. A
      // later stamp would claim knowledge of changes the answer does not cover.
      Clock::time_point pingSent = Clock::now();
      if (auto w = c.write(out, pingSent + st.opts.writeTimeout); !w) return w;
      const char* steps[] = {"hello", "client tracking", "ping"};
      // The three commands went out in one write and Redis answers in order, so each non-push
      // reply belongs to the next step. All three share one deadline.
      for (const char* step : steps) {
        for (;;) {
          auto r = c.read(pingSent + set.deadAfter);
          if (!r) return Wrap(step, r.error());
          if (r->type == Reply::Type::kPush) continue;  // nothing is tracked before the reply
          if (r->type == Reply::Type::kError) return Fail(fmt::format("{}: {}", step, r->str));
          break;
        }
      }
      wasUp = true;
      connections_.fetch_add(1);
      up_.store(true);
      answeredAsOf_.store(nanos(pingSent), std::memory_order_release);
      st.note("up");

      bool outstanding = false;
      for (;;) {
        {
          std::lock_guard lock(st.mu);
          if (st.stopping) return Fail("stopping");
        }
        // With nothing outstanding, the deadline is when the next PING is due; otherwise it is
        // when the connection is given up. With the default settings, if the PING sent at T is
        // answered but the one sent at T+100 ms is not, current() turns false after T+500 ms and
        // the connection ends at T+1600 ms.
        const auto deadline = outstanding ? pingSent + set.deadAfter : pingSent + set.heartbeat;
        auto r = c.read(deadline);
        if (!r) {
          if (!r.error().is(ErrTimeout)) return std::unexpected(r.error());
          if (outstanding) return Fail("heartbeat unanswered");
          pingSent = Clock::now();
          std::string p;
          appendCommand(p, ping);
          if (auto w = c.write(p, pingSent + st.opts.writeTimeout); !w) return w;
          outstanding = true;
          continue;
        }
        if (isInvalidation(*r)) {
          const Reply& keys = r->elements[1];
          if (keys.isNil()) {
            if (st.handlers.lost) st.handlers.lost();  // a database was flushed
            continue;
          }
          std::vector<std::string> names;
          names.reserve(keys.elements.size());
          for (Reply& k : r->elements[1].elements) names.push_back(std::move(k.str));
          if (st.handlers.invalidated) st.handlers.invalidated(names);
          continue;
        }
        // Other pushes are not replies and must not pass for the heartbeat's answer.
        if (r->type == Reply::Type::kPush) continue;
        if (outstanding) {
          // Invalidations that arrived before this answer have already gone through the handler.
          // The release store pairs with the acquire load in current(), so a caller that sees the
          // new time also sees what the handler did.
          answeredAsOf_.store(nanos(pingSent), std::memory_order_release);
          outstanding = false;
        }
      }
    }();

    if (wasUp) {
      // Copies stop being served before they are dropped, so none is served once dropped.
      answeredAsOf_.store(0, std::memory_order_release);
      up_.store(false);
      if (st.handlers.lost) st.handlers.lost();
      pause = set.retryFirst;
    }
    {
      std::unique_lock lock(st.mu);
      if (st.stopping) return;
      st.note("down: " + ended.error().message());
      // The lock is held from the check of stopping until the wait releases it, so a stop cannot
      // slip in between and go unnoticed for the whole pause.
      st.cv.wait_for(lock, pause, [&] { return st.stopping; });
      if (st.stopping) return;
    }
    // Only attempts that never came up lengthen the pause: by default 50, 100, 200, 400, 800,
    // 1600, then 2000 ms.
    if (!wasUp) pause = std::min(pause * 2, set.retryMax);
  }
}

}  // namespace halvo::platform::redis
