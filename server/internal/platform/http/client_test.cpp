#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;

// One request as the stand-in server received it.
struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
        out.push_back(v);
      }
    }
    return out;
  }
  bool has(std::string_view name) const { return !all(name).empty(); }
  std::string header(std::string_view name) const {
    auto v = all(name);
    return v.empty() ? "" : v.front();
  }
};

// A listening socket on a free loopback port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class TestServer;

// The accepted connection a handler writes its answer to.
struct Peer {
  int fd;
  TestServer* server;
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Answers one request by writing raw bytes; false closes the connection afterwards.
using Handler = std::function<bool(const Received&, Peer&)>;

std::string answer(int status, std::string_view body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  out.append(body);
  return out;
}

std::string chunked(std::string_view body, std::size_t piece = 1000) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out.append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// A threaded HTTP/1.1 server on a loopback port, scripted by one handler, that counts the
// connections it accepted and the ones the client closed.
class TestServer {
 public:
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    listenFd_ = listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int closedByClient() const { return closedByClient_; }
  std::vector<Received> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Received last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Received{} : requests_.back();
  }
  // Holds an answer back until the server stops or `d` passes.
  void stall(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false at the end of the connection.
  static bool readRequest(int fd, std::string& buf, Received& r) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    r.method = requestLine.substr(0, sp1);
    r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    std::size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
    while (buf.size() < length) {
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  void serve(int fd) {
    std::string buf;
    Peer peer{fd, this};
    for (;;) {
      Received r;
      if (!readRequest(fd, buf, r)) {
        std::lock_guard lock(mu_);
        if (!stopping_) ++closedByClient_;
        break;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      if (!handler_(r, peer)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<Received> requests_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
};

ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// Polls `pred` until it holds; false after a minute.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string alphabet() { return "abcdefghijklmnopqrstuvwxyz"; }

TEST(Client, SendsTheRequestAsBuiltAndReadsTheAnswer) {
  TestServer srv([](const Received& r, Peer& p) {
    if (r.method == "HEAD") return p.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    return p.write(answer(201, "done", {{"X-Reply", "r"}, {"x-multi", "1"}, {"X-Multi", "2"}}));
  });
  Client client;
  auto bg = Context::background();

  ClientRequest req;
  req.method = "PUT";
  req.url = srv.base() + "/items/a%2Fb?x=1&y=%20z";
  req.headers.add("X-A", "1");
  req.headers.add("X-Multi", "a");
  req.headers.add("X-Multi", "b");
  req.headers.add("X-Empty", "");
  req.body = "payload";
  auto resp = client.send(bg, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->headers.get("x-reply"), "r");
  EXPECT_EQ(resp->headers.values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_FALSE(resp->headers.has("X-Absent"));

  auto seen = srv.last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/items/a%2Fb?x=1&y=%20z");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.all("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(seen.has("X-Empty"));
  EXPECT_EQ(seen.header("X-Empty"), "");
  // Nothing the caller did not ask for that a peer could misread.
  EXPECT_FALSE(seen.has("Content-Type"));
  EXPECT_FALSE(seen.has("Accept"));
  EXPECT_FALSE(seen.has("Expect"));

  ClientRequest post;
  post.method = "POST";
  post.url = srv.base() + "/empty";
  ASSERT_TRUE(client.send(bg, post));
  EXPECT_EQ(srv.last().header("Content-Length"), "0");

  ClientRequest head;
  head.method = "HEAD";
  head.url = srv.base() + "/head";
  auto headResp = client.send(bg, head);
  ASSERT_TRUE(headResp) << headResp.error().message();
  EXPECT_EQ(headResp->status, 200);
  EXPECT_EQ(headResp->body, "");
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Client, PoolsConnectionsWithinTheIdleLimits) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int holdUntil = 0;  // requests to /held wait until this many are in flight
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target == "/held") {
      std::unique_lock lock(mu);
      ++inFlight;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return inFlight >= holdUntil; });
    }
    if (r.target == "/partial") {
      p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      p.server->stall(30s);
      return false;
    }
    return p.write(answer(200, alphabet()));
  });
  ClientOptions opts;
  opts.maxIdleConnsPerHost = 2;
  Client client(opts);
  auto bg = Context::background();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(bg, get(srv.base() + "/seq")));
  EXPECT_EQ(srv.accepted(), 1);

