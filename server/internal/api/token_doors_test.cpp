// The doors that judge a token in the request's header (Radarr's webhook, the release upload,
// the admin API) over a real engine given the route table as the process gives it: a caller
// without the token is answered before any of its body is read, so a body that never ends gets
// its 401 at once, the connection then closes, and the request is logged as any other; a caller
// with the token sends its body as before. And every route that reads a body answers one that
// runs past its cap as its endpoint prescribes, the caller judged first.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/install/installer.h"
#include "api/install/test_support.h"
#include "api/served_test_support.h"
#include "api/test_support.h"
#include "platform/core/timeutil.h"
#include "testing/eventually.h"
#include "testing/fake_admin_ui.h"
#include "testing/radarr_webhook.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kHookToken = "hook-secret-1";

class TokenDoors : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.AdminToken = std::string(testing::kAdminToken);
    cfg.ReleasePublishToken = std::string(testing::kPublishToken);
    cfg.RadarrWebhookToken = std::string(kHookToken);
    cfg.AdminUIURL = ui.url();
    cfg.SyncAPIKey = "sync-key";
    rebuild();
    // No stall limit: only a door's refusal on the header can answer a body that never ends.
    http_.emplace(withDoors({.bodyTimeout = std::chrono::seconds(0)}), routes());
  }
  void TearDown() override {
    http_.reset();
    ApiTest::TearDown();
  }

  // Everything the engine answers `request` with, until it closes the connection.
  std::string exchange(std::string_view request) {
    const int fd = http_->send(request);
    std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    return answer;
  }

  // Everything the engine answers a request of `method` and `target` that declares a body of
  // `length` bytes and sends only `body` of it, until it closes the connection.
  std::string overLimit(std::string_view method, std::string_view target, std::uint64_t length,
                        std::string_view body) {
    std::string credentials;
    if (target.starts_with("/v1/")) {
      credentials =
          "Authorization: Bearer tok-1\r\nX-Halvo-Version: 1.2.0\r\nX-Halvo-Protocol: 1\r\n";
    } else if (target.starts_with("/admin/")) {
      credentials = fmt::format("Authorization: Bearer {}\r\n", testing::kAdminToken);
    } else if (target.starts_with("/hooks/")) {
      credentials = fmt::format("X-Halvo-Token: {}\r\n", kHookToken);
    } else {
      credentials = "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    const int fd = http_->send(
        fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}Content-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    method, target, credentials, length, body));
    std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    return answer;
  }

  // The Cookie line of a console browser signed in for the next hour, with an installer session
  // of its own `id`.
  static std::string consoleCookie(char id) {
    const std::string session = install::sessionCookieValue(
        install::installerKey(testing::kPublishToken), platform::Time::now().unixSeconds() + 3600,
        std::string(16, id));
    return fmt::format("Cookie: halvo_installer={}; halvo_admin={}\r\n", session,
                       testing::adminCookie(session));
  }

  halvo::testing::FakeAdminUI ui;
  std::optional<testing::Served> http_;
};

// The head of a request whose body comes in chunks.
std::string chunkedHead(std::string_view method, std::string_view target,
                        std::string_view headers) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                     method, target, headers);
}

// The opening of a POST, its header lines (and whatever follows them) given whole.
std::string head(std::string_view target, std::string_view headers) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: gateway\r\n{}", target, headers);
}

std::string chunk(std::string_view bytes) {
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

TEST_F(TokenDoors, ACallerWithoutTheTokenIsRefusedBeforeItsBody) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* headers;
    const char* path;  // as logged
    const char* error;
  };
  for (const Case& c : {
           Case{"Radarr's door without a token", "POST", "/hooks/radarr", "", "/hooks/radarr",
                "invalid webhook token"},
           Case{"Radarr's door by an escaped name", "POST", "/hooks/%72adarr",
                "X-Halvo-Token: wrong\r\n", "/hooks/radarr", "invalid webhook token"},
           Case{"the release upload with a wrong token", "POST", "/admin/api/release",
                "Authorization: Bearer wrong\r\n", "/admin/api/release", "invalid release token"},
           Case{"an admin endpoint with a wrong token", "PUT", "/admin/api/accounts/u-1/themes",
                "Authorization: Bearer wrong\r\n", "/admin/api/accounts/u-1/themes",
                "invalid admin token"},
           Case{"an admin endpoint without a token or a console", "POST",
                "/admin/api/deployment-alert", "", "/admin/api/deployment-alert",
                "invalid admin token"},
           Case{"a television's route without a session", "POST", "/v1/analytics/events", "",
                "/v1/analytics/events", "missing token"},
           Case{"a television's route with a session nobody has", "POST", "/v1/analytics/events",
                "Authorization: Bearer nobody\r\n", "/v1/analytics/events", "invalid token"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(chunkedHead(c.method, c.target, c.headers) + chunk("{"));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{{\"error\":\"{}\"}}\n", c.error)));
    EXPECT_THAT(
        log.lines(),
        Contains(AllOf(HasSubstr("request "),
                       HasSubstr(fmt::format("method={} path={} status=401", c.method, c.path)))));
  }
}

