// The server engine. Beast supplies the HTTP/1.1 request parser (through basic_parser's
// callbacks, so header fields go straight into our Header and body bytes straight into the
// handler's buffer); sockets are plain blocking POSIX sockets, one thread per connection.
//
// Time limits on reads use SO_RCVTIMEO, set only when the limit changes, so a keep-alive
// request costs one recv and one send. A single watcher thread holds every connection in an
// epoll set with EPOLLRDHUP only: it wakes when a peer hangs up, never for ordinary data, and
// cancels the Context of the request running on that connection.
#include "platform/http/server.h"
#include "platform/core/syserr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

// GCC 12 sees Beast's optional content length as maybe uninitialised; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

namespace halvo::platform::http {
namespace {

namespace bhttp = boost::beast::http;
using bstring_view = boost::beast::string_view;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr size_t kInitialReadBuffer = 4096;
// A body up to this size is held back so that the answer can carry Content-Length.
constexpr size_t kWriteBuffer = 8192;
// After the handler, this much unread request body is read and dropped to keep the connection.
constexpr uint64_t kMaxPostHandlerRead = 256 * 1024;
// How long a closing connection waits for the client to see the answer before unread input
// would make the kernel reset it.
constexpr auto kLingerTime = 500ms;
// A connection that has not sent its first byte this long after accept counts as idle when
// shutting down.
constexpr auto kNewConnGrace = 5s;
constexpr auto kShutdownPoll = 20ms;

// Whether a comma-separated header value holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (asciiEqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Bytes a Host header may hold (host, port, IPv6 brackets, percent-escapes).
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t last = -1;
  thread_local std::array<char, 40> buf;
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    auto r = fmt::format_to_n(buf.data(), buf.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                              kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = r.size;
    last = now;
  }
  return {buf.data(), len};
}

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

// Sends every byte of the iovecs; 0 or the errno of the failure.
int sendAll(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

int sendAll(int fd, std::string_view data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return sendAll(fd, &v, 1);
}

// Beast's request parser, delivering the header into our types and body bytes into whatever
// buffer the reader offers (need_buffer stops it when that buffer is full).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;

  char* dst = nullptr;
  size_t room = 0;
  size_t got = 0;

  void offer(std::span<char> buf) {
    dst = buf.data();
    room = buf.size();
    got = 0;
  }

 private:
  void on_request_impl(bhttp::verb, bstring_view m, bstring_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, bstring_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, bstring_view name, bstring_view value, error_code&) override {
    if (is_header_done()) return;  // trailer fields of a chunked body are dropped
    header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(bstring_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, bstring_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bstring_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(bstring_view body, error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(dst, body.data(), n);
    dst += n;
    room -= n;
    got += n;
    return n;
  }
};

enum class ConnState { New, Idle, Active, Closing };

struct Conn {
  int fd = -1;  // closed only under the server's lock
  uint64_t id = 0;
  std::string remote;
  Clock::time_point acceptedAt;
  ConnState state = ConnState::New;  // under the server's lock
  std::thread thread;                // under the server's lock

  std::mutex hupMu;
  bool peerGone = false;                 // under hupMu
  const CancelScope* running = nullptr;  // the running request's scope, under hupMu

  void hungUp() {
    std::lock_guard lock(hupMu);
    peerGone = true;
    if (running != nullptr) running->cancel();
  }
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  CancelScope shutdownScope = Context::background().withCancel();

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  std::string boundAddr;
  bool serving = false;
  bool shuttingDown = false;
  std::atomic<bool> inShutdown{false};
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::thread> finished;

  int acceptWake = -1;  // eventfd: ends the accept loop
  int epollFd = -1;     // hang-up watcher
  int watcherWake = -1;
  std::thread watcher;

  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    acceptWake = ::eventfd(0, EFD_CLOEXEC);
    watcherWake = ::eventfd(0, EFD_CLOEXEC);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // connection ids start at 1
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, watcherWake, &ev);
    watcher = std::thread([this] { watch(); });
  }

  ~Impl() {
    forceClose();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return conns.empty() && !serving; });
    }
    reap();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(watcherWake, &one, sizeof one);
    watcher.join();
    ::close(epollFd);
    ::close(watcherWake);
    ::close(acceptWake);
  }

  void logError(std::string_view msg) const {
    if (opts.errorLog) opts.errorLog(msg);
  }

  void watch() {
    std::array<epoll_event, 64> evs;
    for (;;) {
      int n = ::epoll_wait(epollFd, evs.data(), static_cast<int>(evs.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[static_cast<size_t>(i)].data.u64;
        if (id == 0) return;
        std::shared_ptr<Conn> c;
        {
          std::lock_guard lock(mu);
          auto it = conns.find(id);
          if (it != conns.end()) c = it->second;
        }
        if (c) c->hungUp();
      }
    }
  }

  Status listen() {
    std::lock_guard lock(mu);
    if (listenFd >= 0) return Ok();
    if (shuttingDown) return Fail(ErrServerClosed);
    auto fail = [&](std::string_view what) {
      return Fail(fmt::format("listen tcp {}: {}", opts.addr, what));
    };
    auto target = resolveListenAddr(opts.addr);
    if (!target) return fail(target.error().message());
    int fd = ::socket(target->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return fail("socket: " + errnoText(errno));
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (target->dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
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
    return Ok();
  }

  Status serve() {
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return Fail(ErrServerClosed);
      if (serving) return Fail("http: serve called while already serving");
    }
    if (auto st = listen(); !st) return st;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return Fail(ErrServerClosed);
      serving = true;
    }
    std::optional<Error> failure;
    auto backoff = 0ms;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return shuttingDown || conns.size() < opts.maxConnections; });
        if (shuttingDown) break;
      }
      reap();
      std::array<pollfd, 2> fds{{{listenFd, POLLIN, 0}, {acceptWake, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        failure = Error("http: poll: " + errnoText(errno));
        break;
      }
      if (fds[1].revents != 0) break;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait and try again.
          backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
          logError(fmt::format("http: Accept error: {}; retrying in {}ms", errnoText(e),
                               backoff.count()));
          std::unique_lock lock(mu);
          cv.wait_for(lock, backoff, [&] { return shuttingDown; });
          continue;
        }
        failure = Error("accept tcp " + boundAddr + ": " + errnoText(e));
        break;
      }
      backoff = 0ms;
      startConn(fd, peer);
    }
    std::lock_guard lock(mu);
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    serving = false;
    cv.notify_all();
    if (failure) return Fail(*failure);
    return Fail(ErrServerClosed);
  }

  void startConn(int fd, const sockaddr_storage& peer) {
    int on = 1, idle = 15, interval = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remote = formatSockaddr(peer);
    c->acceptedAt = Clock::now();
    std::lock_guard lock(mu);
    if (shuttingDown) {
      ::close(fd);
      return;
    }
    c->id = nextId++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    conns.emplace(c->id, c);
    try {
      // Started under the lock: the thread's exit takes the lock, so it cannot hand its own
      // std::thread over before this assignment.
      c->thread = std::thread([this, c] { runConn(c); });
    } catch (const std::system_error& e) {
      conns.erase(c->id);
      ::close(fd);
      logError(fmt::format("http: cannot start a connection thread: {}", e.what()));
    }
  }

  void runConn(const std::shared_ptr<Conn>& c);

  // New -> Active when the first byte of a request arrives. False when the server has
  // already closed this connection.
  bool markActive(Conn& c) {
    std::lock_guard lock(mu);
    if (c.state == ConnState::Closing) return false;
    c.state = ConnState::Active;
    return true;
  }

  // Active -> Idle between requests. False when the server is shutting down: the connection
  // then closes instead of waiting for another request.
  bool markIdle(Conn& c) {
    std::lock_guard lock(mu);
    if (shuttingDown || c.state == ConnState::Closing) return false;
    c.state = ConnState::Idle;
    return true;
  }

  void connDone(Conn& c) {
    std::lock_guard lock(mu);
    c.state = ConnState::Closing;
    ::close(c.fd);
    c.fd = -1;
    finished.push_back(std::move(c.thread));
    conns.erase(c.id);
    cv.notify_all();
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  // Closes idle connections and those that never sent a byte within the grace time. Returns
  // when the next new connection would pass its grace time.
  Clock::time_point closeIdleLocked() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [id, c] : conns) {
      bool close = c->state == ConnState::Idle;
      if (c->state == ConnState::New) {
        if (now - c->acceptedAt >= kNewConnGrace)
          close = true;
        else
          next = std::min(next, c->acceptedAt + kNewConnGrace);
      }
      if (close) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->state = ConnState::Closing;
      }
    }
    return next;
  }

  // Stops accepting and ends the shutdown context; returns once the listener is closed.
  void beginShutdown() {
    bool first = false;
    {
      std::unique_lock lock(mu);
      if (!shuttingDown) {
        first = true;
        shuttingDown = true;
        inShutdown = true;
        if (!serving && listenFd >= 0) {
          ::close(listenFd);
          listenFd = -1;
        }
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(acceptWake, &one, sizeof one);
        cv.notify_all();
      }
      cv.wait(lock, [&] { return listenFd < 0; });
    }
    if (first) shutdownScope.cancel();
  }

  Status shutdown(const Context& ctx) {
    beginShutdown();
    // Connection ends wake this loop. The context's end is noticed at its deadline, or within
    // kShutdownPoll when it is cancelled (a callback on it could outlive this server).
    std::unique_lock lock(mu);
    for (;;) {
      auto next = closeIdleLocked();
      if (conns.empty()) break;
      if (ctx.done()) {
        lock.unlock();
        reap();
        return Fail(ctx.err().value_or(ErrCanceled));
      }
      next = std::min(next, Clock::now() + kShutdownPoll);
      if (auto d = ctx.deadline()) next = std::min(next, *d);
      cv.wait_until(lock, next);
    }
    lock.unlock();
    reap();
    return Ok();
  }

  void forceClose() {
    beginShutdown();
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->state = ConnState::Closing;
        all.push_back(c);
      }
    }
    for (auto& c : all) c->hungUp();
  }
};

