// The console front end against the stand-in admin UI service: who is forwarded and who gets
// the sign-in page, what the service receives (no gateway credentials, no hop-by-hop fields,
// the forwarding chain), what comes back, and the unavailable page when the service is missing,
// refusing or broken.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "api/install/test_support.h"
#include "api/served_test_support.h"
#include "api/test_support.h"
#include "testing/eventually.h"
#include "testing/fake_admin_ui.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using testing::adminCookie;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kAdminToken;
using testing::kPlain404;
using testing::kPublishToken;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::sessionCookie;
using testing::setCookies;
using ::testing::SizeIs;
using ::testing::StartsWith;

class Console : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui.status().has_value()); }

  const platform::http::Handler& routes() {
    if (!handler_) {
      server_ = testing::wholeApi(cfg, Deps{.Log = log.logger(), .Now = [] {
                                              return platform::Time::unix(testing::kTestNow);
                                            }});
      handler_ = server_->handler();
    }
    return handler_;
  }
  // The whole API routes() serves, with what the process gives its engine.
  testing::WholeApi& api() {
    routes();
    return *server_;
  }
  Console() {
    cfg.AdminToken = std::string(kAdminToken);
    cfg.ReleasePublishToken = std::string(kPublishToken);
    cfg.AdminUIURL = ui.url();
  }

  // A request from a browser at 192.0.2.7 for `target` on gateway.example.
  platform::http::ResponseRecorder get(std::string_view target, std::string cookie,
                                       testing::Headers extra = {}, std::string method = "GET") {
    platform::http::Request req = testing::makeRequest(method, target, extra);
    req.setRemoteAddr("192.0.2.7:51000");
    req.setHost("gateway.example");
    if (!cookie.empty()) req.header().add("Cookie", std::move(cookie));
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    return rec;
  }
  static std::string signedIn(std::int64_t left = 8 * 3600) {
    return "halvo_installer=" + sessionCookie(left) +
           "; halvo_admin=" + adminCookie(sessionCookie(left));
  }

  halvo::testing::FakeAdminUI ui;
  halvo::testing::LogCapture log;
  config::Config cfg;

 private:
  std::unique_ptr<testing::WholeApi> server_;
  platform::http::Handler handler_;
};

TEST_F(Console, ForwardsASignedInBrowserWithoutGatewayCredentials) {
  auto rec = get("/admin/accounts?tab=devices&x=%2F", "theme=dark; " + signedIn() + "; lang=\"en\"",
                 {{"Authorization", "Bearer " + std::string(kAdminToken)},
                  {"Connection", "keep-alive, X-Hop"},
                  {"X-Hop", "dropped"},
                  {"Proxy-Authorization", "Basic eA=="},
                  {"X-Forwarded-For", "10.0.0.1"},
                  {"Accept", "text/html"}});
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.body(),
            R"({"method":"GET","path":"/admin/accounts","query":"tab=devices\u0026x=%2F"})");

  ASSERT_THAT(ui.requests(), SizeIs(1));
  const auto got = ui.requests().front();
  EXPECT_EQ(got.rawPath, "/admin/accounts");
  EXPECT_EQ(got.rawQuery, "tab=devices&x=%2F");
  EXPECT_EQ(got.host, "gateway.example");
  EXPECT_FALSE(got.header.has("Authorization"));
  EXPECT_EQ(got.header.get("Cookie"), "theme=dark; lang=\"en\"");
  EXPECT_FALSE(got.header.has("X-Hop"));
  EXPECT_FALSE(got.header.has("Proxy-Authorization"));
  EXPECT_EQ(got.header.get("X-Forwarded-For"), "10.0.0.1, 192.0.2.7");
  EXPECT_EQ(got.header.get("Accept"), "text/html");

  const auto& h = rec.sentHeader();
  EXPECT_EQ(h.get("X-Upstream"), "kept");
  EXPECT_FALSE(h.has("X-Upstream-Hop"));
  EXPECT_FALSE(h.has("Keep-Alive"));
  EXPECT_EQ(h.get("Cache-Control"), "no-store");
  EXPECT_EQ(h.get("X-Robots-Tag"), "noindex, nofollow, noarchive, nosnippet, noimageindex");
  EXPECT_EQ(h.get("Referrer-Policy"), "no-referrer");
  EXPECT_THAT(setCookies(h, "ui_pref"), ElementsAre("ui_pref=1; Path=/admin"));
  // With 8 hours left the session is not renewed, and the console cookie bound to it stays.
  EXPECT_THAT(setCookies(h, "halvo_admin"), IsEmpty());
  EXPECT_THAT(setCookies(h, "halvo_installer"), IsEmpty());

  // A console page visited with little time left renews the session, even by GET, and the
  // console cookie with it.
  auto late = get("/admin/", signedIn(5 * 3600));
  EXPECT_EQ(late.code(), 200);
  EXPECT_THAT(setCookies(late.sentHeader(), "halvo_installer"), SizeIs(1));
  EXPECT_THAT(setCookies(late.sentHeader(), "halvo_admin"), SizeIs(1));
  // The only cookies were the gateway's: no Cookie header goes up at all.
  EXPECT_FALSE(ui.requests().back().header.has("Cookie"));
}

