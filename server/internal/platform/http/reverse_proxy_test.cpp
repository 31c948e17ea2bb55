#include "platform/http/reverse_proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/server.h"
#include "testing/eventually.h"

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;
using halvo::testing::eventually;
using ::testing::HasSubstr;

// An upstream on loopback that records the last request and answers with `answer`.
class Upstream {
 public:
  explicit Upstream(Handler answer)
      : srv_(ServerOptions{.addr = "127.0.0.1:0"},
             [this, answer = std::move(answer)](ResponseWriter& w, Request& r) {
               {
                 std::lock_guard lock(mu_);
                 lastPath_ = r.rawPath();
                 lastQuery_ = r.rawQuery();
                 lastHeader_ = r.header();
                 lastHost_ = r.host();
               }
               answer(w, r);
             }) {
    EXPECT_TRUE(srv_.listen());
    thread_ = std::thread([this] { (void)srv_.serve(); });
  }
  ~Upstream() {
    srv_.close();
    thread_.join();
  }
  std::string url() const { return "http://" + srv_.address(); }
  std::string lastPath() const {
    std::lock_guard lock(mu_);
    return lastPath_;
  }
  std::string lastQuery() const {
    std::lock_guard lock(mu_);
    return lastQuery_;
  }
  std::string lastHost() const {
    std::lock_guard lock(mu_);
    return lastHost_;
  }
  Header lastHeader() const {
    std::lock_guard lock(mu_);
    return lastHeader_;
  }
  ServerStats stats() const { return srv_.stats(); }

 private:
  mutable std::mutex mu_;
  std::string lastPath_, lastQuery_, lastHost_;
  Header lastHeader_;
  Server srv_;
  std::thread thread_;
};

// What an upstream made of the request bodies it was sent: read whole, or cut off short.
struct Bodies {
  std::atomic<int> whole{0};
  std::atomic<int> cutOff{0};

  // The request's body, counted; none when it was cut off.
  std::optional<std::string> take(Request& r) {
    auto body = r.readAllBody();
    ++(body ? whole : cutOff);
    if (!body) return std::nullopt;
    return std::move(*body);
  }
  int seen() const { return whole + cutOff; }
};