  // A stream closed before its end takes its connection with it, at once.
  for (std::size_t n : {3, 10}) {
    auto s = client.open(bg, get(srv.base() + "/partial"));
    ASSERT_TRUE(s);
    std::string part;
    ASSERT_TRUE(s->readInto(part, n));
    auto start = Clock::now();
    s->close();
    EXPECT_LT(Clock::now() - start, 5s);
  }
  ASSERT_TRUE(client.send(bg, get(srv.base() + "/seq")));
  EXPECT_EQ(srv.accepted(), 3);

  // Four calls at once need four connections; two of them stay idle afterwards.
  auto batch = [&] {
    {
      std::lock_guard lock(mu);
      inFlight = 0;
      holdUntil = 4;
    }
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] { ok += client.send(bg, get(srv.base() + "/held")).has_value(); });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 4);
  };
  batch();
  EXPECT_EQ(srv.accepted(), 6);  // the idle one reused, three new
  batch();
  EXPECT_EQ(srv.accepted(), 8);  // two idle reused, two new
}

TEST(Client, ReplacesPooledConnectionsTheServerClosed) {
  // Each answer keeps the connection open by its headers, then the server closes it anyway.
  TestServer srv([](const Received&, Peer& p) {
    p.write(answer(200, "ok"));
    return false;
  });
  Client client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(Context::background(), get(srv.base() + "/"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.accepted(), 5);
}

TEST(Client, ClosesConnectionsIdleBeyondTheLimit) {
  TestServer srv([](const Received&, Peer& p) { return p.write(answer(200, "ok")); });
  ClientOptions opts;
  opts.idleConnTimeout = 100ms;
  Client client(opts);
  ASSERT_TRUE(client.send(Context::background(), get(srv.base() + "/")));
  EXPECT_TRUE(eventually([&] { return srv.closedByClient() == 1; }));
  ASSERT_TRUE(client.send(Context::background(), get(srv.base() + "/")));
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(Client, TimeLimitCoversHeadersAndBody) {
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target.starts_with("/slow-headers")) {
      p.server->stall(30s);
      return false;
    }
    p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    p.server->stall(30s);
    return false;
  });
  ClientOptions opts;
  // Long enough for the headers and the first piece to arrive on a busy machine.
  opts.timeout = 1s;
  Client client(opts);
  auto bg = Context::background();

  auto headers = client.send(bg, get(srv.base() + "/slow-headers?api_key=secret"));
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().message(),
            "Get \"" + srv.base() +
                "/slow-headers\": context deadline exceeded (Client.Timeout exceeded while "
                "awaiting headers)");
  EXPECT_TRUE(headers.error().is(ErrClientTimeout));
  EXPECT_TRUE(headers.error().is(ErrDeadlineExceeded));
  EXPECT_FALSE(headers.error().is(ErrCanceled));

  auto body = client.send(bg, get(srv.base() + "/slow-body"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(),
            "Get \"" + srv.base() +
                "/slow-body\": context deadline exceeded (Client.Timeout or context "
                "cancellation while reading body)");
  EXPECT_TRUE(body.error().is(ErrClientTimeout));

  // A caller streaming the body onward is cut off at the same limit.
  auto stream = client.open(bg, get(srv.base() + "/slow-body"));
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = stream->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0123456789");
  auto rest = stream->next();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().is(ErrClientTimeout));
  EXPECT_FALSE(stream->next());  // the error sticks
}

