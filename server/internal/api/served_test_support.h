// A handler served by a real HTTP engine on a loopback port, for the tests of what only a real
// connection shows (a client that hangs up or half-closes, a body that never ends), and raw
// connections to it: exact bytes out, everything that comes back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace halvo::api::testing {

class Served {
 public:
  // Listens on a free loopback port, whatever `opts.addr` says.
  Served(platform::http::ServerOptions opts, platform::http::Handler handler)
      : http_(loopback(std::move(opts)), std::move(handler)) {
    EXPECT_TRUE(http_.listen().has_value());
    served_ = std::async(std::launch::async, [this] { return http_.serve(); });
  }
  ~Served() {
    http_.close();
    served_.wait();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // A new connection that has sent `bytes`; the caller closes it.
  int send(std::string_view bytes) const {
    const std::string addr = http_.address();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  // What the engine's connections hold now and its bounds refused.
  platform::http::ServerStats stats() const { return http_.stats(); }

  // What the engine sends on `fd` until it has sent `until` (or closed the connection, or 30 s
  // passed).
  static std::string readUntil(int fd, std::string_view until) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char c;
    while (in.find(until) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) in.push_back(c);
    return in;
  }
  // Everything the engine sends on `fd` until it closes the connection (30 s at most).
  static std::string readAll(int fd) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      in.append(buf, static_cast<size_t>(n));
    return in;
  }

 private:
  static platform::http::ServerOptions loopback(platform::http::ServerOptions opts) {
    opts.addr = "127.0.0.1:0";
    return opts;
  }

  platform::http::Server http_;
  std::future<platform::Status> served_;
};

}  // namespace halvo::api::testing