// A connection to `srv` on loopback; the caller closes it.
int connectTo(const Server& srv) {
  const std::string addr = srv.address();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

ResponseRecorder through(ReverseProxy& p, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = Request::make("GET", target).value();
  req.setRemoteAddr("[2001:db8::7]:4000");
  req.setHost("front.example");
  for (auto& [k, v] : headers) req.header().add(k, v);
  ResponseRecorder rec;
  p.serve(rec, req);
  return rec;
}

TEST(ReverseProxy, JoinsTheAddressAndPassesTheHostAndChain) {
  Upstream up([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  std::string rewritten;
  auto proxy = ReverseProxy::singleHost(up.url() + "/base/?k=v", {.rewrite = [&](Header& h) {
                                          rewritten = std::string(h.get("X-Forwarded-For"));
                                          h.del("X-Secret");
                                        }});
  ASSERT_TRUE(proxy) << proxy.error().message();
  auto rec = through(**proxy, "/admin/a%2Fb?x=1", {{"X-Secret", "s"}, {"Te", "trailers, deflate"}});
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "ok");
  EXPECT_EQ(up.lastPath(), "/base/admin/a%2Fb");
  EXPECT_EQ(up.lastQuery(), "k=v&x=1");
  const Header h = up.lastHeader();
  EXPECT_EQ(up.lastHost(), "front.example");
  EXPECT_EQ(h.get("X-Forwarded-For"), "2001:db8::7");
  EXPECT_EQ(rewritten, "2001:db8::7");
  EXPECT_FALSE(h.has("X-Secret"));
  EXPECT_EQ(h.get("Te"), "trailers");

  for (auto bad : {"", "halvo-admin-ui:80", "http://", "not a url"})
    EXPECT_FALSE(ReverseProxy::singleHost(bad, {})) << bad;
}

TEST(ReverseProxy, HeaderTimeLimitThenTheErrorHandler) {
  std::atomic<bool> release{false};
  Upstream up([&](ResponseWriter& w, Request& r) {
    while (!release && !r.ctx().done()) std::this_thread::sleep_for(5ms);
    (void)w.write("late");
  });
  std::string seen;
  ReverseProxyOptions opts;
  opts.client.timeout = 0ms;
  opts.client.responseHeaderTimeout = 200ms;
  opts.onError = [&](ResponseWriter& w, Request&, const Error& err) {
    seen = err.message();
    w.WriteHeader(502);
  };
  auto proxy = ReverseProxy::singleHost(up.url(), std::move(opts));
  ASSERT_TRUE(proxy);
  const auto start = Clock::now();
  auto rec = through(**proxy, "/admin/");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_THAT(seen, HasSubstr("timeout awaiting response headers"));
  EXPECT_LT(Clock::now() - start, 20s);  // bounded by the header limit, not hanging
  release = true;
}

TEST(ReverseProxy, AnswerOfUnknownLengthCutOffIsAborted) {
  Upstream up([](ResponseWriter& w, Request&) {
    (void)w.write("partial");
    w.Flush();
    throw std::runtime_error("upstream dies mid-answer");
  });
  bool told = false;
  auto proxy = ReverseProxy::singleHost(up.url(),
                                        {.onError = [&](ResponseWriter& w, Request&, const Error&) {
                                          told = true;
                                          EXPECT_TRUE(w.wroteHeader());
                                        }});
  ASSERT_TRUE(proxy);
  EXPECT_THROW(through(**proxy, "/x"), AbortHandler);
  EXPECT_TRUE(told);
}

// A request body goes up as the proxy reads it: with the length the client declared, or chunked
// when it declared none, every byte in order across many of the transport's pieces (the
// upstream echoes it). Past the proxy's limit the client is answered 413: at once for a declared
// length, the upstream never asked; where the limit is passed for a body of unknown length, the
// upstream's request then cut off, never ended as if whole (its engine runs no handler for a body
// whose sender left before its end, and counts it abandoned).
TEST(ReverseProxy, RequestBodiesGoUpAsTheyAreReadWithinTheLimit) {
  Bodies bodies;
  Upstream up([&](ResponseWriter& w, Request& r) {
    if (auto body = bodies.take(r)) (void)w.write(*body);
  });
  constexpr std::size_t kLimit = 256 << 10;
  auto proxy = ReverseProxy::singleHost(up.url(), {.maxRequestBody = kLimit});
  ASSERT_TRUE(proxy);
  std::string within(200 << 10, '\0');
  for (std::size_t i = 0; i < within.size(); ++i) within[i] = static_cast<char>(i % 251);
  const std::string past(kLimit + 1, 'x');
  enum class Gets { Whole, CutOff, NotAsked };  // the upstream
  struct Case {
    const char* name;
    std::string body;
    bool declared;
    int status;
    Gets upstream;
    std::string sentLength;  // the upstream's Content-Length, when it has the body whole
  };
  const Case cases[] = {
      {"a declared length", within, true, 200, Gets::Whole, std::to_string(within.size())},
      {"a chunked body", within, false, 200, Gets::Whole, ""},
      {"an empty body", "", true, 200, Gets::Whole, "0"},
      {"a declared length past the limit", past, true, 413, Gets::NotAsked, ""},
      {"a chunked body past the limit", past, false, 413, Gets::CutOff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int whole = bodies.whole;
    const int seen = bodies.seen();
    const uint64_t abandoned = up.stats().abandonedUploads;
    auto req = Request::make("POST", "/admin/upload", c.body).value();
    if (!c.declared) req.setContentLength(std::nullopt);
    ResponseRecorder rec;
    (*proxy)->serve(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    switch (c.upstream) {
      case Gets::Whole:
        EXPECT_TRUE(rec.body() == c.body) << rec.body().size() << " bytes came back";
        EXPECT_EQ(up.lastHeader().get("Content-Length"), c.sentLength);
        break;
      case Gets::CutOff:
        ASSERT_TRUE(eventually([&] { return up.stats().abandonedUploads > abandoned; }));
        [[fallthrough]];
      case Gets::NotAsked:
        EXPECT_EQ(rec.body(), "request body too large\n");
        EXPECT_EQ(bodies.seen(), seen);
        EXPECT_EQ(bodies.whole.load(), whole);
        break;
    }
  }
}

// The header time limit times the upstream, not the client: an upload that pauses for longer
// than the limit still gets the upstream's answer, which comes once the body is whole.
TEST(ReverseProxy, HeaderTimeLimitCountsFromTheLastPieceSent) {
  Upstream up([](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody();
    (void)w.write(body ? "got " + std::to_string(body->size()) : body.error().message());
  });
  ReverseProxyOptions opts;
  opts.client.timeout = 0ms;
  opts.client.responseHeaderTimeout = 2s;
  auto proxy = ReverseProxy::singleHost(up.url(), std::move(opts));
  ASSERT_TRUE(proxy);
  Server front(ServerOptions{.addr = "127.0.0.1:0", .maxBufferedBody = 1024},
               [&](ResponseWriter& w, Request& r) { (*proxy)->serve(w, r); });
  ASSERT_TRUE(front.listen());
  std::thread serving([&] { (void)front.serve(); });
  const int fd = connectTo(front);
  const std::string half(4096, 'x');
  const std::string head =
      "POST /admin/upload HTTP/1.1\r\nHost: front\r\nConnection: close\r\n"
      "Content-Length: 8192\r\n\r\n";
  ASSERT_EQ(::send(fd, (head + half).data(), head.size() + half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size() + half.size()));
  std::this_thread::sleep_for(3s);  // longer than the limit
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\ngot 8192"));
  front.close();
  serving.join();
}

// A client that stops sending its body part way: the proxy tells its error handler the client
// has gone (ErrClientGone) when the client's end of the connection went, and not when the body
// merely stalled or was malformed. The upstream never has a whole body: its request is cut off
// where the client's stopped. The front engine gathers 1 KiB of a body, so the rest of each body
// is read by the proxy from the socket, as an upload is.
TEST(ReverseProxy, AnUploadTheClientGaveUpIsTheClientsDeparture) {
  Bodies bodies;
  Upstream up([&](ResponseWriter& w, Request& r) {
    if (bodies.take(r)) (void)w.write("ok");
  });
  std::mutex mu;
  std::condition_variable told;
  std::optional<Error> failure;
  auto proxy = ReverseProxy::singleHost(
      up.url(), {.onError = [&](ResponseWriter& w, Request&, const Error& err) {
        w.WriteHeader(err.is(ErrClientGone) ? 499 : 502);
        std::lock_guard lock(mu);
        failure = err;
        told.notify_all();
      }});
  ASSERT_TRUE(proxy);
  Server front(ServerOptions{.addr = "127.0.0.1:0", .bodyTimeout = 300ms, .maxBufferedBody = 1024},
               [&](ResponseWriter& w, Request& r) { (*proxy)->serve(w, r); });
  ASSERT_TRUE(front.listen());
  std::thread serving([&] { (void)front.serve(); });

  enum class End { HangUp, HalfClose, Reset, Stall };
  struct Case {
    const char* name;
    std::string framing;  // the body's header field
    std::string body;     // what of it is sent
    End end;
    bool gone;
  };
  const std::string part(4096, 'x');
  const Case cases[] = {
      {"hung up", "Content-Length: 65536", part, End::HangUp, true},
      {"half-closed", "Content-Length: 65536", part, End::HalfClose, true},
      {"reset", "Content-Length: 65536", part, End::Reset, true},
      {"stalled", "Content-Length: 65536", part, End::Stall, false},
      {"malformed", "Transfer-Encoding: chunked", "1000\r\n" + part + "\r\nzz\r\n", End::HalfClose,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      failure.reset();
    }
    const int fd = connectTo(front);
    const std::string request =
        "POST /admin/upload HTTP/1.1\r\nHost: front\r\n" + c.framing + "\r\n\r\n" + c.body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    if (c.end == End::HangUp) ::close(fd);
    if (c.end == End::HalfClose) ::shutdown(fd, SHUT_WR);
    if (c.end == End::Reset) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(told.wait_for(lock, 30s, [&] { return failure.has_value(); }));
    EXPECT_EQ(failure->is(ErrClientGone), c.gone) << failure->message();
    lock.unlock();
    if (c.end == End::HalfClose || c.end == End::Stall) ::close(fd);
  }
  EXPECT_EQ(bodies.whole.load(), 0);
  front.close();
  serving.join();
}

}  // namespace
}  // namespace halvo::platform::http