TEST(Client, HeaderTimeLimitLeavesTheBodyUnbounded) {
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target == "/slow-headers") {
      p.server->stall(30s);
      return false;
    }
    // Headers at once, then a body that takes longer than the header limit.
    p.write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
    p.server->stall(400ms);
    p.write("abcdefghij");
    return true;
  });
  ClientOptions opts;
  opts.timeout = std::chrono::milliseconds::zero();
  opts.responseHeaderTimeout = 150ms;
  Client client(opts);
  auto bg = Context::background();

  auto slow = client.send(bg, get(srv.base() + "/slow-headers"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Get \"" + srv.base() + "/slow-headers\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(slow.error().is(ErrClientTimeout));

  auto streamed = client.send(bg, get(srv.base() + "/slow-body"));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->body, "0123456789abcdefghij");
}

TEST(Client, RedirectsCanBeHandedBackUnfollowed) {
  TestServer srv([](const Received& r, Peer& p) {
    if (r.target == "/moved") return p.write(answer(302, "see /final", {{"Location", "/final"}}));
    return p.write(answer(200, "final"));
  });
  ClientOptions opts;
  opts.followRedirects = false;
  Client client(opts);
  auto resp = client.send(Context::background(), get(srv.base() + "/moved"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.get("Location"), "/final");
  EXPECT_EQ(resp->body, "see /final");
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(Client, ContextEndsTheTransferInFlight) {
  std::atomic<int> waiting{0};
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target == "/stream") p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123");
    if (r.target == "/wait") ++waiting;
    p.server->stall(30s);
    return false;
  });
  Client client;

  // Cancelled while the body streams.
  {
    auto scope = Context::background().withCancel();
    auto stream = client.open(scope, get(srv.base() + "/stream"));
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(stream->next());
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      scope.cancel();
    });
    auto start = Clock::now();
    auto piece = stream->next();
    canceller.join();
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().message(), "context canceled");
    EXPECT_TRUE(piece.error().is(ErrCanceled));
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // Cancelled while waiting for the answer.
  {
    auto scope = Context::background().withCancel();
    std::thread canceller([&] {
      eventually([&] { return waiting > 0; });
      scope.cancel();
    });
    auto r = client.send(scope, get(srv.base() + "/wait"));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + srv.base() + "/wait\": context canceled");
    EXPECT_TRUE(r.error().is(ErrCanceled));
  }
  // The context's deadline limits the call too, and is not the client's time limit.
  {
    auto scope = Context::background().withTimeout(100ms);
    auto r = client.send(scope, get(srv.base() + "/wait"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
    EXPECT_FALSE(r.error().is(ErrClientTimeout));
    EXPECT_FALSE(r.error().is(ErrCanceled));
  }
  // A context that has ended already sends nothing. (Counted by what reached the server for
  // this path: the connection of the case above may be accepted only now on a loaded machine.)
  auto scope = Context::background().withCancel();
  scope.cancel();
  auto r = client.send(scope, get(srv.base() + "/never"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  const auto received = srv.requests();
  EXPECT_TRUE(std::none_of(received.begin(), received.end(),
                           [](const Received& q) { return q.target == "/never"; }));
}

TEST(Client, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  TestServer other([](const Received& r, Peer& p) {
    if (r.target == "/bounce") return p.write(answer(302, "", {{"Location", r.header("X-Back")}}));
    return p.write(answer(200, "other"));
  });
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target == "/dir/same")
      return p.write(answer(302, "moved", {{"Location", "../final?x=1"}}));
    if (r.target == "/cross")
      return p.write(answer(302, "", {{"Location", other.base() + "/final"}}));
    if (r.target == "/away-and-back") {
      return p.write(answer(307, "", {{"Location", other.base() + "/bounce"}}));
    }
    return p.write(answer(200, "home"));
  });
  Client client;
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"X-Emby-Token", "t1"},
      {"Authorization", "MediaBrowser Token=t2"},
      {"X-API-KEY", "t3"},
      {"x-api-key", "t4"},
      {"Api-Key", "t5"}};

  struct Case {
    std::string path;
    TestServer* finalServer;
    std::string finalTarget;
    bool credentialsKept;
  };
  const Case cases[] = {
      {"/dir/same", &srv, "/final?x=1", true},
      {"/cross", &other, "/final", false},
      // Credentials dropped once stay dropped, also back at their own origin.
      {"/away-and-back", &srv, "/final", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientRequest req = get(srv.base() + c.path);
    for (const auto& [k, v] : credentials) req.headers.add(k, v);
    req.headers.add("X-Other", "kept");
    req.headers.add("X-Back", srv.base() + "/final");
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto seen = c.finalServer->last();
    EXPECT_EQ(seen.target, c.finalTarget);
    EXPECT_EQ(seen.header("X-Other"), "kept");
    for (const auto& [k, v] : credentials) {
      EXPECT_EQ(seen.has(k), c.credentialsKept) << k;
    }
  }
  // The same-origin hop reused its connection after reading the small redirect body.
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Client, RedirectsChangeMethodAsGoClientsDo) {
  TestServer srv([](const Received& r, Peer& p) {
    for (int code : {301, 302, 303, 307, 308}) {
      if (r.target == fmt::format("/{}", code)) {
        return p.write(answer(code, "", {{"Location", "/final"}}));
      }
    }
    return p.write(answer(200, r.method + ":" + r.body));
  });
  Client client;
  const std::pair<int, std::string> cases[] = {
      {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:data"}, {308, "POST:data"}};
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    ClientRequest req = get(fmt::format("{}/{}", srv.base(), code));
    req.method = "POST";
    req.body = "data";
    req.headers.add("Content-Type", "text/plain");
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, want);
    EXPECT_EQ(srv.last().has("Content-Type"), code >= 307);
  }
}

