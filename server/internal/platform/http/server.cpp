// The server engine: an event loop thread and a pool of handler threads around one epoll set.
//
// Waiting connections hold no thread. Every connection sits in the handler threads' epoll set,
// registered edge-triggered; an idle handler thread waits in epoll_wait, takes the next ready
// connection, reads and serves what has arrived (calling the handler once a request's header,
// and as much of its body as its route reads, is in), and hands the connection back to the set.
// A handler keeps its thread for as long as it runs; what the client has not taken when it
// returns goes on from the set.
//
// The pool keeps the cores busy (`target`: one per CPU) with as few wake-ups as it can. A thread
// that starts waiting inside a BlockingRegion stops counting as runnable; when no thread is
// polling the set and fewer than `target` are runnable, it wakes a parked thread, or has the loop
// start one, to take the next event in its place. A thread that finishes its event while
// `target` threads already poll parks instead of polling too. So the cores stay busy while
// handlers wait on PostgreSQL, Redis or upstreams, a thread that blocks usually finds a poller
// already in place (no wake-up of ours), and idle threads do not compete for events on a few
// cores. Parked threads above minHandlerThreads end after kRetireAfter.
//
// The loop thread owns what must never wait behind handlers: accepting (all pending
// connections at once, whatever the handlers are doing), the time limits of waiting
// connections, the connection limit, hang-up notices for running requests, and starting
// threads. It also notices waits nobody marked: when no thread has polled the set for
// kStarveCheck while events wait, it wakes or starts threads.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/core/syserr.h"
#include "platform/http/server_conn.h"

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;
using detail::Conn;
using detail::Expiry;
using detail::Phase;
using detail::toNanos;

// A connection that has not sent its first byte this long after accept counts as idle when
// shutting down.
constexpr auto kNewConnGrace = 5s;
constexpr auto kShutdownPoll = 20ms;
// No thread polled and none took an event for this long while events wait: wake or add threads.
constexpr auto kStarveCheck = 10ms;
constexpr int kRetireAfterMs = 10'000;
// Descriptors kept free of connections for the rest of the process (database, Redis, upstream
// calls, files).
constexpr rlim_t kReservedFds = 256;

// A counting semaphore on one futex word, for parked threads: a release costs a futex wake only
// when a thread waits, and a timed wait sleeps in the kernel (libstdc++'s timed semaphore wait
// polls with sched_yield and nanosleep).
class ParkingLot {
 public:
  void release() {
    permits_.fetch_add(1);
    if (waiters_.load() > 0) futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
  // False when `limit` passed without a permit.
  bool acquireFor(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      int p = permits_.load();
      while (p > 0) {
        if (permits_.compare_exchange_weak(p, p - 1)) return true;
      }
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      waiters_.fetch_add(1);
      futex(FUTEX_WAIT_PRIVATE, 0, &ts);  // returns at once unless no permit is there
      waiters_.fetch_sub(1);
    }
  }
  void acquire() {
    while (!acquireFor(std::chrono::hours(1))) {
    }
  }

 private:
  long futex(int op, int val, const timespec* ts) {
    return ::syscall(SYS_futex, reinterpret_cast<int*>(&permits_), op, val, ts, nullptr, 0);
  }
  std::atomic<int> permits_{0};
  std::atomic<int> waiters_{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));

// Tags of the loop's epoll events; connection ids start above them.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWorkTag = 2;  // the handler threads' set, watched while every handler is busy
constexpr uint64_t kFirstConnId = 3;

std::string formatSockaddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

struct ListenTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dualStack = false;  // the IPv6 wildcard, which also takes IPv4
};

Result<ListenTarget> resolveListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535)
    return Fail(fmt::format("invalid port \"{}\"", portText));

  ListenTarget t;
  auto v6 = [&](const in6_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&t.addr);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    s->sin6_addr = a;
    t.len = sizeof(sockaddr_in6);
  };
  auto v4 = [&](const in_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in*>(&t.addr);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    s->sin_addr = a;
    t.len = sizeof(sockaddr_in);
  };
  in_addr a4;
  in6_addr a6;
  if (host.empty() || host == "::") {
    v6(in6addr_any);
    t.dualStack = true;
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    v4(a4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    v6(a6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    const addrinfo* pick = res;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    if (pick->ai_family == AF_INET)
      v4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
    else
      v6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    freeaddrinfo(res);
  }
  return t;
}

int toMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), INT32_MAX));
}

}  // namespace

struct Server::Impl final : public detail::Engine {
  ServerOptions opts;
  Handler handlerFn;
  CancelScope shutdownScope = Context::background().withCancel();

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  std::string boundAddr;
  size_t connLimit = 0;  // maxConnections, lowered to what the descriptor limit allows
  bool serving = false;
  bool shuttingDown = false;
  bool sweepNow = false;
  bool loopStop = false;
  std::optional<Error> acceptFailure;
  std::atomic<bool> inShutdown{false};
  uint64_t nextId = kFirstConnId;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Conn>> spare;  // closed connections, kept for new ones

