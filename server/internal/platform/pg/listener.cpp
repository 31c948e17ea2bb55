#include "platform/pg/listener.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/pg/detail.h"

namespace halvo::platform::pg {

namespace {

int64_t nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

bool plainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }) && !(s[0] >= '0' && s[0] <= '9');
}

void ignoreNotice(void*, const char*) {}

// Owns one libpq connection.
struct Connection {
  PGconn* pg = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (pg != nullptr) PQfinish(pg);
  }
};

}  // namespace

struct Listener::State {
  PoolConfig cfg;
  std::string channel;
  Handlers handlers;
  Settings settings;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int stopFd = -1;  // rung once, at the end
  std::thread thread;

  ~State() {
    if (stopFd >= 0) ::close(stopFd);
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return stopping;
  }
  void note(const std::string& what) const {
    if (handlers.note) handlers.note(what);
  }
  // The masked, one-line text of the connection's last error.
  std::string why(PGconn* pg, std::string_view fallback) const {
    std::string msg = pg != nullptr ? detail::oneLine(PQerrorMessage(pg)) : std::string();
    if (msg.empty()) msg = std::string(fallback);
    return detail::redact(std::move(msg), cfg.secrets);
  }

  enum class Ready { kSocket, kStop, kTimeout };
  // Waits until the socket is ready for `events`, the listener stops, or `deadline` passes.
  Ready wait(int sock, short events, Clock::time_point deadline) const {
    pollfd fds[2] = {{sock, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Ready::kTimeout;
      BlockingRegion waiting;
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return Ready::kStop;
      if (fds[0].revents != 0) return Ready::kSocket;
    }
  }
};

Result<std::unique_ptr<Listener>> Listener::start(const PoolConfig& config, std::string channel,
                                                  Handlers handlers, Settings settings) {
  if (!plainIdentifier(channel)) return Fail("listen: channel is not a plain identifier");
  auto state = std::make_shared<State>();
  state->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stopFd < 0) return Fail(fmt::format("listen: eventfd: {}", std::strerror(errno)));
  state->cfg = config;
  state->channel = std::move(channel);
  state->handlers = std::move(handlers);
  state->settings = settings;
  const int64_t trustNs =
      std::chrono::duration_cast<Clock::duration>(settings.trustWindow).count();
  std::unique_ptr<Listener> l(new Listener(std::move(state), trustNs));
  l->state_->thread = std::thread([self = l.get()] { self->run(); });
  return l;
}

Listener::Listener(std::shared_ptr<State> state, int64_t trustNs)
    : trustNs_(trustNs), state_(std::move(state)) {}