// A caller with the token, at each door, and what it gets for its body.
struct LetIn {
  const char* name;
  const char* method;
  const char* target;
  std::string headers;
  std::string body;
  const char* status;
  const char* answer;
};

std::vector<LetIn> letInCases() {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\nfirst build\r\n--b--\r\n";
  return {
      {"Radarr's test call", "POST", "/hooks/radarr",
       fmt::format("X-Halvo-Token: {}\r\nContent-Type: application/json\r\n", kHookToken),
       halvo::testing::radarrTestBody(), "200 OK", R"({"ok":true,"test":true})"},
      {"Radarr's token in the query", "POST", "/hooks/radarr?token=hook-secret-1",
       "Content-Type: application/json\r\n", halvo::testing::radarrTestBody(), "200 OK",
       R"({"ok":true,"test":true})"},
      {"an admin write", "PUT", "/admin/api/accounts/u-1/themes",
       fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n",
                   testing::kAdminToken),
       R"({"themes":["plum","graphite","plum"]})", "200 OK", R"({"themes":["graphite","plum"]})"},
      // Judged only once the whole form is in.
      {"an upload without a version", "POST", "/admin/api/release",
       fmt::format("Authorization: Bearer {}\r\n"
                   "Content-Type: multipart/form-data; boundary=b\r\n",
                   testing::kPublishToken),
       multipart, "400 Bad Request", R"({"error":"version must look like 0.1.54"})"},
  };
}

TEST_F(TokenDoors, ACallerWithTheTokenSendsItsBodyAsBefore) {
  for (const LetIn& c : letInCases()) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    const std::string answer = exchange(
        chunkedHead(c.method, c.target, c.headers + "Connection: close\r\n") +
        chunk(body.substr(0, body.size() / 2)) + chunk(body.substr(body.size() / 2)) + "0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", c.status)));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", c.answer)));
  }
}

