#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace halvo::testing {

namespace {

// 127.0.0.1 at `port` (0: one the kernel chooses when bound).
sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

platform::Result<std::pair<int, uint16_t>> listenOnLoopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a = loopback();
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return platform::Fail("listen: " + why);
  }
  return std::pair<int, uint16_t>{fd, ntohs(a.sin_port)};
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback();
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

DroppingPort::DroppingPort() {
  // A backlog of 0 holds one connection or so, as the kernel reads it; whatever it holds is
  // filled until a connection is neither completed nor refused.
  auto listening = listenOnLoopback(0);
  if (!listening) return;
  listener_ = listening->first;
  const sockaddr_in a = loopback(listening->second);
  constexpr int kMostHeld = 16;
  // The kernel completes a loopback connection at once; one still waiting after this has had
  // its SYN dropped (the next retry is a second away).
  constexpr auto kAnswered = std::chrono::milliseconds(300);
  for (int i = 0; i <= kMostHeld; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(kAnswered.count())) == 0) {
      ::close(fd);  // its SYN went unanswered: the queue is full
      port_ = listening->second;
      return;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return;
    }
    held_.push_back(fd);
  }
}

DroppingPort::~DroppingPort() {
  for (const int fd : held_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace halvo::testing