Listener::~Listener() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->stopFd, &one, sizeof one);
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void Listener::run() {
  State& st = *state_;
  const Settings& set = st.settings;
  auto pause = set.retryFirst;
  for (;;) {
    if (st.stopped()) return;
    bool wasUp = false;
    Status ended = [&]() -> Status {
      Connection c;
      // The driver reads and writes UTF-8 whatever the database's encoding.
      const char* keys[] = {"dbname", "client_encoding", "application_name", nullptr};
      const char* values[] = {st.cfg.conninfo.c_str(), "UTF8", "halvo-listener", nullptr};
      c.pg = PQconnectStartParams(keys, values, 1);
      if (c.pg == nullptr) return Fail("connect: out of memory");
      if (PQstatus(c.pg) == CONNECTION_BAD) return Fail("connect: " + st.why(c.pg, "failed"));
      const auto dialBy =
          Clock::now() + (st.cfg.connectTimeout ? *st.cfg.connectTimeout
                                                : std::chrono::duration_cast<Clock::duration>(
                                                      set.connectTimeout));
      for (PostgresPollingStatusType ps = PGRES_POLLING_WRITING; ps != PGRES_POLLING_OK;
           ps = PQconnectPoll(c.pg)) {
        if (ps == PGRES_POLLING_FAILED) return Fail("connect: " + st.why(c.pg, "failed"));
        switch (st.wait(PQsocket(c.pg), ps == PGRES_POLLING_READING ? POLLIN : POLLOUT, dialBy)) {
          case State::Ready::kStop:
            return Fail("stopping");
          case State::Ready::kTimeout:
            return Fail("connect: timeout");
          case State::Ready::kSocket:
            break;
        }
      }
      if (PQsetnonblocking(c.pg, 1) != 0) return Fail("connect: " + st.why(c.pg, "failed"));
      PQsetNoticeProcessor(c.pg, ignoreNotice, nullptr);
      const int pid = PQbackendPID(c.pg);
      // The heartbeat's channel is this connection's alone, so other listeners never see it.
      const std::string beat = fmt::format("{}_hb_{}", st.channel, pid);

      // Sends one simple-protocol text; nothing else may be in flight.
      bool flushing = false;
      auto send = [&](const std::string& sql) -> Status {
        if (PQsendQuery(c.pg, sql.c_str()) != 1) return Fail(st.why(c.pg, "send failed"));
        const int f = PQflush(c.pg);
        if (f < 0) return Fail(st.why(c.pg, "write failed"));
        flushing = f == 1;
        return {};
      };
      // Takes in what arrived: true once the statement in flight has been answered whole.
      // Notifications are handed on in the order they came, heartbeats included.
      std::optional<std::string> echoed;  // the payload of the newest heartbeat back
      auto takeIn = [&](bool& answered) -> Status {
        if (PQconsumeInput(c.pg) == 0) return Fail(st.why(c.pg, "read failed"));
        if (flushing) {
          const int f = PQflush(c.pg);
          if (f < 0) return Fail(st.why(c.pg, "write failed"));
          flushing = f == 1;
        }
        std::optional<Error> failure;
        while (PQisBusy(c.pg) == 0) {
          PGresult* r = PQgetResult(c.pg);
          if (r == nullptr) {
            answered = true;
            break;
          }
          if (PQresultStatus(r) == PGRES_FATAL_ERROR && !failure)
            failure = Error(detail::redact(detail::serverError(r).message(), st.cfg.secrets));
          PQclear(r);
        }
        for (PGnotify* n = PQnotifies(c.pg); n != nullptr; n = PQnotifies(c.pg)) {
          const std::string_view rel = n->relname != nullptr ? n->relname : "";
          const std::string_view extra = n->extra != nullptr ? n->extra : "";
          if (rel == beat) {
            echoed = std::string(extra);
          } else if (rel == st.channel && st.handlers.notified) {
            st.handlers.notified(extra);
          }
          PQfreemem(n);
        }
        if (failure) return Fail(*failure);
        if (PQstatus(c.pg) != CONNECTION_OK) return Fail(st.why(c.pg, "connection lost"));
        return {};
      };
      // Waits, taking in what arrives, until the statement in flight is answered whole.
      auto answer = [&](Clock::time_point by, const char* step) -> Status {
        for (bool answered = false; !answered;) {
          switch (st.wait(PQsocket(c.pg), flushing ? POLLIN | POLLOUT : POLLIN, by)) {
            case State::Ready::kStop:
              return Fail("stopping");
            case State::Ready::kTimeout:
              return Fail(fmt::format("{}: timeout", step));
            case State::Ready::kSocket:
              break;
          }
          if (auto s = takeIn(answered); !s) return Wrap(step, s.error());
        }
        return {};
      };

      // The heartbeat's notification is a transaction of its own: it need not wait for the
      // disk, it is gone once delivered.
      if (auto s = send(fmt::format("SET synchronous_commit TO off; LISTEN {}; LISTEN {}",
                                    st.channel, beat));
          !s)
        return Wrap("listen", s.error());
      if (auto s = answer(Clock::now() + set.deadAfter, "listen"); !s) return s;

      wasUp = true;
      backendPid_.store(pid);

      uint64_t seq = 0;
      bool vouched = false;  // the first heartbeat is back
      Clock::time_point sentAt{};
      bool outstanding = false;  // a heartbeat not yet back
      bool busy = false;         // a heartbeat statement not yet answered whole
      for (;;) {
        const auto now = Clock::now();
        if (!outstanding && !busy && now >= sentAt + set.heartbeat) {
          sentAt = now;
          ++seq;
          if (auto s = send(fmt::format("NOTIFY {}, '{}'", beat, seq)); !s)
            return Wrap("heartbeat", s.error());
          outstanding = busy = true;
        }
        const auto by = outstanding || busy ? sentAt + set.deadAfter : sentAt + set.heartbeat;
        switch (st.wait(PQsocket(c.pg), flushing ? POLLIN | POLLOUT : POLLIN, by)) {
          case State::Ready::kStop:
            return Fail("stopping");
          case State::Ready::kTimeout:
            if (outstanding || busy) return Fail("heartbeat unanswered");
            continue;
          case State::Ready::kSocket:
            break;
        }
        bool answered = false;
        if (auto s = takeIn(answered); !s) return s;
        if (answered) busy = false;
        if (outstanding && echoed == std::to_string(seq)) {
          if (!vouched) {
            // Anything read before LISTEN took effect may have missed its announcement. Reset
            // only now: the server may also hand a new listener announcements committed before
            // its LISTEN, and those all came before this heartbeat.
            vouched = true;
            if (st.handlers.reset) st.handlers.reset();
            connections_.fetch_add(1);
            st.note("up");
          }
          answeredAsOf_.store(nanos(sentAt), std::memory_order_release);
          outstanding = false;
        }
      }
    }();

    if (wasUp) {
      // Copies stop being served before they are dropped, so none is served once dropped.
      answeredAsOf_.store(0, std::memory_order_release);
      backendPid_.store(0);
      if (st.handlers.reset) st.handlers.reset();
      pause = set.retryFirst;
    }
    {
      std::unique_lock lock(st.mu);
      if (st.stopping) return;
      st.note("down: " + ended.error().message());
      st.cv.wait_for(lock, pause, [&] { return st.stopping; });
      if (st.stopping) return;
    }
    if (!wasUp) pause = std::min(pause * 2, set.retryMax);
  }
}

}  // namespace halvo::platform::pg