namespace {

// The body of one request, read through the connection while the handler runs.
class Connection;
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Connection* c) : c_(c) {}
  Result<size_t> read(std::span<char> buf) override;
  void detach() { c_ = nullptr; }

 private:
  Connection* c_;
};

// Serves the requests of one connection, on its own thread.
class Connection final : public ResponseWriter {
 public:
  Connection(Server::Impl& srv, Conn& c) : srv_(srv), c_(c), buf_(kInitialReadBuffer) {}

  void run();
  Result<size_t> readBody(std::span<char> buf);

  // ResponseWriter
  Header& header() override { return header_; }
  void WriteHeader(int code) override;
  Status write(std::string_view data) override;
  void Flush() override;
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }

 private:
  enum class Fill { Ok, Eof, Timeout, Error, Full };

  std::string_view pending() const { return {buf_.data() + rpos_, wpos_ - rpos_}; }
  void consume(size_t n) {
    rpos_ += n;
    if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  }
  Fill fill(Clock::duration limit, size_t maxBuffered);
  void setReadTimeout(Clock::duration limit);

  bool serveOne(Clock::time_point headerDeadline);
  void reject(int code, std::string_view detail);
  void linger();
  Result<size_t> readBodyRaw(std::span<char> buf, Clock::duration limit);
  bool settleBody();

  void resetResponse();
  void sendBody(std::string_view extra, bool final);
  void buildFraming(bool final);
  void finish();

  size_t maxBuffered() const { return srv_.opts.maxHeaderBytes + 4096; }

  Server::Impl& srv_;
  Conn& c_;

  std::vector<char> buf_;
  size_t rpos_ = 0;
  size_t wpos_ = 0;
  long timeoutMs_ = 0;  // SO_RCVTIMEO in force; 0 = none

  std::optional<RequestParser> parser_;
  bool bodyBroken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool needLinger_ = false;

  // Response state.
  bool isHead_ = false;
  bool http11_ = true;
  bool keepAlive_ = true;
  Header header_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hasDate_ = false;
  bool handlerClose_ = false;
  std::string handlerConnection_;
  std::optional<uint64_t> declaredLength_;
  uint64_t written_ = 0;
  std::optional<Error> writeFailed_;
};