TEST_F(Console, PassesAnswersOnAsTheyCome) {
  // A file is no document: no no-store from the gateway.
  auto file = get("/admin/assets/app.js", signedIn());
  EXPECT_EQ(file.code(), 200);
  EXPECT_FALSE(file.sentHeader().has("Cache-Control"));

  // A redirect reaches the browser; the gateway does not follow it.
  auto moved = get("/admin/redirect", signedIn());
  EXPECT_EQ(moved.code(), 302);
  EXPECT_EQ(moved.sentHeader().get("Location"), "/admin/elsewhere");
  EXPECT_EQ(ui.requests().size(), 2u);

  auto streamed = get("/admin/stream", signedIn());
  EXPECT_EQ(streamed.code(), 200);
  EXPECT_EQ(streamed.body(), "line 1\nline 2\nline 3\n");

  // A POST goes up with its body.
  auto posted = get("/admin/settings", signedIn(), {{"Content-Type", "text/plain"}}, "POST");
  EXPECT_EQ(posted.code(), 200);
  EXPECT_EQ(ui.requests().back().method, "POST");
}

TEST_F(Console, OthersGetTheSignInPage) {
  struct Case {
    const char* name;
    std::string cookie;
  };
  const Case cases[] = {
      {"no cookies", ""},
      {"a household member's session", "halvo_installer=" + sessionCookie(600)},
      {"the admin cookie alone", "halvo_admin=" + adminCookie(sessionCookie(600))},
      {"an expired session",
       "halvo_installer=" + sessionCookie(-1) + "; halvo_admin=" + adminCookie(sessionCookie(-1))},
      {"another session's admin cookie", "halvo_installer=" + sessionCookie(600) +
                                             "; halvo_admin=" + adminCookie(sessionCookie(900))},
  };
  for (const auto& c : cases) {
    auto rec = get("/admin/accounts", c.cookie);
    EXPECT_EQ(rec.code(), 200) << c.name;
    EXPECT_THAT(rec.body(),
                AllOf(HasSubstr("<title>Sign in</title>"),
                      HasSubstr(R"(<input type="hidden" name="next" value="/admin/accounts">)"),
                      HasSubstr(R"(name="adminToken")")))
        << c.name;
  }
  EXPECT_THAT(ui.requests(), IsEmpty());

  // The household member's session opens neither the console nor its API.
  auto api = get("/admin/api/hero/search", "halvo_installer=" + sessionCookie(600));
  EXPECT_EQ(api.code(), 401);
}

TEST_F(Console, UnavailablePage) {
  // No address: 503 for everybody, signed in or not; the API keeps working.
  cfg.AdminUIURL = "  ";
  auto none = get("/admin/accounts", signedIn());
  EXPECT_EQ(none.code(), 503);
  EXPECT_EQ(none.sentHeader().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(none.body(), SizeIs(720));
  EXPECT_THAT(none.body(),
              AllOf(HasSubstr("<title>Halvo admin</title>"),
                    HasSubstr("admin console is not answering"), Not(HasSubstr("<script"))));
  EXPECT_EQ(get("/admin/api/hero/search", signedIn()).code(), 200);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("admin console"))));
}

