#include "platform/http/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

}  // namespace
}  // namespace halvo::platform::http