Result<size_t> ConnBody::read(std::span<char> buf) {
  if (c_ == nullptr) return Fail(ErrBodyReadAfterClose);
  return c_->readBody(buf);
}

void Connection::setReadTimeout(Clock::duration limit) {
  long ms = limit <= Clock::duration::zero()
                ? 0
                : std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  if (ms == timeoutMs_) return;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(c_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  timeoutMs_ = ms;
}

Connection::Fill Connection::fill(Clock::duration limit, size_t maxBuffered) {
  if (wpos_ == buf_.size()) {
    if (rpos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else if (buf_.size() < maxBuffered) {
      buf_.resize(std::min(buf_.size() * 2, maxBuffered));
    } else {
      return Fill::Full;
    }
  }
  setReadTimeout(limit);
  for (;;) {
    ssize_t n = ::recv(c_.fd, buf_.data() + wpos_, buf_.size() - wpos_, 0);
    if (n > 0) {
      wpos_ += static_cast<size_t>(n);
      return Fill::Ok;
    }
    if (n == 0) return Fill::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Timeout;
    return Fill::Error;
  }
}

void Connection::run() {
  bool first = true;
  for (;;) {
    if (pending().empty()) {
      auto limit = srv_.opts.idleTimeout;
      if (first && srv_.opts.readHeaderTimeout > Clock::duration::zero()) {
        limit = c_.acceptedAt + srv_.opts.readHeaderTimeout - Clock::now();
        if (limit <= Clock::duration::zero()) break;
      }
      if (fill(limit, maxBuffered()) != Fill::Ok) break;
    }
    if (!srv_.markActive(c_)) break;
    auto rht = srv_.opts.readHeaderTimeout;
    auto deadline = rht <= Clock::duration::zero() ? Clock::time_point::max()
                    : first                        ? c_.acceptedAt + rht
                                                   : Clock::now() + rht;
    first = false;
    if (!serveOne(deadline)) break;
    if (!srv_.markIdle(c_)) break;
  }
  if (needLinger_) linger();
}

void Connection::reject(int code, std::string_view detail) {
  std::string text = fmt::format("{} {}", code, statusText(code));
  if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
  sendAll(c_.fd, out);
  needLinger_ = true;
}

// Half-closes and waits briefly for the client to finish, so that input we never read does
// not turn our close into a reset that could destroy the answer in flight.
void Connection::linger() {
  ::shutdown(c_.fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  for (;;) {
    rpos_ = wpos_ = 0;
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero() || fill(left, buf_.size()) != Fill::Ok) return;
  }
}

bool Connection::serveOne(Clock::time_point headerDeadline) {
  parser_.reset();
  parser_.emplace();
  auto& p = *parser_;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxBuffered(), UINT32_MAX)));
  p.body_limit(boost::none);
  bodyBroken_ = expectContinue_ = continueSent_ = false;

  // The header.
  for (;;) {
    auto in = pending();
    error_code ec;
    if (!in.empty()) {
      size_t n = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      consume(n);
      if (!ec && p.is_header_done()) break;
      if (ec == bhttp::error::header_limit) {
        reject(431, "");
        return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        reject(400, "");
        return false;
      }
      if (!ec && n > 0) continue;
    }
    auto left = headerDeadline == Clock::time_point::max() ? Clock::duration::zero()
                                                           : headerDeadline - Clock::now();
    if (headerDeadline != Clock::time_point::max() && left <= Clock::duration::zero()) return false;
    switch (fill(left, maxBuffered())) {
      case Fill::Ok:
        break;
      case Fill::Full:
        reject(431, "");
        return false;
      default:
        return false;
    }
  }

  // The request.
  auto made = Request::make(std::move(p.method), p.target);
  if (!made) {
    reject(400, "");
    return false;
  }
  Request& req = *made;
  http11_ = p.version >= 11;
  req.header() = std::move(p.header);
  auto hosts = req.header().values("Host");
  if (hosts.size() > 1) {
    reject(400, "too many Host headers");
    return false;
  }
  if (req.host().empty()) {
    if (hosts.empty() && http11_) {
      reject(400, "missing required Host header");
      return false;
    }
    if (!hosts.empty()) req.setHost(std::string(hosts.front()));
  }
  if (!validHost(req.host())) {
    reject(400, "malformed Host header");
    return false;
  }
  req.header().del("Host");
  if (req.header().has("Transfer-Encoding") && !p.chunked()) {
    reject(501, "unsupported transfer encoding");
    return false;
  }
  bool hasBody = !p.is_done();
  if (auto expect = req.header().get("Expect"); !expect.empty()) {
    if (!(asciiEqualFold(expect, "100-continue") && http11_)) {
      reject(417, "");
      return false;
    }
    expectContinue_ = hasBody;
  }
  if (p.chunked())
    req.setContentLength(std::nullopt);
  else
    req.setContentLength(p.content_length().value_or(0));
  req.setRemoteAddr(c_.remote);
  p.eager(true);

  isHead_ = req.method() == "HEAD";
  keepAlive_ = p.keep_alive();
  resetResponse();

  auto body = std::make_shared<ConnBody>(this);
  req.setBody(body);
  auto scope = Context::background().withCancel();
  {
    std::lock_guard lock(c_.hupMu);
    if (c_.peerGone) scope.cancel();
    c_.running = &scope;
  }
  req.setContext(scope.ctx());
  req.setShutdownContext(srv_.shutdownScope.ctx());
  bool thrown = false;
  try {
    srv_.handler(*this, req);
  } catch (const std::exception& e) {
    thrown = true;
    srv_.logError(fmt::format("http: panic serving {}: {}", c_.remote, e.what()));
  } catch (...) {
    thrown = true;
    srv_.logError(fmt::format("http: panic serving {}: unknown exception", c_.remote));
  }
  {
    std::lock_guard lock(c_.hupMu);
    c_.running = nullptr;
  }
  body->detach();
  if (thrown) {
    // Nothing sensible can follow a half-sent answer: the client sees the connection end.
    if (!headSent_) reject(500, "");
    needLinger_ = true;
    return false;
  }
  finish();
  if (!parser_->is_done()) needLinger_ = true;
  return !closeAfter_ && !writeFailed_;
}