  int loopEp = -1;
  int loopWake = -1;  // eventfd
  int workEp = -1;
  int workStop = -1;  // eventfd, readable once the handler threads must end
  std::thread loopThread;

  // The handler threads.
  int target = 2;      // runnable threads wanted: the CPUs
  size_t poolMax = 0;  // maxHandlerThreads + kSpareThreads + maxStreams
  std::atomic<size_t> threads{0};
  std::atomic<int> active{0};       // polling, or running and not inside a BlockingRegion
  std::atomic<size_t> idle{0};      // polling
  std::atomic<size_t> handling{0};  // inside a handler, streams aside
  std::atomic<size_t> streams{0};   // handlers streaming (beginStream)
  // What connections may take: the table's share per peer, the memory beyond kFreeShare each.
  detail::Quotas quotaRules{
      {.memory = opts.maxGatherMemory, .holderShare = opts.maxHolderMemory},
      {.choose = chooseConn,
       .shed = shedConn,
       .close = [this](Conn& c, detail::Quotas::Ending how) { detail::endChosen(*this, c, how); },
       .tell = opts.boundLog}};
  // Without planBody: the engine's own slots for handlers reading a large body from the socket.
  BodySlots bodySlots{opts.maxBodyStreams};
  BodyPlan defaultBodyPlan{.limit = UINT64_MAX, .streams = &bodySlots};
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> supervising{false};
  std::atomic<bool> loopWatches{false};  // workInLoop, for leaveHandler
  std::atomic<bool> spawnWanted{false};
  // Parked threads wait on the semaphore; `unclaimed` counts those no waker has claimed yet.
  // Lock-free: a thread that starts waiting pays at most one futex wake for its substitute.
  ParkingLot parkSem;
  std::atomic<int> unclaimed{0};
  std::atomic<bool> parkStop{false};
  bool poolClosed = false;                         // under mu: no more threads start
  uint64_t nextWorker = 0;                         // under mu
  std::unordered_map<uint64_t, std::thread> pool;  // under mu
  std::vector<uint64_t> retired;                   // under mu

  // The loop thread's own.
  bool listenInEpoll = false;
  // While every handler is busy no handler thread polls the set: the loop watches it and serves
  // (refuses, or answers fixedAnswers) what arrives, leaving waits to write for later.
  bool workInLoop = false;
  bool workEnded = false;       // the handler threads were told to end
  std::vector<Conn*> deferred;  // owned by the loop until a handler thread is free
  bool acceptPaused = false;
  Clock::time_point acceptRetryAt = Clock::time_point::max();
  std::chrono::milliseconds acceptBackoff{0};

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handlerFn(std::move(h)) {
    if (opts.maxHandlerThreads == 0) opts.maxHandlerThreads = 1;
    // As many runnable threads as can run at once: on a few cores, more only add wake-ups that
    // find nothing to do.
    cpu_set_t cpus;
    size_t ncpu = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    target = static_cast<int>(std::max<size_t>(ncpu, 1));
    if (opts.minHandlerThreads == 0) opts.minHandlerThreads = std::max<size_t>(ncpu, 2);
    opts.minHandlerThreads = std::clamp<size_t>(opts.minHandlerThreads, 1, opts.maxHandlerThreads);
    // A stream waits on its thread for as long as it lasts: the threads streams may hold come
    // on top of those the handlers and the spare work need, so streams never starve the pool.
    poolMax = opts.maxHandlerThreads + kSpareThreads + opts.maxStreams;
    // Where doors name callers, the slots are shared by standing as the memory is.
    quotaRules.setHandlerSlots(opts.maxHandlerThreads, static_cast<bool>(opts.judgeHeader));
    loopEp = ::epoll_create1(EPOLL_CLOEXEC);
    workEp = ::epoll_create1(EPOLL_CLOEXEC);
    loopWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    workStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(loopEp, EPOLL_CTL_ADD, loopWake, &ev);
    ev.data.ptr = nullptr;
    ::epoll_ctl(workEp, EPOLL_CTL_ADD, workStop, &ev);
    loopThread = std::thread([this] { loop(); });
  }

