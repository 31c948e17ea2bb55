/*
 * Opens a stream connection over TCP or a Unix socket, optionally wraps it in TLS, then writes
 * request bytes and turns received bytes into replies, with a deadline passed through each step.
 * Dialling resolves the host, tries its addresses in order, switches the socket to blocking mode
 * with time limits and runs the handshake. With TLS, ciphertext passes through memory buffers that
 * are flushed to and filled from the same raw send and receive routines plain traffic uses. A
 * SocketInterrupt shared with another thread can cut a call short by shutting down the attached
 * descriptor, so it must be detached before that descriptor is closed.
 */
#include "platform/redis/conn.h"
#include "platform/core/blocking.h"
#include "platform/core/syserr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace halvo::platform::redis {
namespace {

constexpr size_t kIoChunk = 16 * 1024;
// How often a slow name lookup looks at the call's interrupt and deadline.
constexpr auto kLookupPoll = std::chrono::milliseconds(20);

// The reason text of the first queued OpenSSL error ("certificate verify failed").
std::string opensslText() {
  // Takes the oldest queued error, then empties the queue so that leftovers cannot be mistaken for
  // the cause of a later failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Waits for `events` on fd until the deadline; the poll's revents, or ErrTimeout.
Result<short> waitFd(int fd, short events, Clock::time_point deadline) {
  // Each pass recomputes the time left, so a signal or an early wake-up never extends the total
  // wait. A deadline of time_point::max() becomes -1, which makes poll wait without limit.
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(ErrTimeout);
      // Rounded up: with 0.4 ms left, poll gets 1 ms, whereas rounding down would give 0 and spin
      // until the deadline. The clamp keeps long waits within poll's int argument; the loop then
      // waits again for the rest.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd p{fd, events, 0};
    BlockingRegion waiting;
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText(errno));
    }
    if (r > 0) return p.revents;
  }
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Copies the addresses out of the C library's list so the caller can free it at once; the list
// itself is not freed here.
std::vector<Address> toAddresses(addrinfo* res) {
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

// For EAI_SYSTEM the real cause is in errno, which is per thread, so this must run on the thread
// that called getaddrinfo.
std::string gaiText(int rc) { return rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc); }

// Resolves host:port. Name lookups block inside the C library without a time limit, so they
// run on a thread of their own while this one waits no longer than the deadline allows; a
// lookup left behind finishes on its own and frees what it holds.
Result<std::vector<Address>> resolve(const std::string& host, uint16_t port,
                                     Clock::time_point deadline, const SocketInterrupt& intr) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric host needs no name lookup, so this first attempt returns without blocking and spares
  // literal addresses the extra thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    auto out = toAddresses(res);
    freeaddrinfo(res);
    return out;
  }

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<Address> addrs;
    std::string err;
  };
  // Shared ownership lets either side finish first: if the caller gives up, the detached thread
  // still has a valid mutex and result to write to. For the same reason host and service are
  // captured by copy.
  auto job = std::make_shared<Lookup>();
  try {
    std::thread([job, host, service] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      // Locked after getaddrinfo returns, not before, because the waiting side needs this mutex to
      // wake up and check its deadline.
      std::lock_guard lock(job->mu);
      if (rc == 0) {
        job->addrs = toAddresses(res);
        freeaddrinfo(res);
      } else {
        job->err = gaiText(rc);
      }
      job->done = true;
      job->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Starting a thread can throw when the system is out of resources; that becomes an ordinary
    // lookup failure.
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }
  std::unique_lock lock(job->mu);
  while (!job->done) {
    // Firing the interrupt does not signal this condition variable, so the flag is looked at on
    // each wake-up, about every 20 ms.
    if (intr.fired()) return Fail(fmt::format("lookup {}: interrupted", host));
    auto now = Clock::now();
    if (now >= deadline) return Wrap(fmt::format("lookup {}", host), ErrTimeout);
    BlockingRegion waiting;
    job->cv.wait_until(lock, std::min(deadline, now + kLookupPoll));
  }
  if (!job->err.empty()) return Fail(fmt::format("lookup {}: {}", host, job->err));
  if (job->addrs.empty()) return Fail(fmt::format("lookup {}: no addresses", host));
  // The job is done and the lock is still held, so the thread no longer uses the vector and it can
  // be moved out.
  return std::move(job->addrs);
}