TEST(Client, StopsAtTheTenthRedirect) {
  TestServer srv([](const Received& r, Peer& p) {
    int n = std::stoi(r.target.substr(5));  // "/hop/N"
    if (n == 0) return p.write(answer(200, "arrived"));
    return p.write(answer(302, "", {{"Location", fmt::format("/hop/{}", n - 1)}}));
  });
  Client client;
  auto nine = client.send(Context::background(), get(srv.base() + "/hop/9"));
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->body, "arrived");

  auto ten = client.send(Context::background(), get(srv.base() + "/hop/10"));
  ASSERT_FALSE(ten);
  EXPECT_TRUE(ten.error().is(ErrTooManyRedirects));
  EXPECT_EQ(ten.error().message(), "Get \"" + srv.base() + "/hop/1\": stopped after 10 redirects");
}

TEST(Client, RangeRequestsReadTheBytesAskedFor) {
  TestServer srv([](const Received& r, Peer& p) {
    std::string range = r.header("Range");
    if (r.target == "/honours" && range.starts_with("bytes=")) {
      auto dash = range.find('-');
      std::size_t first = std::stoul(range.substr(6, dash - 6));
      std::size_t last = std::stoul(range.substr(dash + 1));
      return p.write(answer(206, alphabet().substr(first, last - first + 1),
                            {{"Content-Range", fmt::format("bytes {}-{}/26", first, last)}}));
    }
    return p.write(answer(200, alphabet()));
  });
  Client client;
  auto bg = Context::background();

  ClientRequest req = get(srv.base() + "/honours");
  req.setRange(2, 5);
  auto resp = client.send(bg, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(srv.last().header("Range"), "bytes=2-5");
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->body, "cdef");
  EXPECT_EQ(resp->headers.get("Content-Range"), "bytes 2-5/26");

  // A server that ignores the range: the reader still takes only as many bytes as were asked.
  ClientRequest whole = get(srv.base() + "/ignores");
  whole.setRange(0, 3);
  auto stream = client.open(bg, whole);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->status(), 200);
  std::string got;
  ASSERT_TRUE(stream->readInto(got, 4));
  EXPECT_EQ(got, "abcd");
}

