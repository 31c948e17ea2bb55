// Inside the server engine (not for handlers): one connection's state, shared between the event
// loop that watches waiting connections and the handler threads that serve them, and the
// protocol side that reads requests and writes answers on a handler thread.
//
// Every connection stays registered in the handler threads' epoll set, edge-triggered, from
// accept to close, for the events its wait needs (input, or room to write); handing it back
// costs no system call unless that changes. Ownership moves between three holders:
//   - Armed: the connection waits (for its first byte, its next request, the rest of a header
//     or of a body, or for the client to take more of an answer). No thread holds it.
//   - Owned: one handler thread received its readiness event and serves it. An event that
//     arrives meanwhile is noted on the owner word (Noted) instead of being lost: the owner
//     looks again before handing the connection back.
//   - Expired: the loop ended its wait (a time limit, a shutdown). The loop only marks it and
//     wakes it with shutdown(SHUT_RD); the first thread that receives an event of it takes it
//     back to Owned and closes it (after a 408 for a stalled body).
// A waiting connection the quotas choose to give way (for the table, or for the memory) goes
// from Armed to Owned by whoever chose it, which closes it at once (Quotas::flush): the process
// never holds more connections than the table's limit while evicted ones wait for a thread.
// Either way a connection is closed and freed by one thread only, once.
// The owner word carries a generation that changes on every arming, so the loop can never
// expire a connection on the strength of a deadline read before it was armed again.
//
// A Conn is never freed while the server runs: edge-triggered, the set can hand a thread an
// event of a connection that another thread is closing at that moment. A closed Conn stays
// Owned (such an event only notes itself on it) and is used again for a later connection (the
// event is then a spurious wake-up of that one, which finds nothing to read).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/context.h"
#include "platform/http/quotas.h"
#include "platform/http/server.h"