// A non-blocking socket connected to `a`, attached to `intr`; -1 and `err` on failure.
int connectOne(const sockaddr* a, socklen_t len, Clock::time_point deadline, SocketInterrupt& intr,
               std::optional<Error>& err) {
  int fd = ::socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = Error(errnoText(errno));
    return -1;
  }
  // Attached before connecting, so an interrupt can reach the socket while the connection is still
  // being set up. On success it stays attached for the caller.
  intr.attach(fd);
  auto fail = [&](Error e) {
    // Detach comes before close: once closed, the descriptor number may be reused, and a late
    // fire() would shut down an unrelated socket.
    intr.detach();
    ::close(fd);
    err = std::move(e);
    return -1;
  };
  if (::connect(fd, a, len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(Error(errnoText(errno)));
  auto w = waitFd(fd, POLLOUT, deadline);
  if (!w) return fail(w.error());
  // Becoming writable means the attempt has ended, not that it succeeded; SO_ERROR holds the
  // outcome, with 0 for connected.
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
  if (soErr != 0) return fail(Error(errnoText(soErr)));
  return fd;
}

}  // namespace

void SocketInterrupt::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  // Covers an interrupt that fired while no descriptor was attached, such as during the name
  // lookup: the new socket is shut down as soon as it is attached.
  if (fired_) ::shutdown(fd, SHUT_RDWR);
}

void SocketInterrupt::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

void SocketInterrupt::fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  // Shuts down without closing, so the descriptor still belongs to its owner. Holding the mutex
  // keeps detach() from returning halfway through, which is what makes closing after detach()
  // sound.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SocketInterrupt::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// Builds the client context that connections can share: TLS 1.2 or newer, with the server's
// certificate chain checked against the system trust store. The host name is not checked here but
// set per connection in handshake().
Result<std::shared_ptr<ssl_ctx_st>> makeTlsContext() {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Fail("tls: " + opensslText());
  std::shared_ptr<ssl_ctx_st> ctx(raw, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Fail("tls: " + opensslText());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return Fail("tls: load trust store: " + opensslText());
  }
  ERR_clear_error();
  return ctx;
}