Result<size_t> Connection::readBody(std::span<char> buf) {
  if (headSent_) return Fail(ErrBodyReadAfterClose);
  if (buf.empty() || parser_->is_done()) return size_t{0};
  if (bodyBroken_) return Fail("http: malformed request body");
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    sendAll(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  return readBodyRaw(buf, Clock::duration::zero());
}

Result<size_t> Connection::readBodyRaw(std::span<char> buf, Clock::duration limit) {
  auto& p = *parser_;
  p.offer(buf);
  for (;;) {
    auto in = pending();
    if (!in.empty()) {
      error_code ec;
      size_t n = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      consume(n);
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        bodyBroken_ = true;
        return Fail("http: malformed request body");
      }
      if (p.got > 0 || p.is_done()) return p.got;
      if (!ec && n > 0) continue;
    }
    if (p.is_done()) return p.got;
    switch (fill(limit, maxBuffered())) {
      case Fill::Ok:
        break;
      case Fill::Eof:
        bodyBroken_ = true;
        return Fail("unexpected EOF");
      case Fill::Timeout:
        bodyBroken_ = true;
        return Fail("http: read request body: i/o timeout");
      case Fill::Full:
        bodyBroken_ = true;
        return Fail("http: malformed request body");
      case Fill::Error:
        bodyBroken_ = true;
        return Fail("http: read request body: " + errnoText(errno));
    }
  }
}