// A television's session lets its request in on the header, as a token does: "100 Continue"
// once it is let in, and its handler then runs with the session the judge found.
TEST_F(TokenDoors, ATelevisionsSessionLetsItsBodyIn) {
  signIn("tok-tv");
  const int fd = http_->send(
      chunkedHead("POST", "/v1/analytics/events",
                  "Authorization: Bearer tok-tv\r\nExpect: 100-continue\r\nConnection: close\r\n"));
  ASSERT_EQ(testing::Served::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string rest = chunk(R"({"events":[]})") + "0\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  const std::string answer = testing::Served::readAll(fd);
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 204 No Content\r\n"));
}

// One member is one holder of the engine's connections however many televisions and addresses
// she has: with two of hers holding bodies her door let in (an eighth of a table of sixteen), a
// third request of hers is answered by her door with the engine's own 503, its request line at
// DEBUG (the engine tells such refusals itself), while another member is served.
TEST_F(TokenDoors, AMembersDoorRefusesHerBeyondHerShareOfTheConnections) {
  http_.reset();
  http_.emplace(withDoors({.bodyTimeout = std::chrono::seconds(0), .maxConnections = 16}),
                routes());
  signIn("tok-a");
  store::Session other = sessionFor("tok-b");
  other.EmbyUserID = "u-2";
  other.DeviceID = "dev-2";
  signIn(other);
  std::vector<int> holding;
  for (int i = 0; i < 2; ++i) {
    const int fd = http_->send(chunkedHead(
        "POST", "/v1/analytics/events", "Authorization: Bearer tok-a\r\nExpect: 100-continue\r\n"));
    ASSERT_EQ(testing::Served::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    holding.push_back(fd);
  }
  const std::string refused = exchange(
      "GET /v1/auth/session HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer tok-a\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 1\r\n"));
  EXPECT_THAT(refused, EndsWith("\r\n\r\n503 Service Unavailable"));
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("DEBUG"), HasSubstr("status=503"))));
  EXPECT_THAT(log.lines(), Not(Contains(AllOf(Not(StartsWith("DEBUG")), HasSubstr("status=503")))));
  const std::string served = exchange(
      "GET /v1/auth/session HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer tok-b\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_THAT(served, StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const int fd : holding) {
    const std::string rest = chunk(R"({"events":[]})") + "0\r\n\r\n";
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    EXPECT_THAT(testing::Served::readUntil(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 204"));
    ::close(fd);
  }
}

// Callers the doors let in, more of them than there are handlers and threads, trickle their
// bodies while the installer page and the other routes are served; each gets its answer once
// its body is in.
TEST_F(TokenDoors, CallersWithTheTokenHoldNoHandlerWhileTheirBodiesCome) {
  http_.reset();
  http_.emplace(
      withDoors(
          {.bodyTimeout = std::chrono::seconds(0), .minHandlerThreads = 1, .maxHandlerThreads = 2}),
      routes());
  struct Trickler {
    const LetIn* door;
    int fd;
  };
  const std::vector<LetIn> doors = letInCases();
  std::vector<Trickler> tricklers;
  for (int round = 0; round < 2; ++round) {
    for (const LetIn& d : doors) {
      SCOPED_TRACE(d.name);
      // "100 Continue" comes once the door has let the caller in and its body is awaited.
      const int fd = http_->send(chunkedHead(
          d.method, d.target, d.headers + "Expect: 100-continue\r\nConnection: close\r\n"));
      ASSERT_EQ(testing::Served::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      const std::string_view body = d.body;
      const std::string first = chunk(body.substr(0, body.size() / 2));
      ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(first.size()));
      tricklers.push_back({&d, fd});
    }
  }
  ASSERT_GT(tricklers.size(), 2 + platform::http::kSpareThreads);

  for (const char* path : {"/install", "/robots.txt", "/admin/api/integrations"}) {
    SCOPED_TRACE(path);
    const std::string answer =
        exchange(fmt::format("GET {} HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {}\r\n"
                             "Connection: close\r\n\r\n",
                             path, testing::kAdminToken));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  }

  for (const Trickler& t : tricklers) {
    SCOPED_TRACE(t.door->name);
    const std::string_view body = t.door->body;
    const std::string rest = chunk(body.substr(body.size() / 2)) + "0\r\n\r\n";
    ASSERT_EQ(::send(t.fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    const std::string answer = testing::Served::readAll(t.fd);
    ::close(t.fd);
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", t.door->status)));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", t.door->answer)));
  }
}