TEST(Client, RefusesHeadersThatCouldSplitTheRequest) {
  TestServer srv([](const Received&, Peer& p) { return p.write(answer(200, "ok")); });
  Client client;
  const std::pair<std::string, std::string> bad[] = {
      {"X-Bad", "a\r\nX-Injected: 1"},
      {"X-Bad", "a\nb"},
      {"X-Bad", "a\rb"},
      {"X-Bad", std::string("a\0b", 3)},
      {"X-Bad", "\x01"},
      {"X-Bad", "\x7f"},
      {"Bad Name", "v"},
      {"", "v"},
      {"X:Y", "v"},
      {"X\r\nY", "v"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    ClientRequest req = get(srv.base() + "/");
    req.headers.add(name, value);
    auto r = client.send(Context::background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidHeader));
    EXPECT_EQ(r.error().message().find("Injected"), std::string::npos);
  }
  EXPECT_EQ(srv.accepted(), 0);

  // Tabs and bytes above 0x7f are field content.
  ClientRequest ok = get(srv.base() + "/");
  ok.headers.add("X-Fine", "a\tb caf\xc3\xa9");
  ASSERT_TRUE(client.send(Context::background(), ok));
  EXPECT_EQ(srv.last().header("X-Fine"), "a\tb caf\xc3\xa9");
}

TEST(Client, EnforcesTheBodyCap) {
  TestServer srv([](const Received& r, Peer& p) {
    std::size_t n = std::stoul(r.target.substr(r.target.rfind('/') + 1));
    std::string body(n, 'x');
    return p.write(r.target.starts_with("/chunked/") ? chunked(body, 4) : answer(200, body));
  });
  ClientOptions opts;
  opts.maxBodyBytes = 10;
  Client client(opts);
  auto bg = Context::background();

  struct Case {
    std::string path;
    std::optional<std::size_t> cap;
    bool fits;
  };
  const Case cases[] = {
      {"/length/10", {}, true},   {"/length/11", {}, false}, {"/chunked/10", {}, true},
      {"/chunked/11", {}, false}, {"/length/11", 11, true},  {"/chunked/30", 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientRequest req = get(srv.base() + c.path);
    req.maxBodyBytes = c.cap;
    auto r = client.send(bg, req);
    ASSERT_EQ(r.has_value(), c.fits) << (r ? "" : r.error().message());
    if (!c.fits) {
      EXPECT_TRUE(r.error().is(ErrResponseTooLarge)) << r.error().message();
    }
  }

  // A stream ends with the same error once the cap is passed.
  auto stream = client.open(bg, get(srv.base() + "/chunked/12"));
  ASSERT_TRUE(stream);
  std::string got;
  auto st = stream->readInto(got, 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrResponseTooLarge));
  EXPECT_LE(got.size(), 10u);
}