TEST_F(Console, AddressThatIsNotAURLIsReportedOnce) {
  cfg.AdminUIURL = "halvo-admin-ui:80";
  EXPECT_EQ(get("/admin/", signedIn()).code(), 503);
  EXPECT_EQ(get("/admin/x", "").code(), 503);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("ERROR admin console address is not a URL"),
                                          HasSubstr("url=halvo-admin-ui:80"))));
  int reported = 0;
  for (const auto& l : log.lines()) reported += l.find("is not a URL") != std::string::npos;
  EXPECT_EQ(reported, 1);
}

TEST_F(Console, ServiceRefusingOrBreakingOff) {
  // Cut off after its header: the browser's answer ends short (its connection is closed by the
  // server engine), and the failure is logged.
  auto cut = get("/admin/cut", signedIn());
  EXPECT_EQ(cut.code(), 200);
  EXPECT_EQ(cut.body(), "0123456789");

  ui.stop();
  auto refused = get("/admin/accounts", signedIn());
  EXPECT_EQ(refused.code(), 502);
  EXPECT_THAT(refused.body(), SizeIs(720));
  EXPECT_EQ(refused.sentHeader().get("X-Robots-Tag"),
            "noindex, nofollow, noarchive, nosnippet, noimageindex");
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("ERROR admin console unreachable"),
                             HasSubstr("path=/admin/accounts"), HasSubstr("connection refused"))));
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("ERROR admin console unreachable"),
                                          HasSubstr("path=/admin/cut"))));
}

// A browser that gives up its own upload part way, over a real engine with the doors the
// process gives it (the console's uploads stream through to its service as they come): nobody
// is left to answer, and the service is not at fault. The request is the client's departure
// (499 and DEBUG lines), not "admin console unreachable" (502 and an ERROR line); a browser
// that only half-closed is told so. The service's request is cut off with it: it never has the
// whole body.
TEST_F(Console, AnUploadTheBrowserGaveUpIsItsDeparture) {
  using namespace std::chrono_literals;
  testing::Served http(api().withDoors({.maxBufferedBody = 16 << 10}), routes());
  const std::string upload =
      "POST /admin/settings HTTP/1.1\r\nHost: gateway.example\r\nCookie: " + signedIn() +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n" +
      std::string(64 << 10, 'x');
  for (const bool halfClosed : {false, true}) {
    SCOPED_TRACE(halfClosed ? "half-closed" : "hung up");
    const std::size_t logged = log.text().size();
    const int fd = http.send(upload);
    std::string answer;
    if (halfClosed) {
      ::shutdown(fd, SHUT_WR);
      answer = testing::Served::readAll(fd);
    }
    ::close(fd);
    // The request line is the last the request writes.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return log.text().substr(logged).find("status=") != std::string::npos; }, 30s, 5ms));
    const std::string lines = log.text().substr(logged);
    EXPECT_THAT(lines, Not(HasSubstr(" ERROR ")));
    EXPECT_THAT(lines, AllOf(HasSubstr(" DEBUG abandoned before the answer"),
                             HasSubstr("path=/admin/settings")));
    EXPECT_THAT(lines, AllOf(HasSubstr(" DEBUG request"), HasSubstr("status=499")));
    if (halfClosed) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 499 "));
    }
  }
  for (const auto& got : ui.requests()) EXPECT_NE(got.bodyError, "") << got.body.size() << " bytes";
}