  ~Impl() override {
    forceClose();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return conns.empty() && !serving; });
    }
    // Handler threads end one after another: each passes the stop on as it leaves.
    wakeFd(workStop);
    parkStop = true;
    while (wakeParked()) {
    }
    std::unordered_map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu);
      poolClosed = true;
      all.swap(pool);
    }
    for (auto& [id, t] : all) t.join();
    {
      std::lock_guard lock(mu);
      loopStop = true;
    }
    wakeFd(loopWake);
    loopThread.join();
    ::close(workEp);
    ::close(loopEp);
    ::close(workStop);
    ::close(loopWake);
  }

  static void wakeFd(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }

  // ---- Engine ----

  const ServerOptions& options() const override { return opts; }
  const Handler& handler() const override { return handlerFn; }
  const Context& shutdownContext() const override { return shutdownScope.ctx(); }
  bool stopping() const override { return inShutdown.load(std::memory_order_relaxed); }
  void logError(std::string_view msg) const override {
    if (opts.errorLog) opts.errorLog(msg);
  }

  // The events a connection waiting as `phase` is registered for. Waiting to write listens for
  // room only: input that arrives meanwhile (a pipelined request, a half-close) waits its turn.
  static uint32_t interestFor(Phase phase) {
    return phase == Phase::Write ? EPOLLOUT | EPOLLET : EPOLLIN | EPOLLRDHUP | EPOLLET;
  }

  // Changes the registration of a connection the caller owns (or the loop holds), when needed.
  // A change reports the events that are already due, as an arrival would.
  void setInterest(Conn& c, uint32_t events) {
    if (c.interest == events) return;
    c.interest = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(workEp, EPOLL_CTL_MOD, c.fd, &ev);
  }

  bool arm(Conn& c, Phase phase, detail::Standing standing, Clock::time_point deadline,
           Clock::time_point since) override {
    c.phase.store(phase, std::memory_order_relaxed);
    c.deadline.store(deadline == Clock::time_point::max() ? 0 : toNanos(deadline),
                     std::memory_order_relaxed);
    c.since.store(toNanos(since), std::memory_order_relaxed);
    // Registered before it is given up: an event from now on is either noted on the owner word
    // (and seen below) or taken by the thread that receives it.
    setInterest(c, interestFor(phase));
    uint64_t w = c.owner.load(std::memory_order_relaxed);
    const uint64_t armed = (((w >> 2) + 1) << 2) | Conn::kArmed;
    // Listed for the wait it is armed for before it is: the table never sees it waiting unlisted.
    quotaRules.waits(c, standing, armed >> 2, toNanos(since));
    for (;;) {
      if ((w & Conn::kStateMask) == Conn::kNoted) {
        c.owner.store((w & ~Conn::kStateMask) | Conn::kOwned, std::memory_order_relaxed);
        return false;
      }
      if (c.owner.compare_exchange_weak(w, armed, std::memory_order_acq_rel)) return true;
    }
  }

  void quiet(Conn& c) override { setInterest(c, EPOLLET); }

  bool enterHandler() override {
    size_t h = handling.fetch_add(1, std::memory_order_relaxed);
    if (h < opts.maxHandlerThreads) {
      // The last slot: no handler thread will be left to read new requests, the loop does.
      if (h + 1 == opts.maxHandlerThreads) wakeFd(loopWake);
      return true;
    }
    handling.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void leaveHandler() override {
    // A slot free again: the loop hands the set back to the handler threads.
    if (handling.fetch_sub(1, std::memory_order_relaxed) == opts.maxHandlerThreads &&
        loopWatches.load(std::memory_order_relaxed))
      wakeFd(loopWake);
  }

  bool enterStream() override {
    if (streams.fetch_add(1, std::memory_order_relaxed) >= opts.maxStreams) {
      streams.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    leaveHandler();
    return true;
  }
  void leaveStream() override { streams.fetch_sub(1, std::memory_order_relaxed); }

  const BodyPlan& defaultPlan() const override { return defaultBodyPlan; }

  detail::Quotas& quotas() override { return quotaRules; }

  // The table's choice of a waiting connection listed for the wait `ticket` names (the owner
  // word's generation when it was armed): taken from the set by the quotas, which close it at
  // once, when it still waits so.
  static detail::Quotas::Choice chooseConn(Conn& c, uint64_t ticket) {
    using Choice = detail::Quotas::Choice;
    uint64_t w = c.owner.load(std::memory_order_acquire);
    if ((w >> 2) < ticket) return Choice::Busy;  // its owner is arming it for that wait
    if ((w >> 2) != ticket || (w & Conn::kStateMask) != Conn::kArmed) return Choice::Stale;
    return c.owner.compare_exchange_strong(w, (w & ~Conn::kStateMask) | Conn::kOwned,
                                           std::memory_order_acq_rel)
               ? Choice::Taken
               : Choice::Stale;
  }

  // The memory's choice: a waiting connection still sending its request, or holding an answer its
  // client does not take, is taken to be closed at once.
  static bool shedConn(Conn& c) {
    uint64_t w = c.owner.load(std::memory_order_acquire);
    if ((w & Conn::kStateMask) != Conn::kArmed) return false;
    const Phase phase = c.phase.load(std::memory_order_relaxed);
    if (phase != Phase::Header && phase != Phase::Body && phase != Phase::Write) return false;
    return c.owner.compare_exchange_strong(w, (w & ~Conn::kStateMask) | Conn::kOwned,
                                           std::memory_order_acq_rel);
  }

  void handlerRuns(Conn* c) override {
    if (threadHooks != nullptr) threadHooks->serving = c;
  }

  void watchHangUp(Conn& c) override {
    if (c.watched) return;
    c.watched = true;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c.id;
    ::epoll_ctl(loopEp, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void close(Conn& c) override {
    const int fd = c.fd;
    std::lock_guard lock(mu);
    auto it = conns.find(c.id);
    if (it != conns.end()) {
      quotaRules.leave(c);
      // Kept for a later connection, never freed while serving (server_conn.h).
      c.recycle();
      spare.push_back(std::move(it->second));
      conns.erase(it);
    }
    // Closed only once the connection has left the table, under the same lock: a forced close
    // shuts down every descriptor in the table, and a number closed while still listed could by
    // then belong to another socket of the process.
    ::close(fd);
    // Only a shutdown waits for connections to end; waking serve()'s wait for every close
    // cost a contended mutex and futex calls per connection.
    if (shuttingDown) cv.notify_all();
  }

  // ---- listening ----

  Status listen() {
    std::lock_guard lock(mu);
    if (listenFd >= 0) return Ok();
    if (shuttingDown) return Fail(ErrServerClosed);
    auto fail = [&](std::string_view what) {
      return Fail(fmt::format("listen tcp {}: {}", opts.addr, what));
    };
    auto target = resolveListenAddr(opts.addr);
    if (!target) return fail(target.error().message());
    constexpr int kFlags = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
    int fd = ::socket(target->addr.ss_family, kFlags, 0);
    if (fd < 0 && target->dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
      // No IPv6 on this host: the wildcard falls back to IPv4.
      auto* s4 = reinterpret_cast<sockaddr_in*>(&target->addr);
      uint16_t port = reinterpret_cast<sockaddr_in6*>(&target->addr)->sin6_port;
      target->addr = {};
      s4->sin_family = AF_INET;
      s4->sin_port = port;
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
      target->len = sizeof(sockaddr_in);
      target->dualStack = false;
      fd = ::socket(AF_INET, kFlags, 0);
    }
    if (fd < 0) return fail("socket: " + errnoText(errno));
    int on = 1, off = 0, keepIdle = 15, keepInterval = 15;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (target->dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Accepted connections inherit these.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepIdle, sizeof keepIdle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepInterval, sizeof keepInterval);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0) {
      int e = errno;
      ::close(fd);
      return fail("bind: " + errnoText(e));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int e = errno;
      ::close(fd);
      return fail("listen: " + errnoText(e));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    boundAddr = formatSockaddr(bound);
    listenFd = fd;
    // Above the descriptor limit accept would fail instead of making room.
    connLimit = opts.maxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      rlim_t usable = rl.rlim_cur > 2 * kReservedFds ? rl.rlim_cur - kReservedFds : rl.rlim_cur / 2;
      connLimit = std::min<size_t>(connLimit, usable);
    }
    connLimit = std::max<size_t>(connLimit, 1);
    quotaRules.setConnectionLimit(connLimit, opts.maxConnectionsPerPeer);
    return Ok();
  }

  Status serve() {
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return Fail(ErrServerClosed);
      if (serving) return Fail("http: serve called while already serving");
    }
    if (auto st = listen(); !st) return st;
    std::unique_lock lock(mu);
    if (shuttingDown) return Fail(ErrServerClosed);
    serving = true;
    while (threads.load() < opts.minHandlerThreads) {
      if (!spawnLocked()) break;
    }
    wakeFd(loopWake);
    cv.wait(lock, [&] { return listenFd < 0; });
    serving = false;
    cv.notify_all();
    if (acceptFailure) {
      Error failure = *acceptFailure;
      acceptFailure.reset();
      return Fail(failure);
    }
    return Fail(ErrServerClosed);
  }

  // ---- the handler threads ----

  bool spawnLocked() {
    if (poolClosed || threads.load() >= poolMax) return false;
    uint64_t wid = nextWorker++;
    threads.fetch_add(1);
    active.fetch_add(1);  // counted before it runs, so that no second substitute is asked for
    try {
      pool.emplace(wid, std::thread([this, wid] { work(wid); }));
      return true;
    } catch (const std::system_error& e) {
      threads.fetch_sub(1);
      active.fetch_sub(1);
      logError(fmt::format("http: cannot start a handler thread: {}", e.what()));
      return false;
    }
  }

  // Ends a thread above the minimum; false when it must stay.
  bool retire() {
    size_t t = threads.load();
    while (t > opts.minHandlerThreads) {
      if (threads.compare_exchange_weak(t, t - 1)) return true;
    }
    return false;
  }

  // What a handler thread tells the pool about its waits.
  struct ThreadHooks final : BlockingObserver {
    explicit ThreadHooks(Impl& i) : impl(i) {}
    void blockingBegins() noexcept override {
      if (serving != nullptr && !serving->watched) impl.watchHangUp(*serving);
      // A thread polling already takes the next event; without one, and with a core free, one
      // is found.
      if (impl.active.fetch_sub(1) - 1 < impl.target && impl.idle.load() == 0) impl.substitute();
    }
    void blockingEnds() noexcept override { impl.active.fetch_add(1); }
    Impl& impl;
    Conn* serving = nullptr;  // whose handler runs on this thread
  };
  static inline thread_local ThreadHooks* threadHooks = nullptr;

  // Fewer threads runnable than CPUs: a parked thread polls in a waiting one's place, or the
  // loop starts one.
  void substitute() noexcept {
    if (wakeParked()) return;
    if (threads.load() < poolMax && !spawnWanted.exchange(true)) wakeFd(loopWake);
  }

  bool wakeParked() noexcept {
    int n = unclaimed.load();
    while (n > 0) {
      if (unclaimed.compare_exchange_weak(n, n - 1)) {
        parkSem.release();
        return true;
      }
    }
    return false;
  }

  // After an event: with `target` threads polling already, more would only be woken in turn
  // for events they find taken; this one parks instead (and stops counting as active).
  bool mustPark() {
    if (idle.load() < static_cast<size_t>(target)) return false;
    active.fetch_sub(1);
    return true;
  }

  enum class Parked { Poll, Retire, Stop };
  // Waits to be told to poll (then counts as active again), or ends the thread.
  Parked park() {
    unclaimed.fetch_add(1);
    for (;;) {
      // A stop that began before this thread counted itself has woken nobody for it.
      if (!parkStop.load() && parkSem.acquireFor(std::chrono::milliseconds(kRetireAfterMs))) break;
      // Idle for a while: withdraw, unless a waker has claimed this thread already (then its
      // permit is on its way).
      int n = unclaimed.load();
      bool withdrawn = false;
      while (n > 0 && !withdrawn) withdrawn = unclaimed.compare_exchange_weak(n, n - 1);
      if (!withdrawn) {
        parkSem.acquire();
        break;
      }
      if (parkStop.load()) return Parked::Stop;
      if (retire()) return Parked::Retire;
      unclaimed.fetch_add(1);
    }
    if (parkStop.load()) return Parked::Stop;
    active.fetch_add(1);
    return Parked::Poll;
  }

  void work(uint64_t wid) {
    detail::ConnWorker worker(*this);
    ThreadHooks hooks(*this);
    setBlockingObserver(&hooks);
    threadHooks = &hooks;
    bool retiring = false;
    bool counted = true;  // in `active`
    for (;;) {
      if (mustPark()) {
        counted = false;
        Parked p = park();
        if (p != Parked::Poll) {
          retiring = p == Parked::Retire;
          break;
        }
        counted = true;
      }
      idle.fetch_add(1);
      int timeout =
          threads.load(std::memory_order_relaxed) > opts.minHandlerThreads ? kRetireAfterMs : -1;
      epoll_event ev{};
      int n = ::epoll_wait(workEp, &ev, 1, timeout);
      if (idle.fetch_sub(1) == 1 && !supervising.exchange(true)) wakeFd(loopWake);
      if (n < 0) {
        if (errno == EINTR) continue;
        logError(fmt::format("http: epoll_wait: {}", errnoText(errno)));
        break;
      }
      if (n == 0) {
        if (retire()) {
          retiring = true;
          break;
        }
        continue;
      }
      if (ev.data.ptr == nullptr) {
        wakeFd(workStop);  // the next thread waiting sees it too
        break;
      }
      progress.fetch_add(1, std::memory_order_relaxed);
      worker.onEvent(*static_cast<Conn*>(ev.data.ptr));
    }
    setBlockingObserver(nullptr);
    threadHooks = nullptr;
    if (counted) active.fetch_sub(1);
    if (!retiring) threads.fetch_sub(1);
    std::lock_guard lock(mu);
    retired.push_back(wid);
    cv.notify_all();
  }

  void joinRetired() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (uint64_t wid : retired) {
        auto it = pool.find(wid);
        if (it == pool.end()) continue;  // the destructor took it
        done.push_back(std::move(it->second));
        pool.erase(it);
      }
      retired.clear();
    }
    for (auto& t : done) t.join();
  }

  // ---- the loop ----

  Clock::duration sweepTick() const {
    Clock::duration shortest = 250ms;
    for (auto d : {opts.readHeaderTimeout, opts.idleTimeout, opts.bodyTimeout})
      if (d > Clock::duration::zero()) shortest = std::min(shortest, d / 10);
    return std::max<Clock::duration>(shortest, 5ms);
  }

  bool saturated() const {
    return handling.load(std::memory_order_relaxed) >= opts.maxHandlerThreads;
  }

  // Watches the handler threads' set from the loop while every handler is busy, and stops when
  // one is free again, handing back what it left waiting.
  void watchWork() {
    const bool want = saturated() && !workEnded;
    if (want == workInLoop) return;
    if (want) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWorkTag;
      workInLoop = ::epoll_ctl(loopEp, EPOLL_CTL_ADD, workEp, &ev) == 0;
      loopWatches.store(workInLoop);
      return;
    }
    ::epoll_ctl(loopEp, EPOLL_CTL_DEL, workEp, nullptr);
    workInLoop = false;
    loopWatches.store(false);
    for (Conn* c : deferred) handBack(*c);
    deferred.clear();
  }

  // Gives a connection the loop took without serving it back to the handler threads: it is
  // registered anew while still owned (which reports what is due; a thread that receives that
  // only notes it) and then armed. Owning it until then keeps anyone from closing it, so the
  // descriptor cannot belong to another connection by the time it is registered.
  void handBack(Conn& c) {
    for (;;) {
      epoll_event ev{};
      ev.events = c.interest;
      ev.data.ptr = &c;
      ::epoll_ctl(workEp, EPOLL_CTL_MOD, c.fd, &ev);
      uint64_t w = c.owner.load(std::memory_order_relaxed);
      const uint64_t armed = (((w >> 2) + 1) << 2) | Conn::kArmed;
      quotaRules.waits(c, c.quota.standing, armed >> 2, c.since.load(std::memory_order_relaxed));
      bool noted = false;
      for (;;) {
        if ((w & Conn::kStateMask) == Conn::kNoted) {
          c.owner.store((w & ~Conn::kStateMask) | Conn::kOwned, std::memory_order_relaxed);
          noted = true;
          break;
        }
        if (c.owner.compare_exchange_weak(w, armed, std::memory_order_acq_rel)) break;
      }
      if (!noted) return;
    }
  }

  // Serves ready connections of the handler threads' set on the loop while every handler is busy.
  void serveWork(detail::ConnWorker& worker) {
    std::array<epoll_event, 64> evs;
    int n = ::epoll_wait(workEp, evs.data(), static_cast<int>(evs.size()), 0);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(evs[static_cast<size_t>(i)].data.ptr);
      if (c == nullptr) {
        // The handler threads are told to end: pass it on, stop watching.
        wakeFd(workStop);
        workEnded = true;
        continue;
      }
      if (saturated() && c->phase.load(std::memory_order_relaxed) != Phase::Write) {
        worker.onEvent(*c);
        continue;
      }
      // A handler is free again, or the answer waits for room to write (a handed-over body may
      // block its reader): the handler threads take it, now or once a handler is free.
      switch (c->take()) {
        case Conn::Take::Noted:
          break;  // its owner looks again
        case Conn::Take::Expired:
          worker.serve(*c, Conn::Take::Expired);  // closes it
          break;
        case Conn::Take::Taken:
          if (saturated())
            deferred.push_back(c);
          else
            handBack(*c);
          break;
      }
    }
  }

  void loop() {
    detail::ConnWorker worker(*this, true);
    std::array<epoll_event, 256> evs;
    const auto tick = sweepTick();
    auto nextSweep = Clock::now() + tick;
    auto nextCheck = Clock::time_point::max();
    uint64_t seenProgress = 0;
    for (;;) {
      auto wakeAt = std::min({nextSweep, nextCheck, acceptRetryAt});
      int timeout = wakeAt == Clock::time_point::max() ? -1 : toMillis(wakeAt - Clock::now());
      int n = ::epoll_wait(loopEp, evs.data(), static_cast<int>(evs.size()), timeout);
      if (n < 0 && errno != EINTR) {
        logError(fmt::format("http: epoll_wait: {}", errnoText(errno)));
        n = 0;
      }
      bool woken = false;
      bool work = false;
      for (int i = 0; i < n; ++i) {
        uint64_t tag = evs[static_cast<size_t>(i)].data.u64;
        if (tag == kWakeTag) {
          woken = true;
        } else if (tag == kListenTag) {
          acceptReady();
        } else if (tag == kWorkTag) {
          work = true;
        } else {
          hangUp(tag);
        }
      }
      if (work && workInLoop) serveWork(worker);
      watchWork();
      auto now = Clock::now();
      if (woken) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(loopWake, &count, sizeof count);
        if (commands()) return;
      }
      if (spawnWanted.exchange(false)) grow(false);
      if (acceptPaused && now >= acceptRetryAt) resumeAccepting();
      bool sweepDue = now >= nextSweep;
      {
        std::lock_guard lock(mu);
        if (sweepNow) {
          sweepDue = true;
          sweepNow = false;
        }
        if (sweepDue) nextSweep = std::min(sweepLocked(now), now + tick);
      }
      if (sweepDue) {
        joinRetired();
        quotaRules.sweep();
        quotaRules.tellDue(now);
      }
      // Starvation: every handler thread busy, none took an event since the last look, and
      // events wait.
      if (supervising.load()) {
        if (nextCheck == Clock::time_point::max()) {
          nextCheck = now + kStarveCheck;
          seenProgress = progress.load();
        } else if (now >= nextCheck) {
          uint64_t p = progress.load();
          if (idle.load() == 0 && p == seenProgress && eventsWaiting()) grow(true);
          seenProgress = p;
          nextCheck = now + kStarveCheck;
          supervising.store(false);
          if (idle.load() == 0)
            supervising.store(true);
          else
            nextCheck = Clock::time_point::max();
        }
      }
    }
  }

  bool eventsWaiting() const {
    pollfd p{workEp, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Substitutes for waiting threads (as many as runnable ones are missing), or, when the
  // threads stopped taking events without saying why (`starving`), parked threads and then a
  // batch of new ones.
  void grow(bool starving) {
    if (starving) {
      int woke = 0;
      while (woke < 4 && wakeParked()) ++woke;
      if (woke > 0) return;
    }
    std::lock_guard lock(mu);
    size_t have = threads.load();
    if (have >= poolMax) return;
    size_t add = starving ? std::max<size_t>(4, have / 2)
                          : static_cast<size_t>(std::max(1, target - active.load()));
    add = std::min(add, poolMax - have);
    for (size_t i = 0; i < add; ++i) {
      if (!spawnLocked()) break;
    }
  }

  // Acts on what other threads asked for; true when the loop must end.
  bool commands() {
    std::lock_guard lock(mu);
    if (loopStop) return true;
    if (shuttingDown || acceptFailure) {
      closeListenerLocked();
    } else if (serving && listenFd >= 0 && !listenInEpoll && !acceptPaused) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag;
      if (::epoll_ctl(loopEp, EPOLL_CTL_ADD, listenFd, &ev) == 0) listenInEpoll = true;
    }
    return false;
  }

  void closeListenerLocked() {
    if (listenFd < 0) return;
    if (listenInEpoll) ::epoll_ctl(loopEp, EPOLL_CTL_DEL, listenFd, nullptr);
    listenInEpoll = false;
    acceptPaused = false;
    acceptRetryAt = Clock::time_point::max();
    ::close(listenFd);
    listenFd = -1;
    cv.notify_all();
  }

  void resumeAccepting() {
    acceptPaused = false;
    acceptRetryAt = Clock::time_point::max();
    commands();
  }

  void acceptReady() {
    int fd0;
    {
      std::lock_guard lock(mu);
      fd0 = listenFd;
    }
    if (fd0 < 0) return;
    // A bounded batch, so that timers and hang-ups are not starved by a connection flood.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int fd =
          ::accept4(fd0, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        std::lock_guard lock(mu);
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait and try again.
          acceptBackoff = acceptBackoff == 0ms
                              ? 5ms
                              : std::min<std::chrono::milliseconds>(acceptBackoff * 2, 1s);
          logError(fmt::format("http: Accept error: {}; retrying in {}ms", errnoText(e),
                               acceptBackoff.count()));
          if (listenInEpoll) ::epoll_ctl(loopEp, EPOLL_CTL_DEL, listenFd, nullptr);
          listenInEpoll = false;
          acceptPaused = true;
          acceptRetryAt = Clock::now() + acceptBackoff;
          return;
        }
        acceptFailure = Error("accept tcp " + boundAddr + ": " + errnoText(e));
        closeListenerLocked();
        return;
      }
      acceptBackoff = 0ms;
      startConn(fd, peer);
    }
  }

  void startConn(int fd, const sockaddr_storage& peer) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        c = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!c) c = std::make_shared<Conn>();
    // Filled in while still Owned: an old event that names a recycled Conn only notes itself.
    c->fd = fd;
    c->remote = formatSockaddr(peer);
    c->names = detail::peerNames(peer);
    c->socketIp = c->names.ip;
    c->proxy = !opts.trustedProxies.empty() && opts.trustedProxies.contains(c->names.ip);
    c->acceptedAt = Clock::now();
    c->since.store(toNanos(c->acceptedAt));
    c->deadline.store(opts.readHeaderTimeout > Clock::duration::zero()
                          ? toNanos(c->acceptedAt + opts.readHeaderTimeout)
                          : 0);
    c->phase.store(Phase::New);
    c->interest = interestFor(Phase::New);
    bool joined = false;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) {
        ::close(fd);
        c->recycle();
        spare.push_back(std::move(c));
        return;
      }
      c->reopen(nextId++);
      conns.emplace(c->id, c);
      // Above the table's limit or its peer's or network's share, a waiting connection gives
      // way, or this one is closed at once (by flush, below: never registered).
      joined =
          quotaRules.join(*c, c->names, c->proxy, conns.size(),
                          c->owner.load(std::memory_order_relaxed) >> 2, toNanos(c->acceptedAt));
    }
    // What gave way is closed now, before another connection is accepted.
    quotaRules.flush();
    if (!joined) return;
    // The loop's hang-up watch starts only when a handler of the connection first waits
    // (Engine::watchHangUp, on the thread that owns it, so the descriptor is still this
    // connection's): a quick request costs no second registration.
    epoll_event ev{};
    ev.events = c->interest;
    ev.data.ptr = c.get();
    ::epoll_ctl(workEp, EPOLL_CTL_ADD, fd, &ev);
  }

  // Ends the wait of an Armed connection; its handler thread closes it. Under mu.
  bool expireLocked(Conn& c, uint64_t word, Expiry why) {
    if ((word & Conn::kStateMask) != Conn::kArmed) return false;
    if (!c.owner.compare_exchange_strong(word, (word & ~Conn::kStateMask) | Conn::kExpired,
                                         std::memory_order_acq_rel))
      return false;
    c.expiry.store(why);
    // Wakes the registration: the read side for a wait for input (an answer can still go out),
    // both for a wait to write (only a hang-up reaches that registration).
    ::shutdown(c.fd, c.phase.load(std::memory_order_relaxed) == Phase::Write ? SHUT_RDWR : SHUT_RD);
    return true;
  }

  // Expires waits past their deadline (and idle connections once shutting down); returns when
  // the next deadline falls. Under mu.
  Clock::time_point sweepLocked(Clock::time_point now) {
    auto next = Clock::time_point::max();
    const int64_t nowNs = toNanos(now);
    for (auto& [id, sp] : conns) {
      Conn& c = *sp;
      uint64_t w = c.owner.load(std::memory_order_acquire);
      if ((w & Conn::kStateMask) != Conn::kArmed) continue;
      Phase phase = c.phase.load(std::memory_order_relaxed);
      int64_t deadline = c.deadline.load(std::memory_order_relaxed);
      if (deadline != 0 && nowNs >= deadline) {
        expireLocked(c, w, Expiry::Timeout);
        continue;
      }
      if (shuttingDown) {
        if (phase == Phase::Idle) {
          expireLocked(c, w, Expiry::Shutdown);
          continue;
        }
        if (phase == Phase::New) {
          auto graceEnd = c.acceptedAt + kNewConnGrace;
          if (now >= graceEnd) {
            expireLocked(c, w, Expiry::Shutdown);
            continue;
          }
          next = std::min(next, graceEnd);
        }
      }
      if (deadline != 0)
        next = std::min(next, Clock::time_point(std::chrono::nanoseconds(deadline)));
    }
    return next;
  }

  void hangUp(uint64_t id) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(id);
      if (it != conns.end()) c = it->second;
    }
    if (c) c->hungUp(id);
  }

  // ---- stopping ----

  // Stops accepting and ends the shutdown context; returns once the listener is closed.
  void beginShutdown() {
    bool first = false;
    {
      std::unique_lock lock(mu);
      if (!shuttingDown) {
        first = true;
        shuttingDown = true;
        inShutdown = true;
        sweepNow = true;
        wakeFd(loopWake);
        cv.notify_all();
      }
      cv.wait(lock, [&] { return listenFd < 0; });
    }
    if (first) shutdownScope.cancel();
  }

  Status shutdown(const Context& ctx) {
    beginShutdown();
    // Connection ends wake this wait. The context's end is noticed at its deadline, or within
    // kShutdownPoll when it is cancelled (a callback on it could outlive this server).
    std::unique_lock lock(mu);
    while (!conns.empty()) {
      if (ctx.done()) return Fail(ctx.err().value_or(ErrCanceled));
      auto next = Clock::now() + kShutdownPoll;
      if (auto d = ctx.deadline()) next = std::min(next, *d);
      cv.wait_until(lock, next);
    }
    return Ok();
  }

  void forceClose() {
    beginShutdown();
    std::vector<std::pair<uint64_t, std::shared_ptr<Conn>>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns) {
        expireLocked(*c, c->owner.load(), Expiry::Closed);
        ::shutdown(c->fd, SHUT_RDWR);
        all.emplace_back(id, c);
      }
    }
    for (auto& [id, c] : all) c->hungUp(id);
  }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

Status Server::listen() { return impl_->listen(); }

std::string Server::address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

Status Server::serve() { return impl_->serve(); }

Status Server::shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

void Server::close() { impl_->forceClose(); }

const Context& Server::shutdownContext() const { return impl_->shutdownScope.ctx(); }

ServerStats Server::stats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.connections = impl_->conns.size();
    s.connectionLimit = impl_->connLimit;
  }
  impl_->quotaRules.fill(s);
  return s;
}

size_t detail::waitingConnections(const Server& server, Phase phase) {
  Server::Impl& impl = *server.impl_;
  std::lock_guard lock(impl.mu);
  size_t n = 0;
  for (const auto& [id, c] : impl.conns) {
    if ((c->owner.load(std::memory_order_acquire) & Conn::kStateMask) == Conn::kArmed &&
        c->phase.load(std::memory_order_relaxed) == phase)
      ++n;
  }
  return n;
}

size_t detail::idleConnections(const Server& server) {
  return waitingConnections(server, Phase::Idle);
}

}  // namespace halvo::platform::http