TEST(Client, ErrorTextsCarryNoPasswordNorQuery) {
  int closedPort;
  {
    TestServer gone([](const Received&, Peer&) { return false; });
    closedPort = gone.port();
  }
  Client client;
  auto r = client.send(
      Context::background(),
      get(fmt::format("http://user:secret@127.0.0.1:{}/path?api_key=tok#frag", closedPort)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"http://user:xxxxx@127.0.0.1:{}/path\": dial tcp 127.0.0.1:{}: "
                        "connect: connection refused",
                        closedPort, closedPort));
  // Nothing could be sent: a caller can tell that from a peer that answered badly.
  EXPECT_TRUE(r.error().is(ErrConnect));

  // Failures of the peer, named as a Go client names them.
  TestServer rude([](const Received& r, Peer& p) {
    if (r.target.starts_with("/cut")) p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123");
    return false;
  });
  const std::pair<std::string, std::string> failures[] = {
      {"/silent", "EOF"},
      {"/cut", "unexpected EOF"},
  };
  for (const auto& [path, cause] : failures) {
    auto f = client.send(Context::background(), get(rude.base() + path + "?token=t"));
    ASSERT_FALSE(f) << path;
    EXPECT_EQ(f.error().message(), "Get \"" + rude.base() + path + "\": " + cause);
    EXPECT_FALSE(f.error().is(ErrConnect)) << path;
  }

  const std::pair<std::string, std::string> urls[] = {
      {"http://h/p?api_key=k", "http://h/p"},
      {"https://u:p@h:1/a/b#t?x", "https://u:xxxxx@h:1/a/b"},
      {"http://u@h/?token=t", "http://u@h/"},
      {"http://u:p:q@h?x", "http://u:xxxxx@h"},
      {"not a url?token=t", "not a url"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(redactURL(in), want) << in;

  // URLs refused before anything is sent.
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://u:pw@h/x?token=t", "Get \"ftp://u:xxxxx@h/x\": unsupported protocol scheme \"ftp\""},
      {"http://u:pw@h /x?token=t", "parse \"http://u:xxxxx@h /x\": invalid URL"},
      {"http:///x?token=t", "Get \"http:///x\": http: no Host in request URL"},
  };
  for (const auto& [url, want] : refused) {
    auto bad = client.send(Context::background(), get(url));
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().message(), want);
  }
}

// CRC-32 and a gzip member made of stored deflate blocks: enough to send a real gzip body.
std::string gzipStored(std::string_view data) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  do {
    std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    bool last = pos + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  le32(out, crc);
  le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

TEST(Client, StreamsLargeAndEncodedBodiesIntact) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += fmt::format("{:08d}", i);
  TestServer srv([&](const Received& r, Peer& p) {
    if (r.target == "/chunked") return p.write(chunked(big, 70'000));
    if (r.target == "/gzip") {
      return p.write(answer(200, gzipStored(big), {{"Content-Encoding", "gzip"}}));
    }
    return p.write(answer(200, big));
  });
  Client client;
  // libcurl's own receive buffer, and one of many of its 16 KiB pieces per read (held whole
  // for the reader), read in small and in whole pieces.
  for (std::optional<std::size_t> buffer :
       {std::optional<std::size_t>(), std::optional<std::size_t>(256 * 1024)}) {
    for (std::size_t max : {std::size_t{5000}, SIZE_MAX}) {
      for (std::string path : {"/length", "/chunked", "/gzip"}) {
        SCOPED_TRACE(fmt::format("{} buffer {} max {}", path, buffer.value_or(0), max));
        ClientRequest req = get(srv.base() + path);
        req.readBuffer = buffer;
        auto stream = client.open(Context::background(), req);
        ASSERT_TRUE(stream) << stream.error().message();
        std::string got;
        for (;;) {
          auto piece = stream->next(max);
          ASSERT_TRUE(piece) << piece.error().message();
          if (piece->empty()) break;
          got.append(*piece);
        }
        EXPECT_TRUE(got == big) << got.size();
        if (path == "/gzip") {
          EXPECT_EQ(srv.last().header("Accept-Encoding"), "gzip");
          EXPECT_FALSE(stream->headers().has("Content-Encoding"));
          EXPECT_FALSE(stream->headers().has("Content-Length"));
        }
      }
    }
  }
  // Whole bodies read to their end leave the connection for the next call.
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Client, ServesManyThreadsAtOnce) {
  TestServer srv([](const Received& r, Peer& p) { return p.write(answer(200, r.target)); });
  ClientOptions opts;
  opts.maxIdleConnsPerHost = 8;
  Client client(opts);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto path = fmt::format("/t{}/{}", t, i);
        auto r = client.send(Context::background(), get(srv.base() + path));
        if (!r || r->body != path) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(srv.accepted(), 8);
}

TEST(Client, RefusesCertificatesItCannotVerify) {
  // A TLS listener with a freshly made self-signed certificate for 127.0.0.1.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls, cert);
  SSL_CTX_use_PrivateKey(tls, key);

  int port = 0;
  int lfd = listenLoopback(port);
  std::atomic<bool> handshake{false};
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    handshake = SSL_accept(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
  });

  Client client;
  auto r =
      client.send(Context::background(), get(fmt::format("https://127.0.0.1:{}/?api_key=k", port)));
  server.join();
  ::close(lfd);
  SSL_CTX_free(tls);
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_FALSE(handshake);
}

TEST(Client, IgnoresProxiesFromTheEnvironment) {
  TestServer srv([](const Received&, Peer& p) { return p.write(answer(200, "direct")); });
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:1", 1);
  Client client;
  auto r = client.send(Context::background(), get(srv.base() + "/"));
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(AddressGuard, RefusesEveryAddressThatIsNotPublicUnicast) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"100.128.0.1", ""},
      {"127.0.0.1", "loopback"},
      {"127.255.1.2", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"192.168.1.1", "private"},
      {"100.64.0.1", "shared"},
      {"169.254.169.254", "link-local"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"224.0.0.1", "multicast"},
      {"255.255.255.255", "reserved"},
      {"2001:4860:4860::8888", ""},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:8.8.8.8", ""},
      {"::10.0.0.1", "private"},
      {"64:ff9b::a00:1", "private"},
      {"2002:7f00:1::", "loopback"},
      {"fe80::1", "link-local"},
      {"fec0::1", "private"},
      {"fd12:3456::1", "private"},
      {"ff02::1", "multicast"},
      {"localhost", "invalid"},
  };
  for (const auto& [ip, kind] : cases) EXPECT_EQ(refusedAddressKind(ip), kind) << ip;
}