Conn::Conn(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

// Frees the TLS state, including the memory BIOs it owns, before closing the socket. Nothing here
// knows about a SocketInterrupt, so whoever attached one has to detach it before destroying the
// connection.
Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

Result<std::unique_ptr<Conn>> Conn::dial(const Options& opts, ssl_ctx_st* tls,
                                                   Clock::time_point deadline,
                                                   SocketInterrupt& intr) {
  int fd = -1;
  std::optional<Error> err;
  if (opts.network == Options::Network::kUnix) {
    std::string where = "dial unix " + opts.socketPath;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since one byte must remain for the
    // terminating zero that the zeroed struct supplies. With a 108-byte field the longest accepted
    // path is 107 bytes.
    if (opts.socketPath.size() >= sizeof sa.sun_path) {
      return Fail(where + ": socket path too long");
    }
    std::memcpy(sa.sun_path, opts.socketPath.data(), opts.socketPath.size());
    fd = connectOne(reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, intr, err);
    if (fd < 0) return Wrap(where, *err);
  } else {
    // A colon in the host marks an IPv6 literal, which is bracketed in error text: "::1" with port
    // 6379 gives "dial tcp [::1]:6379".
    bool v6 = opts.host.find(':') != std::string::npos;
    std::string where =
        fmt::format("dial tcp {}{}{}:{}", v6 ? "[" : "", opts.host, v6 ? "]" : "", opts.port);
    auto addrs = resolve(opts.host, opts.port, deadline, intr);
    if (!addrs) return Wrap(where, addrs.error());
    for (const Address& a : *addrs) {
      fd = connectOne(reinterpret_cast<const sockaddr*>(&a.addr), a.len, deadline, intr, err);
      // A refused address moves on to the next, but the addresses share one deadline, so after a
      // timeout or interrupt further attempts would be pointless. err is read only when fd is
      // negative, and connectOne has set it by then.
      if (fd >= 0 || intr.fired() || err->is(ErrTimeout)) break;
    }
    if (fd < 0) return Wrap(where, *err);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }

  ssl_st* ssl = nullptr;
  if (opts.tls && tls != nullptr) {
    ssl = SSL_new(tls);
    if (ssl == nullptr) {
      intr.detach();
      ::close(fd);
      return Fail("tls: " + opensslText());
    }
  }
  // From here the Conn owns both the socket and the TLS state, so later failures just detach the
  // interrupt and let the destructor release them. Before this point they are closed by hand.
  std::unique_ptr<Conn> conn(new Conn(fd, ssl));
  if (auto b = conn->useBlockingIO(opts); !b) {
    intr.detach();
    return std::unexpected(b.error());
  }
  if (ssl != nullptr) {
    if (auto h = conn->handshake(deadline, opts.host); !h) {
      intr.detach();
      return Wrap("tls handshake with " + opts.host, h.error());
    }
  }
  conn->lastUsed = Clock::now();
  return conn;
}

Status Conn::handshake(Clock::time_point deadline, std::string_view hostView) {
  std::string host(hostView);
  // Memory BIOs: OpenSSL never touches the socket, so every byte goes through our own
  // deadline-bounded send/recv (and no write can raise SIGPIPE).
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  if (rb == nullptr || wb == nullptr) {
    BIO_free(rb);
    BIO_free(wb);
    return Fail(opensslText());
  }
  // Makes an empty read buffer mean "try again later" rather than end of stream; SSL_connect then
  // reports WANT_READ and the loop fetches more bytes.
  BIO_set_mem_eof_return(rb, -1);
  // Ownership of both BIOs passes to ssl_, so they must not be freed separately after this.
  SSL_set_bio(ssl_, rb, wb);
  SSL_set_connect_state(ssl_);
  ERR_clear_error();
  // An IP literal is matched against the certificate's address entries and sends no server name,
  // because SNI carries host names only.
  if (isIPLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      return Fail(opensslText());
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 ||
        SSL_set1_host(ssl_, host.c_str()) != 1) {
      return Fail(opensslText());
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    // Flushed before the result is examined: the last handshake message has to go out even when
    // SSL_connect reports success, and an alert has to go out when it fails.
    if (auto f = flushTls(deadline, "write"); !f) return f;
    if (r == 1) return Ok();
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (auto f = fillTls(deadline, "read"); !f) return f;
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    // A rejected certificate has its own result code, which says more than the general error
    // queue, such as whether it expired or has an unknown issuer.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    return Fail(opensslText());
  }
}

Status Conn::useBlockingIO(const Options& opts) {
  // Blocking calls bounded by the socket's own time limits: a command is one send and one
  // receive, with no readiness poll and no speculative read that finds nothing yet. A context
  // that ends sooner shuts the socket down (SocketInterrupt), which wakes a blocked call.
  auto timeval = [](std::chrono::milliseconds d) {
    ::timeval tv{};
    // Splits milliseconds into whole seconds and remaining microseconds: 1500 ms becomes 1 s and
    // 500000 µs.
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
    return tv;
  };
  // A call bounded as a whole never waits longer than that bound in one system call.
  auto bounded = [&](std::chrono::milliseconds d) {
    // With a read timeout of 3000 ms and a call timeout of 1000 ms the limit is 1000 ms; a call
    // timeout of zero leaves it at 3000 ms.
    return opts.callTimeout > std::chrono::milliseconds::zero() ? std::min(d, opts.callTimeout)
                                                                 : d;
  };
  const ::timeval rcv = timeval(bounded(opts.readTimeout));
  const ::timeval snd = timeval(bounded(opts.writeTimeout));
  int flags = ::fcntl(fd_, F_GETFL);
  // The socket was created non-blocking so that connecting could be bounded by poll; here just
  // that flag is cleared and the others are kept.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
    return Fail(errnoText(errno));
  }
  // Must match the SO_RCVTIMEO value set above, as recvRaw() compares it with the time left to
  // choose between blocking and polling.
  recvLimit_ = bounded(opts.readTimeout);
  return Ok();
}

Status Conn::sendRaw(const char* p, size_t n, Clock::time_point deadline,
                          std::string_view op) {
  while (n > 0) {
    // The kernel may accept part of the data, so the loop advances past what was taken.
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // could end the process.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // On a blocking socket this means the send limit ran out; the deadline then decides whether to
    // keep waiting.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = waitFd(fd_, POLLOUT, deadline); !r) return Wrap(op, r.error());
      continue;
    }
    return Fail(fmt::format("{}: {}", op, errnoText(w < 0 ? errno : EPIPE)));
  }
  return Ok();
}

