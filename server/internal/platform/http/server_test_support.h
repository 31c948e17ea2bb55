// The engine's tests' client and fixture: a raw-socket client (exact bytes out, exact bytes in,
// from a loopback address of the test's choosing) and a server on a loopback port serving
// whatever handler the test sets.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace halvo::platform::http {

using namespace std::chrono_literals;

// Polls `cond` until it holds, for state the engine reaches a moment after the client sees its
// answer; false after 10 s, so a stuck test fails instead of hanging.
template <class Cond>
inline bool waitUntil(Cond cond) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- A raw-socket client: exact bytes out, exact bytes in. ----

struct Reply {
  std::string statusLine;
  int status = 0;
  Header header;
  std::string body;
  std::vector<std::string> chunks;
};

class Client {
 public:
  // A connection to `addr` from loopback address `from` ("127.0.0.2": another peer).
  explicit Client(const std::string& addr, const char* from = nullptr) {
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    int port = std::stoi(addr.substr(colon + 1));
    if (host.front() == '[') {
      host = host.substr(1, host.size() - 2);
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    timeval tv{10, 0};  // a stuck test fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }

  bool connected() const { return ok_; }
  int fd() const { return fd_; }
  void send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One line without its CRLF; nullopt at EOF.
  std::optional<std::string> line() {
    std::string out;
    for (;;) {
      auto c = byte();
      if (!c) return std::nullopt;
      if (*c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      out.push_back(*c);
    }
  }
  std::string bytes(size_t n) {
    std::string out;
    while (out.size() < n) {
      auto c = byte();
      if (!c) break;
      out.push_back(*c);
    }
    return out;
  }
  // Reads one response; HEAD answers and 1xx/204/304 have no body.
  std::optional<Reply> read(bool head = false) {
    Reply r;
    auto status = line();
    if (!status) return std::nullopt;
    r.statusLine = *status;
    r.status = std::stoi(status->substr(9, 3));
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.header.add(l->substr(0, colon), l->substr(colon + 2));
    }
    if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.header.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto size = line();
        if (!size) return std::nullopt;
        size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) {
          line();
          break;
        }
        r.chunks.push_back(bytes(n));
        r.body += r.chunks.back();
        line();
      }
    } else if (r.header.has("Content-Length")) {
      r.body = bytes(std::stoul(std::string(r.header.get("Content-Length"))));
    } else {
      while (auto c = byte()) r.body.push_back(*c);
    }
    return r;
  }
  // True when the server closed the connection (EOF or reset) without sending anything more;
  // false when it sent something or nothing happened within the client's time limit.
  bool seesClose() {
    auto c = byte();
    return !c.has_value() && !timedOut_;
  }

 private:
  std::optional<char> byte() {
    if (pos_ == buf_.size()) {
      buf_.resize(4096);
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n <= 0) {
        buf_.clear();
        pos_ = 0;
        return std::nullopt;
      }
      buf_.resize(static_cast<size_t>(n));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

  int fd_ = -1;
  bool ok_ = false;
  bool timedOut_ = false;
  std::string buf_;
  size_t pos_ = 0;
};

inline std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

// ---- A server on a loopback port, serving whatever handler the test sets. ----

class ServerFixture : public ::testing::Test {
 protected:
  void start(ServerOptions opts = {}) {
    if (opts.addr == ":8080") opts.addr = "127.0.0.1:0";
    opts.errorLog = [this](std::string_view m) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(m);
    };
    server_ = std::make_unique<Server>(std::move(opts),
                                       [this](ResponseWriter& w, Request& r) { handler_(w, r); });
    ASSERT_TRUE(server_->listen());
    addr_ = server_->address();
    served_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->close();
    if (served_.valid()) served_.wait();
    server_.reset();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  Handler handler_ = [](ResponseWriter& w, Request&) { (void)w.write("ok"); };
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::future<Status> served_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace halvo::platform::http