// Whatever a caller declares or sends, no more of a body is gathered than its route reads: the
// sign-in answers from its first 8 KiB; a route whose endpoint refuses a body for its length
// alone answers on its header when the declared length says so (before any "100 Continue",
// once its door has let the caller in), with its own answer (Radarr's) or 413 naming the limit
// (the console's uploads), and the moment a chunked one runs past it.
TEST_F(TokenDoors, ABodyIsReadNoFurtherThanItsRouteReads) {
  const std::string hook = fmt::format("X-Halvo-Token: {}\r\n", kHookToken);
  const std::string console = consoleCookie('c');
  std::string padded = halvo::testing::radarrTestBody();
  padded.resize((1 << 20) + 1, ' ');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    std::string answer;
  };
  for (const Case& c : {
           Case{"a megabyte declared at the sign-in, its first 9,000 bytes sent",
                head("/v1/auth/login", "Content-Length: 1048576\r\n\r\n") + std::string(9000, 'x'),
                "400 Bad Request", R"({"error":"malformed request body"})"},
           Case{"a chunked megabyte at the sign-in",
                head("/v1/auth/login", "Transfer-Encoding: chunked\r\n\r\n") +
                    chunk(std::string(9000, 'x')),
                "400 Bad Request", R"({"error":"malformed request body"})"},
           Case{"a megabyte past its limit declared at the console's upload",
                head("/admin/files", console + fmt::format("Content-Length: {}\r\n"
                                                           "Expect: 100-continue\r\n\r\n",
                                                           (32 << 20) + 1)),
                "413 Request Entity Too Large",
                "413 Request Entity Too Large: a body of at most 33554432 bytes is read here"},
           Case{"two megabytes declared at Radarr's door",
                head("/hooks/radarr", hook + "Content-Length: 2097152\r\n\r\n"), "400 Bad Request",
                R"({"error":"invalid webhook payload"})"},
           Case{"Radarr's test call, then spaces past its megabyte",
                head("/hooks/radarr", hook + "Transfer-Encoding: chunked\r\n\r\n") + chunk(padded),
                "400 Bad Request", R"({"error":"invalid webhook payload"})"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(c.request);
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {}\r\n", c.status)));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer, EndsWith(fmt::format("\r\n\r\n{}\n", c.answer)));
  }
}

// However many connections hold large bodies, with no credential, with one member's televisions
// (however many device ids they sign in with) or with Radarr's token, each holds no more than its
// share of the memory bodies take: the publisher's upload (in its slot's room), Radarr's 20 KB
// webhook and another member's television are served meanwhile, not refused 503.
TEST_F(TokenDoors, NoCallerTakesTheMemoryOthersNeed) {
  // Bob's eight televisions, each signed in with a device id of its own; Ann is another member.
  std::vector<std::string> bobs;
  for (int i = 1; i <= 8; ++i) {
    store::Session s = sessionFor(bobs.emplace_back(fmt::format("tok-bob-{}", i)));
    s.EmbyUserID = "u-bob";
    s.DeviceID = fmt::format("dev-bob-{}", i);
    s.DeviceName = fmt::format("Bob's television {}", i);
    signIn(s);
  }
  store::Session ann = sessionFor("tok-ann");
  ann.EmbyUserID = "u-ann";
  signIn(ann);
  const std::string hook = fmt::format("X-Halvo-Token: {}\r\n", kHookToken);
  std::string webhook = halvo::testing::radarrTestBody();
  webhook.resize(20000, ' ');
  const std::string padding(3 << 19, 'p');
  const std::string upload =
      "--b\r\nContent-Disposition: form-data; name=\"padding\"; filename=\"p.bin\"\r\n\r\n" +
      padding + "\r\n--b--\r\n";
  const std::string events = R"({"events":[]})" + std::string(130000, ' ');
  std::string radarrMegabyte = halvo::testing::radarrTestBody();
  radarrMegabyte.resize(1000000, ' ');

  struct Flood {
    const char* name;
    // Sent on each connection (the `i`th), which is then held open.
    std::function<std::string(int i)> request;
    bool probeWebhook;
    bool oneMember;  // the flood is more than one member's share: some of it gives way
  };
  for (const Flood& f : {
           Flood{"no credential at a television's route",
                 [&](int) {
                   return head("/v1/analytics/events", "Content-Length: 131072\r\n\r\n") + events;
                 },
                 true, false},
           Flood{"one member's eight televisions",
                 [&](int i) {
                   return head("/v1/analytics/events",
                               fmt::format("Authorization: Bearer {}\r\nContent-Length: "
                                           "131072\r\n\r\n",
                                           bobs[static_cast<std::size_t>(i) % bobs.size()])) +
                          events;
                 },
                 true, true},
           Flood{"Radarr's token",
                 [&](int) {
                   return head("/hooks/radarr", hook + "Content-Length: 1048576\r\n\r\n") +
                          radarrMegabyte;
                 },
                 false, false},
       }) {
    SCOPED_TRACE(f.name);
    const platform::http::ServerStats before = http_->stats();
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) held.push_back(http_->send(f.request(i)));
    if (f.oneMember) {
      // Counted as one member's, a share all eight televisions take together.
      constexpr std::size_t kHolderShare = 4;  // ServerStats::refused's order
      EXPECT_TRUE(halvo::testing::eventually([&] {
        const platform::http::ServerStats now = http_->stats();
        return now.shed + now.refused[kHolderShare] > before.shed + before.refused[kHolderShare];
      }));
    }

    const std::string published =
        exchange(head("/admin/api/release",
                      fmt::format("Authorization: Bearer {}\r\nContent-Type: multipart/form-data; "
                                  "boundary=b\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  testing::kPublishToken, upload.size())) +
                 upload);
    EXPECT_THAT(published, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(published, EndsWith(R"({"error":"version must look like 0.1.54"})"
                                    "\n"));
    if (f.probeWebhook) {
      const std::string answer =
          exchange(head("/hooks/radarr", hook + fmt::format("Content-Length: {}\r\nConnection: "
                                                            "close\r\n\r\n",
                                                            webhook.size())) +
                   webhook);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    const std::string member =
        exchange(head("/v1/analytics/events",
                      fmt::format("Authorization: Bearer tok-ann\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n",
                                  events.size() - 100000)) +
                 events.substr(0, events.size() - 100000));
    EXPECT_THAT(member, Not(StartsWith("HTTP/1.1 503")));
    for (const int fd : held) ::close(fd);
  }
}

// The console's session that let a request in on its header is the one its handler renews: the
// store is asked once. So a request under way when its session is signed out elsewhere is
// served as it was let in, while the next one is refused.
TEST_F(TokenDoors, AConsoleLetInOnItsHeaderIsNotLookedUpAgain) {
  struct Case {
    const char* name;
    char id;  // of its session
    const char* method;
    const char* target;
    const char* body;
    const char* answer;
  };
  for (const Case& c : {
           Case{"an admin write", 'a', "PUT", "/admin/api/accounts/u-1/themes",
                R"({"themes":["plum"]})", R"({"themes":["plum"]})"},
           Case{"an upload to the console's service", 'b', "POST", "/admin/files", "hello",
                R"({"method":"POST","path":"/admin/files","query":""})"},
       }) {
    SCOPED_TRACE(c.name);
    // A session of its own: the first one's sign-out holds.
    const std::string cookie = consoleCookie(c.id);
    const int fd = http_->send(
        chunkedHead(c.method, c.target, cookie + "Expect: 100-continue\r\nConnection: close\r\n"));
    ASSERT_EQ(testing::Served::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");

    EXPECT_THAT(exchange("POST /admin/logout HTTP/1.1\r\nHost: gateway\r\n" + cookie +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 303 See Other\r\n"));
    EXPECT_THAT(exchange("GET /admin/api/integrations HTTP/1.1\r\nHost: gateway\r\n" + cookie +
                         "Connection: close\r\n\r\n"),
                StartsWith("HTTP/1.1 401 Unauthorized\r\n"));

    const std::string rest = chunk(c.body) + "0\r\n\r\n";
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    const std::string answer = testing::Served::readAll(fd);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr(c.answer));
  }
}

// Every route that reads a body, given the first bytes of a JSON value that runs past its cap
// (one byte more than the cap, of a body declared far longer, whose rest never comes): the
// route's own answer to a body over its cap, as its endpoint prescribes, without waiting for the
// rest, and the connection closed after it. None is the engine's 413.
TEST_F(TokenDoors, ABodyOverEachRoutesCapGetsTheRoutesOwnAnswer) {
  signIn("tok-1");
  struct Case {
    const char* method;
    const char* target;
    std::uint64_t limit;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"PUT", "/v1/auth/devices/dev-1", 2048, 400,
       R"({"error":"device id and name are required"})"},
      {"POST", "/v1/items/i-1/favorite", 4096, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/items/i-1/played", 4096, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/items/i-1/trailers/report", 8192, 400, R"({"error":"invalid trailer report"})"},
      {"PUT", "/v1/recommendations/i-1/action", 2048, 400,
       R"({"error":"invalid recommendation action"})"},
      {"PUT", "/v1/recommendations/preferences", 16384, 400,
       R"({"error":"invalid onboarding preferences"})"},
      // An undecodable body counts as none: the events to mark come from the query.
      {"POST", "/admin/api/notifications/read?id=4", 16384, 200, R"({"marked":0,"unread":0})"},
      {"POST", "/admin/api/subtitle-settings", 16384, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/hero-policy", 1 << 20, 400, R"({"error":"invalid hero policy"})"},
      {"POST", "/admin/api/mdblist-settings", 16384, 400, R"({"error":"malformed request body"})"},
      {"PUT", "/admin/api/accounts/u-1/devices/dev-1", 2048, 400,
       R"({"error":"user, device and name are required"})"},
      {"PUT", "/admin/api/accounts/u-1/preferences", 65536, 400,
       R"({"error":"malformed request body"})"},
      {"POST", "/v1/auth/login", 8192, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/search/history", 2048, 400, R"({"error":"invalid search history request"})"},
      {"POST", "/v1/playback/started", 4096, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/items/i-1/trailers/resolve", 8192, 400,
       R"({"error":"invalid trailer request"})"},
      // No subtitle source is configured: the route says so before it reads the body.
      {"POST", "/v1/items/i-1/subtitles/download", 65536, 404,
       R"({"error":"subtitle downloads are not available"})"},
      {"POST", "/v1/items/i-1/subtitles/fix", 2048, 400,
       R"({"error":"invalid subtitle fix request"})"},
      {"PUT", "/v1/preferences", 65536, 400, R"({"error":"malformed request body"})"},
      // Neither Sonarr nor Radarr is configured: nobody may request before the body is read.
      {"POST", "/v1/requests", 4096, 403,
       R"({"error":"media requests are not enabled for this user"})"},
      {"POST", "/v1/analytics/rows", 65536, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/analytics/events", 131072, 400, R"({"error":"malformed request body"})"},
      {"POST", "/v1/my-shows", 65536, 400, R"({"error":"invalid request"})"},
      {"PUT", "/v1/notifications", 65536, 400, R"({"error":"invalid request"})"},
      {"POST", "/hooks/radarr", 1 << 20, 400, R"({"error":"invalid webhook payload"})"},
      {"POST", "/install/login", 8192, 400, "Sign-in failed."},
      {"POST", "/admin/api/sync", 4096, 400, R"({"error":"malformed request body"})"},
      // Tracearr is not configured: the route says so before it reads the body.
      {"POST", "/admin/api/for-you", 4096, 503, R"({"error":"Tracearr is not configured"})"},
      {"PUT", "/admin/api/tasks/sync", 4096, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/integrations", 32768, 400, R"({"error":"malformed request body"})"},
      {"PUT", "/admin/api/accounts/u-1/themes", 8192, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/request-policy", 16384, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/features", 16384, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/playback-policy", 4096, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/update-policy", 8192, 400, R"({"error":"malformed request body"})"},
      {"POST", "/admin/api/maintenance", 4096, 400, R"({"error":"malformed request body"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // A text that opens and never closes within the cap, one byte past it.
    const std::string body = "{\"a\":\"" + std::string(c.limit + 1 - 6, 'x');
    const std::string answer = overLimit(c.method, c.target, c.limit + 100000, body);
    EXPECT_THAT(answer, StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer, HasSubstr(c.answer));
  }
}

// A caller the door refuses hears the door, whatever the length of its body: the maintenance
// answer, then the credential's refusal, come before anything of the body, past its cap too.
TEST_F(TokenDoors, TheDoorAnswersBeforeTheLengthIsLookedAt) {
  // The first 5,000 bytes of a value that runs on, of a body declared 100 KB long.
  const std::string runsOn = "{\"value\":\"" + std::string(5000, 'x');
  const auto request = [&](std::string_view method, std::string_view target,
                           std::string_view headers) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}Content-Length: 100000\r\n\r\n{}",
                       method, target, headers, runsOn);
  };
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    const char* error;
  };
  for (const Case& c : {
           Case{"POST", "/v1/items/i-1/favorite", "", "missing token"},
           Case{"PUT", "/v1/recommendations/i-1/action", "Authorization: Bearer nobody\r\n",
                "invalid token"},
           Case{"POST", "/admin/api/hero-policy", "Authorization: Bearer wrong\r\n",
                "invalid admin token"},
           Case{"POST", "/hooks/radarr", "X-Halvo-Token: wrong\r\n", "invalid webhook token"},
       }) {
    SCOPED_TRACE(c.target);
    const std::string answer = exchange(request(c.method, c.target, c.headers));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(answer, EndsWith(fmt::format("{{\"error\":\"{}\"}}\n", c.error)));
  }

  store::Maintenance on;
  on.Enabled = true;
  gateway->maintenance().set(on);
  const std::string answer = exchange(request("POST", "/v1/items/i-1/favorite", ""));
  gateway->maintenance().set(store::Maintenance{});
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(answer, HasSubstr(R"("maintenance":true)"));
}

}  // namespace
}  // namespace halvo::api