TEST(AddressGuard, GuardedCallsConnectOnlyToPublicOrAllowedAddresses) {
  TestServer secret([](const Received&, Peer& p) { return p.write(answer(200, "secret")); });
  TestServer provider([&](const Received& r, Peer& p) {
    if (r.target == "/to-secret") {
      return p.write(answer(302, "", {{"Location", secret.base() + "/secret"}}));
    }
    if (r.target == "/to-self") return p.write(answer(302, "", {{"Location", "/file"}}));
    return p.write(answer(200, "file"));
  });
  auto guard = std::make_shared<AddressGuard>();
  guard->allowOrigin(provider.base() + "/api/v1");

  Client client;
  // An unguarded call leaves a pooled connection to the secret server behind; a guarded call
  // must not borrow it.
  ASSERT_TRUE(client.send(Context::background(), get(secret.base() + "/warm")));
  const int warmed = secret.accepted();

  struct Case {
    std::string url;
    std::string refused;  // the dial error's tail; empty when the call goes through
  };
  const std::string secretPort = std::to_string(secret.port());
  const Case cases[] = {
      {secret.base() + "/secret",
       "127.0.0.1:" + secretPort + ": http: address not allowed (loopback)"},
      {"http://localhost:" + secretPort + "/secret", ": http: address not allowed (loopback)"},
      {"http://0.0.0.0:" + secretPort + "/secret",
       "0.0.0.0:" + secretPort + ": http: address not allowed (unspecified)"},
      {provider.base() + "/to-secret",
       "127.0.0.1:" + secretPort + ": http: address not allowed (loopback)"},
      {provider.base() + "/to-self", ""},
      {provider.base() + "/file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientRequest req = get(c.url);
    req.addressGuard = guard;
    auto r = client.send(Context::background(), req);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "file");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAddressRefused));
    EXPECT_NE(r.error().message().find("dial tcp "), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.refused)) << r.error().message();
  }
  EXPECT_EQ(secret.accepted(), warmed);
  EXPECT_EQ(secret.requests().size(), 1u);

  // A client whose every call is guarded, as one for webhooks.
  Client guarded(ClientOptions{.addressGuard = std::make_shared<AddressGuard>()});
  auto r = guarded.send(Context::background(), get(provider.base() + "/file"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrAddressRefused));
}

}  // namespace
}  // namespace halvo::platform::http