// An upload's bytes, each telling its place (a piece out of order or lost shows).
std::string numberedBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// A chunk of a chunked body.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An upload through a real engine with the doors the process gives it, whose browser sends the
// first part of its body and holds the rest back: the console's service has all of that part
// meanwhile (it is passed on as it comes, not gathered first). Then the browser sends the rest,
// and the service has the body whole and in order, with the length declared or chunked as it
// came; or the browser leaves, and the service's request ends there, cut off, never ended as if
// whole.
TEST_F(Console, UploadsReachTheServiceAsTheyCome) {
  using namespace std::chrono_literals;
  platform::http::ServerOptions opts = api().withDoors({.maxBufferedBody = 16 << 10});
  std::mutex toldMu;
  std::vector<platform::http::BoundNotice> told;
  opts.boundLog = [&](const platform::http::BoundNotice& n) {
    std::lock_guard lock(toldMu);
    told.push_back(n);
  };
  testing::Served http(std::move(opts), routes());
  // Past the megabyte the service's own engine gathers before its handler reads.
  const std::string body = numberedBytes(3 << 20);
  const std::size_t first = (1 << 20) + (256 << 10);
  const std::string_view held = std::string_view(body).substr(first);
  struct Case {
    const char* name;
    bool chunked;
    bool leaves;
  };
  for (const Case& c :
       {Case{"a declared length", false, false}, Case{"a chunked body", true, false},
        Case{"a declared length, abandoned", false, true},
        Case{"a chunked body, abandoned", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = ui.bodyBytes();
    const std::size_t recorded = ui.requests().size();
    const std::string head =
        "POST /admin/files HTTP/1.1\r\nHost: gateway.example\r\nCookie: " + signedIn() +
        "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n" +
        (c.chunked ? std::string("Transfer-Encoding: chunked")
                   : fmt::format("Content-Length: {}", body.size())) +
        "\r\n\r\n";
    const std::string_view sent = std::string_view(body).substr(0, first);
    const int fd = http.send(head + (c.chunked ? chunk(sent) : std::string(sent)));
    ASSERT_TRUE(
        halvo::testing::eventually([&] { return ui.bodyBytes() - before == first; }, 30s, 5ms))
        << ui.bodyBytes() - before << " bytes arrived";
    if (c.leaves) {
      ::close(fd);
      ASSERT_TRUE(
          halvo::testing::eventually([&] { return ui.requests().size() > recorded; }, 30s, 5ms));
      const auto got = ui.requests().back();
      EXPECT_NE(got.bodyError, "");
      EXPECT_TRUE(got.body == sent) << got.body.size() << " bytes";
      continue;
    }
    sendAll(fd, c.chunked ? chunk(held) + "0\r\n\r\n" : std::string(held));
    const std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
    ASSERT_THAT(ui.requests(), SizeIs(recorded + 1));
    const auto got = ui.requests().back();
    EXPECT_EQ(got.bodyError, "");
    EXPECT_TRUE(got.body == body) << got.body.size() << " bytes";
    EXPECT_EQ(got.header.get("Content-Length"), c.chunked ? "" : std::to_string(body.size()));
  }
  // The abandoned uploads are counted and told, naming the console session by a fingerprint
  // of it: a session's id is no text for a log.
  EXPECT_TRUE(halvo::testing::eventually([&] { return http.stats().abandonedUploads == 2; }));
  std::lock_guard lock(toldMu);
  ASSERT_THAT(told, SizeIs(1));  // the second within the minute: counted for the next notice
  EXPECT_EQ(told[0].what, "abandoned");
  EXPECT_THAT(told[0].holders, MatchesRegex("console session [0-9a-f]{12} \\(1\\)"));
}

// The service refusing an upload part way: its answer reaches the browser while the browser is
// still sending, without the rest of the body being awaited (a megabyte and a quarter of 32 are
// sent, then a few kilobytes at a time until the answer comes).
TEST_F(Console, AnUploadTheServiceRefusesIsAnsweredWithoutTheRest) {
  using namespace std::chrono_literals;
  testing::Served http(api().withDoors({.maxBufferedBody = 16 << 10}), routes());
  const std::string head = fmt::format(
      "POST /admin/refuse HTTP/1.1\r\nHost: gateway.example\r\nCookie: {}\r\n"
      "Content-Length: {}\r\n\r\n",
      signedIn(), 32 << 20);
  const int fd = http.send(head + std::string((1 << 20) + (256 << 10), 'x'));
  const std::string more(4096, 'x');
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !answered && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, 20) > 0;
    if (!answered) (void)::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ASSERT_TRUE(answered);
  const std::string answer = testing::Served::readUntil(fd, "too large for the console\n");
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\ntoo large for the console\n"));
  ASSERT_THAT(ui.requests(), SizeIs(1));
  EXPECT_EQ(ui.requests().front().path, "/admin/refuse");
}

TEST_F(Console, WithoutAPublishTokenTheSignInPageIsHidden) {
  cfg.ReleasePublishToken.clear();
  auto rec = get("/admin/accounts", "");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), kPlain404);
}

}  // namespace
}  // namespace halvo::api
