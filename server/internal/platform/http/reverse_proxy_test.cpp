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

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An upstream on loopback that records the last request and answers with `answer`.
class Upstream {
 public:
  explicit Upstream(Handler answer)
      : srv_(ServerOptions{.addr = "127.0.0.1:0"}, [this, answer = std::move(answer)](ResponseWriter& w, Request& r) {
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

 private:
  mutable std::mutex mu_;
  std::string lastPath_, lastQuery_, lastHost_;
  Header lastHeader_;
  Server srv_;
  std::thread thread_;
};

ResponseRecorder through(ReverseProxy& p, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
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
  auto proxy = ReverseProxy::singleHost(up.url(), {.onError = [&](ResponseWriter& w, Request&, const Error&) {
                                                     told = true;
                                                     EXPECT_TRUE(w.wroteHeader());
                                                   }});
  ASSERT_TRUE(proxy);
  EXPECT_THROW(through(**proxy, "/x"), AbortHandler);
  EXPECT_TRUE(told);
}

// A client that stops sending its body part way: the proxy tells its error handler the client
// has gone (ErrClientGone) when the client's end of the connection went, and not when the body
// merely stalled or was malformed. The upstream is never asked. The front engine gathers 1 KiB
// of a body, so the rest of each body is read by the proxy from the socket, as an upload is.
TEST(ReverseProxy, AnUploadTheClientGaveUpIsTheClientsDeparture) {
  std::atomic<int> upstreamCalls{0};
  Upstream up([&](ResponseWriter& w, Request&) {
    ++upstreamCalls;
    (void)w.write("ok");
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
  const std::string addr = front.address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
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
  EXPECT_EQ(upstreamCalls.load(), 0);
  front.close();
  serving.join();
}

}  // namespace
}  // namespace halvo::platform::http