namespace halvo::platform::http::detail {

// What a connection is waiting for while Armed.
enum class Phase : uint8_t {
  New,     // accepted, no byte yet
  Idle,    // between requests of a keep-alive connection
  Header,  // part of a request header
  Body,    // more of a request body the engine gathers before the handler runs
  Linger,  // answered and half-closed: unread input is drained until the client closes
  Write,   // the client has not yet taken the rest of an answer (Outgoing below)
};

// Why the loop expired a connection.
enum class Expiry : uint8_t { None, Timeout, Shutdown, Closed };

// How soon a connection waiting as `phase` gives way to a newcomer in the table, from whom it
// serves: a caller a door let in (`letIn`) keeps its request and its answer, and its idle
// connection gives way after every stranger's; a stranger's gives way whatever it is doing. The
// one place this is decided.
Standing standingOf(Phase phase, bool letIn);

// Unconsumed input of one connection. While a handler thread serves the connection the bytes may
// sit in that thread's scratch space; whatever is left when the connection goes back to waiting
// moves into storage of its own, sized to what is left, and an empty buffer holds no memory.
class InputBuffer {
 public:
  std::string_view data() const { return {buf_ + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for the next read, keeping the total within `max` bytes: the bytes move to the front,
  // or into a larger buffer, when little room is left. Empty once `max` bytes are held.
  std::span<char> room(size_t max);
  void commit(size_t n) { end_ += n; }
  // Borrows `scratch` as storage while nothing is buffered.
  void borrow(std::span<char> scratch);
  // Gives the borrowed scratch back, copying what is left into storage of its own; frees the
  // storage when nothing is left.
  void settle();
  // Frees storage of its own larger than `scratch` (a large header, parsed and gone) by moving
  // what is left into `scratch`, when it fits.
  void shrink(std::span<char> scratch);
  void clear() { begin_ = end_ = 0; }
  // The storage of its own it holds, as allocated (none while it borrows a thread's scratch).
  size_t held() const { return own_ ? allocatedSize(cap_) : 0; }

 private:
  void reallocate(size_t cap);

  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::unique_ptr<char[]> own_;  // buf_ when the storage is our own
};

struct Pending;  // the request being read (the parser and the gathered body), server_conn.cpp
struct PendingDeleter {
  void operator()(Pending* p) const;
};
struct Outgoing;  // the rest of an answer sent as the client takes it, server_conn.cpp
struct OutgoingDeleter {
  void operator()(Outgoing* o) const;
};

struct Conn {
  enum State : uint64_t { kArmed = 0, kOwned = 1, kExpired = 2, kNoted = 3 };
  static constexpr uint64_t kStateMask = 3;

  Conn() { quota.conn = this; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd = -1;
  uint64_t id = 0;
  std::string remote;
  // Whom the connection counts under in the connection table (its address and its network), and
  // whose memory it holds until a door names a credential (its address). Behind a trusted proxy
  // (`proxy`), the client its request names, once its header is in.
  PeerNames names;
  bool proxy = false;
  std::array<uint8_t, 16> socketIp{};  // the peer's own address (the proxy's)
  Clock::time_point acceptedAt;

  // generation << 2 | State; see the top of this file.
  std::atomic<uint64_t> owner{kOwned};  // Armed once registered (reopen)
  // Written by the owner before arming, read by the loop while Armed.
  std::atomic<Phase> phase{Phase::New};
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> since{0};     // when the current wait began (eviction order)
  std::atomic<Expiry> expiry{Expiry::None};

  // The owner's alone.
  InputBuffer in;
  // Its place in the engine's quotas (the connection table, the shared memory); its memory is
  // given back before the connection closes.
  Quota quota;
  std::unique_ptr<Pending, PendingDeleter> pending;
  std::unique_ptr<Outgoing, OutgoingDeleter> out;  // while Phase::Write
  uint32_t interest = 0;                           // the events registered in the set
  bool served = false;                             // a request has been answered on this connection
  // A door let the request in progress (or the last one answered) in, under the credential
  // quota.credential() names: whom the connection serves. A stranger otherwise.
  bool letIn = false;
  bool watched = false;  // in the loop's hang-up watch (Engine::watchHangUp)

  // Hang-up, shared with the loop.
  std::mutex hupMu;
  // The connection the hang-up state below belongs to (its id; 0 while recycled), under hupMu.
  // The loop finds a connection by id, and by the time it tells it of a hang-up the Conn may
  // have been closed and reopened for a later connection: that one must not hear of it.
  uint64_t hupId = 0;
  bool peerGone = false;                 // under hupMu
  const CancelScope* running = nullptr;  // the running request's scope, under hupMu
  // The client of connection `forId` hung up (or the server is closing it): its running
  // request is cancelled, and so is any later one. Ignored once this Conn serves another.
  void hungUp(uint64_t forId) {
    std::lock_guard lock(hupMu);
    if (hupId != forId) return;
    peerGone = true;
    if (running != nullptr) running->cancel();
  }

  enum class Take { Taken, Noted, Expired };
  // On a readiness event: Armed -> Owned (Taken); Owned -> Noted, for the owner to look again
  // (Noted); Expired -> Owned (Expired) when the loop ended its wait first. An expired wait
  // wakes its registration with more than one event (the shutdown, then the client's reset
  // or close), so it too is claimed by exactly one thread: a second one that closed it as well
  // would close a descriptor, and recycle a Conn, that may already serve a later connection.
  // After close: back to a blank connection, still Owned, kept for the next one.
  void recycle() {
    // Owned, whatever ended it (an expired wait too), so that an old event only notes itself.
    owner.store((owner.load(std::memory_order_relaxed) & ~kStateMask) | kOwned,
                std::memory_order_relaxed);
    fd = -1;
    id = 0;
    remote.clear();
    expiry.store(Expiry::None);
    in.clear();
    in.settle();
    pending.reset();
    out.reset();
    served = watched = letIn = proxy = false;
    interest = 0;
    std::lock_guard lock(hupMu);
    hupId = 0;
    peerGone = false;
    running = nullptr;
  }
  // A recycled Conn for a new connection `newId`: Armed, with a generation of its own.
  void reopen(uint64_t newId) {
    id = newId;
    {
      std::lock_guard lock(hupMu);
      hupId = newId;
      peerGone = false;
      running = nullptr;
    }
    const uint64_t w = owner.load(std::memory_order_relaxed);
    owner.store((((w >> 2) + 1) << 2) | kArmed, std::memory_order_release);
  }

  Take take() {
    uint64_t w = owner.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t state = w & kStateMask;
      if (state == kNoted) return Take::Noted;
      const uint64_t next = (w & ~kStateMask) | (state == kOwned ? kNoted : kOwned);
      if (owner.compare_exchange_weak(w, next, std::memory_order_acq_rel))
        return state == kArmed ? Take::Taken : state == kExpired ? Take::Expired : Take::Noted;
    }
  }
};

inline int64_t toNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the protocol side needs of the engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const ServerOptions& options() const = 0;
  virtual const Handler& handler() const = 0;
  virtual const Context& shutdownContext() const = 0;
  // True once a shutdown or close began: answers then close their connection.
  virtual bool stopping() const = 0;
  virtual void logError(std::string_view msg) const = 0;
  // Hands the connection back to wait as `phase` until `deadline` (none when max()), waiting
  // since `since`: for input, or for room to write (Phase::Write); while it waits it gives way
  // to newcomers in the table as `standing` says. True when the caller gave it up; false when an
  // event arrived while the caller owned it: the caller keeps it and must look again (the wait
  // may be over).
  virtual bool arm(Conn& c, Phase phase, Standing standing, Clock::time_point deadline,
                   Clock::time_point since) = 0;
  // Stops events of an owned connection until it is armed again (a handler reads the rest of
  // a body from the socket itself: each piece would wake a handler thread for nothing).
  virtual void quiet(Conn& c) = 0;
  // Admission of a complete request to a handler: false when the handlers are at their limit.
  // Every admitted request is left with leaveHandler().
  virtual bool enterHandler() = 0;
  virtual void leaveHandler() = 0;
  // A running handler's request becomes a long-lived stream: it leaves its handler slot for a
  // stream slot (false, keeping the handler slot, when those are all taken). A stream that
  // began is left with leaveStream() instead of leaveHandler().
  virtual bool enterStream() = 0;
  virtual void leaveStream() = 0;
  // The plan of a body when ServerOptions::planBody is empty: gathered up to maxBufferedBody,
  // the rest streamed in the engine's own maxBodyStreams slots.
  virtual const BodyPlan& defaultPlan() const = 0;
  // What connections may take of the engine: the memory they hold beyond kFreeShare each
  // (ServerOptions::maxGatherMemory and maxHolderMemory), and the connection table.
  virtual Quotas& quotas() = 0;
  // The connection whose handler runs on the calling thread (null once it has returned): its
  // hang-up watch starts when the handler first waits (most quick handlers never need one).
  virtual void handlerRuns(Conn* c) = 0;
  // Starts the loop's hang-up watch of a connection the caller owns (once).
  virtual void watchHangUp(Conn& c) = 0;
  // Closes and forgets the connection. The caller gives it up.
  virtual void close(Conn& c) = 0;
};

// Ends a connection the quotas chose to give way (Quotas::Hooks::close), on the calling thread:
// a request shed while it still came is told 503 (it may try again), an answer going out ends
// unfinished, and the connection is closed, what it held given back.
void endChosen(Engine& engine, Conn& c, Quotas::Ending how);

// Serves one readiness event of a connection: one per handler thread, keeping the answer
// buffers for the next connection, and one for the loop thread (`onLoop`), which reads the
// connections while every handler is busy: it never runs the handler (a complete request gets
// a fixed answer or the 503 refusal) and waits at most a moment for a client to take a refusal.
// The loop leaves connections waiting to write (whose handed-over body may block) to the
// handler threads.
class ConnWorker {
 public:
  explicit ConnWorker(Engine& engine, bool onLoop = false);
  ~ConnWorker();
  ConnWorker(const ConnWorker&) = delete;
  ConnWorker& operator=(const ConnWorker&) = delete;

  // The connection became ready (or was expired): serve what can be served now.
  void onEvent(Conn& c);
  // The same for a connection the caller already took (Taken or Expired) on this thread's behalf.
  void serve(Conn& c, Conn::Take took);

  struct Exchange;

 private:
  Engine& engine_;
  std::unique_ptr<Exchange> ex_;
};

// How many connections wait for their next request in the epoll set. A client has its answer a
// moment before the connection waits again; tests that depend on which connections wait (the
// connection limit's choice) wait for this count.
size_t idleConnections(const Server& server);
// How many connections wait as `phase`, for tests that set up connections in given states.
size_t waitingConnections(const Server& server, Phase phase);

}  // namespace halvo::platform::http::detail