// Makes the connection ready for the next request by reading the rest of this one's body;
// false when that is not possible or not worth it.
bool Connection::settleBody() {
  auto& p = *parser_;
  if (p.is_done()) return true;
  if (bodyBroken_ || (expectContinue_ && !continueSent_)) return false;
  if (!p.chunked()) {
    auto left = p.content_length_remaining();
    if (left && *left > kMaxPostHandlerRead) return false;
  }
  std::array<char, 16384> scratch;
  uint64_t dropped = 0;
  while (!p.is_done()) {
    auto n = readBodyRaw(scratch, srv_.opts.idleTimeout);
    if (!n) return false;
    dropped += *n;
    if (dropped > kMaxPostHandlerRead) return false;
  }
  return true;
}

void Connection::resetResponse() {
  header_.clear();
  head_.clear();
  body_.clear();
  status_ = 0;
  headSent_ = chunked_ = closeAfter_ = hasDate_ = handlerClose_ = false;
  handlerConnection_.clear();
  declaredLength_.reset();
  written_ = 0;
  writeFailed_.reset();
}

void Connection::WriteHeader(int code) {
  if (status_ != 0) {
    srv_.logError("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) {
    srv_.logError(fmt::format("http: invalid WriteHeader code {}", code));
    code = 500;
  }
  status_ = code;
  head_.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  auto text = statusText(code);
  if (text.empty())
    fmt::format_to(std::back_inserter(head_), "{} status code {}\r\n", code, code);
  else
    fmt::format_to(std::back_inserter(head_), "{} {}\r\n", code, text);
  // The header is frozen here: later changes stay in header_ for middleware to read but are
  // not sent. Framing fields are ours to decide.
  for (const auto& f : header_.fields()) {
    std::string_view name = f.name;
    if (asciiEqualFold(name, "Transfer-Encoding")) continue;
    if (asciiEqualFold(name, "Connection")) {
      if (hasToken(f.value, "close"))
        handlerClose_ = true;
      else
        handlerConnection_ = f.value;
      continue;
    }
    if (asciiEqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      if (ec == std::errc() && end == f.value.data() + f.value.size() && !f.value.empty())
        declaredLength_ = n;
      continue;
    }
    if (code == 304 && asciiEqualFold(name, "Content-Type")) continue;
    if (asciiEqualFold(name, "Date")) hasDate_ = true;
    if (!validHeaderFieldName(name)) continue;
    head_.append(name).append(": ");
    size_t start = head_.size();
    head_.append(f.value);
    // A value must not be able to start a header of its own.
    std::replace_if(
        head_.begin() + static_cast<std::ptrdiff_t>(start), head_.end(),
        [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    head_.append("\r\n");
  }
  if (!bodyAllowed(code)) declaredLength_.reset();
}

Status Connection::write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (writeFailed_) return Fail(*writeFailed_);
  if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
  if (declaredLength_ && written_ + data.size() > *declaredLength_) return Fail(ErrContentLength);
  written_ += data.size();
  if (isHead_) {
    // No body goes out, but the head does once a GET would have started streaming.
    if (!headSent_ && written_ > kWriteBuffer) sendBody({}, false);
    return Ok();
  }
  if (data.empty()) return Ok();
  if (body_.size() + data.size() <= kWriteBuffer) {
    body_.append(data);
    return Ok();
  }
  sendBody(data, false);
  if (writeFailed_) return Fail(*writeFailed_);
  return Ok();
}

void Connection::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (writeFailed_) return;
  if (!headSent_ || !body_.empty()) sendBody({}, false);
}

void Connection::finish() {
  if (status_ == 0) WriteHeader(200);
  if (!writeFailed_ && (!headSent_ || !body_.empty() || chunked_)) sendBody({}, true);
  if (declaredLength_ && !isHead_ && written_ != *declaredLength_) closeAfter_ = true;
  if (writeFailed_) closeAfter_ = true;
}

// Completes head_ with the date, the framing and the connection fields.
void Connection::buildFraming(bool final) {
  if (!settleBody()) closeAfter_ = true;
  if (!keepAlive_ || handlerClose_ || srv_.inShutdown.load(std::memory_order_relaxed))
    closeAfter_ = true;
  if (!hasDate_) head_.append("Date: ").append(httpDate()).append("\r\n");
  if (!bodyAllowed(status_)) {
    // no body, no length
  } else if (declaredLength_) {
    fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", *declaredLength_);
  } else if (final && (!isHead_ || written_ > 0)) {
    fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", written_);
  } else if (isHead_) {
    // a HEAD answer whose length is not known: nothing to announce
  } else if (http11_) {
    chunked_ = true;
    head_.append("Transfer-Encoding: chunked\r\n");
  } else {
    closeAfter_ = true;  // an HTTP/1.0 stream ends with the connection
  }
  if (closeAfter_) {
    if (http11_) head_.append("Connection: close\r\n");
  } else if (!http11_) {
    head_.append("Connection: keep-alive\r\n");
  } else if (!handlerConnection_.empty()) {
    head_.append("Connection: ").append(handlerConnection_).append("\r\n");
  }
  head_.append("\r\n");
}

// Sends the head (first time), the buffered body and `extra` in one system call; as one chunk
// when chunked, followed by the last chunk when `final`.
void Connection::sendBody(std::string_view extra, bool final) {
  std::array<iovec, 6> iov{};
  int n = 0;
  auto add = [&](std::string_view s) {
    if (!s.empty()) iov[static_cast<size_t>(n++)] = {const_cast<char*>(s.data()), s.size()};
  };
  if (!headSent_) {
    buildFraming(final);
    headSent_ = true;
    add(head_);
  }
  std::array<char, 24> sizeLine;
  size_t len = body_.size() + extra.size();
  if (isHead_ || !bodyAllowed(status_)) len = 0;
  if (len > 0) {
    if (chunked_) {
      auto r = fmt::format_to_n(sizeLine.data(), sizeLine.size(), "{:x}\r\n", len);
      add({sizeLine.data(), r.size});
    }
    add(body_);
    add(extra);
    if (chunked_) add("\r\n");
  }
  if (final && chunked_) add("0\r\n\r\n");
  if (int e = sendAll(c_.fd, iov.data(), n); e != 0) {
    writeFailed_ = Error("http: write response: " + errnoText(e));
    closeAfter_ = true;
  }
  body_.clear();
}

}  // namespace

void Server::Impl::runConn(const std::shared_ptr<Conn>& c) {
  {
    Connection conn(*this, *c);
    conn.run();
  }
  connDone(*c);
}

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

}  // namespace halvo::platform::http