Result<size_t> Conn::recvRaw(char* buf, size_t n, Clock::time_point deadline,
                                  std::string_view op) {
  // Blocking receive while the socket's own limit ends no later than the call may wait (with a
  // little slack); a shorter deadline waits with poll instead.
  constexpr auto kSlack = std::chrono::milliseconds(50);
  for (;;) {
    // For a limit of 3000 ms, a deadline 2960 ms away still blocks, because it is at least 2950;
    // one 2000 ms away does not. Without the slack, a deadline equal to the limit would fall just
    // short after a few microseconds.
    const bool block = deadline - Clock::now() >= recvLimit_ - kSlack;
    ssize_t r;
    if (block) {
      BlockingRegion waiting;
      r = ::recv(fd_, buf, n, 0);
    } else {
      r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    }
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Fail(fmt::format("{}: connection closed", op));
    if (errno == EINTR) continue;
    // Reached when the blocking receive hits its limit or the non-blocking one finds nothing.
    // Either way waitFd() applies the exact deadline before another attempt.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFd(fd_, POLLIN, deadline); !w) return Wrap(op, w.error());
      continue;
    }
    return Fail(fmt::format("{}: {}", op, errnoText(errno)));
  }
}

Status Conn::flushTls(Clock::time_point deadline, std::string_view op) {
  BIO* wb = SSL_get_wbio(ssl_);
  char buf[kIoChunk];
  // Drains all pending ciphertext in pieces of up to 16 KiB: 40000 bytes go out as 16384, 16384
  // and 7232.
  while (BIO_ctrl_pending(wb) > 0) {
    int n = BIO_read(wb, buf, sizeof buf);
    if (n <= 0) break;
    if (auto s = sendRaw(buf, static_cast<size_t>(n), deadline, op); !s) return s;
  }
  return Ok();
}

Status Conn::fillTls(Clock::time_point deadline, std::string_view op) {
  char buf[kIoChunk];
  // One receive is enough even if it brings part of a TLS record: OpenSSL keeps the fragment and
  // reports WANT_READ again, which brings the caller back here.
  auto n = recvRaw(buf, sizeof buf, deadline, op);
  if (!n) return std::unexpected(n.error());
  if (BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
    return Fail(fmt::format("{}: tls: {}", op, opensslText()));
  }
  return Ok();
}

Status Conn::write(std::string_view bytes, Clock::time_point deadline) {
  if (ssl_ == nullptr) return sendRaw(bytes.data(), bytes.size(), deadline, "write");
  while (!bytes.empty()) {
    // Encrypts at most 64 KiB before flushing, which bounds the ciphertext held in memory. A
    // 150000-byte request is handled as 65536, 65536 and 18928.
    size_t chunk = std::min(bytes.size(), kIoChunk * 4);
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), chunk, &written) == 1) {
      bytes.remove_prefix(written);
      if (auto f = flushTls(deadline, "write"); !f) return f;
      continue;
    }
    // The _ex calls return 0 on failure, hence the fixed argument. bytes is left unchanged on the
    // retry paths, as OpenSSL expects a repeated write to present the same data.
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ) {
      if (auto f = flushTls(deadline, "write"); !f) return f;
      if (auto f = fillTls(deadline, "write"); !f) return f;
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (auto f = flushTls(deadline, "write"); !f) return f;
      continue;
    }
    return Fail("write: tls: " + opensslText());
  }
  return Ok();
}

Result<Reply> Conn::read(Clock::time_point deadline) {
  char buf[kIoChunk];
  for (;;) {
    // Asks the parser first, since an earlier receive may have brought several replies; the socket
    // is touched only when no complete reply is buffered. An empty result means more bytes are
    // needed, and an error means parsing failed.
    auto next = reader_.next();
    if (!next) return std::unexpected(next.error());
    if (*next) return std::move(**next);
    if (ssl_ == nullptr) {
      auto n = recvRaw(buf, sizeof buf, deadline, "read");
      if (!n) return std::unexpected(n.error());
      reader_.feed(std::string_view(buf, *n));
      continue;
    }
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
      reader_.feed(std::string_view(buf, got));
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ) {
      // Reading can require writing (a key update answer) before more arrives.
      if (auto f = flushTls(deadline, "read"); !f) return std::unexpected(f.error());
      if (auto f = fillTls(deadline, "read"); !f) return std::unexpected(f.error());
      continue;
    }
    // The peer ended the TLS session in an orderly way, reported in the same words as a plain
    // socket reaching end of stream.
    if (e == SSL_ERROR_ZERO_RETURN) return Fail("read: connection closed");
    return Fail("read: tls: " + opensslText());
  }
}

// Looks at received bytes the parser has not yet turned into a reply, without touching the socket.
bool Conn::hasUnreadData() const { return reader_.buffered() > 0; }

}  // namespace halvo::platform::redis
