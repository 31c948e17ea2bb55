/*
 * Relays TCP connections to a backend and can stall or drop them on demand. One thread accepts
 * connections, opens a matching one to the target and gives the pair to a relay thread of its own,
 * which copies bytes both ways until a side ends. freeze(), cut() and restore() only set an atomic
 * mode; the threads act on it at their next look, about every 20 ms, so a change takes effect a
 * little after the call.
 */
#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <tuple>

#include "testing/loopback.h"

namespace halvo::testing {

std::pair<std::string, uint16_t> viaPort(const std::string& url, uint16_t port) {
  std::smatch m;
  static const std::regex kHostPort(R"(127\.0\.0\.1:(\d+))");
  if (!std::regex_search(url, m, kHostPort)) return {url, 0};
  const auto original = static_cast<uint16_t>(std::stoi(m[1].str()));
  return {url.substr(0, static_cast<std::size_t>(m.position(1))) + std::to_string(port) +
              url.substr(static_cast<std::size_t>(m.position(1) + m.length(1))),
          original};
}

namespace {

// How often a relay or the acceptor looks at the mode and the stop flag.
constexpr int kPollMs = 20;

int connectTo(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Moves what is readable on `from` to `to`; false when either side is done.
bool pump(int from, int to) {
  char buf[16 * 1024];
  ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  // No data yet or an interrupted call moves nothing but leaves the connection up, so that counts
  // as true.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  for (ssize_t off = 0; off < n;) {
    // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error here instead of a SIGPIPE, which would end the test program.
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += w;
  }
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<TcpProxy>> TcpProxy::start(std::string host, uint16_t port) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->host_ = std::move(host);
  p->target_ = port;
  auto listener = listenOnLoopback();
  if (!listener) return platform::Fail("proxy " + listener.error().message());
  std::tie(p->listener_, p->port_) = *listener;
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  // The acceptor is joined first: once it has ended, nothing can add to relays_ and the list taken
  // below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void TcpProxy::freeze() { mode_ = Mode::kFrozen; }
void TcpProxy::cut() { mode_ = Mode::kCut; }
void TcpProxy::restore() { mode_ = Mode::kFlow; }

void TcpProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (mode_ == Mode::kCut) {
      ::close(client);
      continue;
    }
    int server = connectTo(host_, target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client, server] { relay(client, server); });
  }
}

void TcpProxy::relay(int client, int server) {
  while (!stopping_) {
    Mode m = mode_;
    if (m == Mode::kCut) break;
    // Nothing is read while frozen, so bytes wait in the sockets' buffers and flow on after
    // restore().
    if (m == Mode::kFrozen) {
      ::usleep(kPollMs * 1000);
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    int r = ::poll(p, 2, kPollMs);
    if (r <= 0) continue;
    // Without this second look, bytes that arrived during the poll could slip through after
    // freeze() or cut().
    if (mode_ != Mode::kFlow) continue;  // changed while we waited: look again
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !pump(client, server)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pump(server, client)) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace halvo::testing
