// The admin router through the gateway's complete route table: the admin guard with its two
// credentials and the session renewal, the release guard, the answers for paths it does not
// know, the console sign-out, the request line of admin calls, and a console change end to end.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/features.h"
#include "api/install/test_support.h"
#include "api/test_support.h"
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
using ::testing::Not;
using testing::serve;
using testing::sessionCookie;
using testing::setCookies;
using ::testing::StartsWith;

constexpr std::string_view kRefused = "{\"error\":\"invalid admin token\"}\n";
constexpr std::string_view kNoRoute = "{\"error\":\"no such admin route\"}\n";
constexpr std::string_view kNoHits = "{\"items\":[]}\n";
constexpr std::string_view kBadPolicy = "{\"error\":\"invalid hero policy\"}\n";

class AdminRouter : public ::testing::Test {
 protected:
  // A gateway with the admin token (or none) and the release publish token (or none), at
  // testing::kTestNow.
  const platform::http::Handler& routes(bool withToken, bool withPublishToken = false) {
    auto& slot = built_[(withToken ? 1 : 0) + (withPublishToken ? 2 : 0)];
    if (!slot.handler) {
      config::Config cfg;
      if (withToken) cfg.AdminToken = std::string(kAdminToken);
      if (withPublishToken) cfg.ReleasePublishToken = std::string(kPublishToken);
      slot.server = testing::wholeApi(cfg, Deps{.Log = log.logger(), .Now = [] {
                                                  return platform::Time::unix(testing::kTestNow);
                                                }});
      slot.handler = slot.server->handler();
    }
    return slot.handler;
  }

  halvo::testing::LogCapture log;

 private:
  struct Built {
    std::unique_ptr<testing::WholeApi> server;
    platform::http::Handler handler;
  };
  Built built_[4];
};

TEST_F(AdminRouter, GuardAndUnknownPaths) {
  const std::string bearer = "Bearer " + std::string(kAdminToken);
  const std::string padded = "  Bearer   " + std::string(kAdminToken) + " \t";
  struct Case {
    const char* name;
    bool withToken;
    const char* method;
    const char* target;
    std::string authorization;  // empty: no header
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      // No admin token configured: the whole admin side looks like a missing path.
      {"unconfigured endpoint", false, "POST", "/admin/api/features", bearer, 404, kPlain404},
      {"unconfigured hero search", false, "GET", "/admin/api/hero/search", "", 404, kPlain404},
      {"unconfigured unknown api path", false, "GET", "/admin/api/nope", "", 404, kPlain404},
      {"unconfigured console path", false, "GET", "/admin/", "", 404, kPlain404},
      {"unconfigured sign-out", false, "POST", "/admin/logout", "", 404, kPlain404},
      {"unconfigured release upload", false, "POST", "/admin/api/release", "", 404, kPlain404},

      // The bearer token.
      {"no credential", true, "POST", "/admin/api/features", "", 401, kRefused},
      {"bearer with only spaces", true, "POST", "/admin/api/features", "Bearer    ", 401, kRefused},
      {"wrong token", true, "POST", "/admin/api/features", "Bearer nope", 401, kRefused},
      {"token with a suffix", true, "POST", "/admin/api/features", bearer + "x", 401, kRefused},
      {"lower-case scheme is taken whole", true, "GET", "/admin/api/hero/search",
       "bearer " + std::string(kAdminToken), 401, kRefused},
      {"right token", true, "GET", "/admin/api/hero/search", bearer, 200, kNoHits},
      {"HEAD of a GET route", true, "HEAD", "/admin/api/hero/search", bearer, 200, kNoHits},
      {"padded header", true, "POST", "/admin/api/hero-policy", padded, 400, kBadPolicy},
      {"bare token without the scheme", true, "POST", "/admin/api/hero-policy",
       std::string(kAdminToken), 400, kBadPolicy},

      // Paths no route takes: no credential needed to learn that.
      {"registered path, other method", true, "GET", "/admin/api/features", bearer, 404, kNoRoute},
      {"unknown api path", true, "POST", "/admin/api/status", "", 404, kNoRoute},
      {"release upload read", true, "GET", "/admin/api/release", bearer, 404, kNoRoute},
      {"api root", true, "DELETE", "/admin/api/", "", 404, kNoRoute},
  };
  for (const auto& c : cases) {
    auto rec = c.authorization.empty() ? serve(routes(c.withToken), c.method, c.target)
                                       : serve(routes(c.withToken), c.method, c.target,
                                               {{"Authorization", c.authorization}});
    EXPECT_EQ(rec.code(), c.status) << c.name;
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(rec.body(), c.body) << c.name;
    }
  }

  // The outer router still sends the bare prefix to the console's path.
  auto bare = serve(routes(true), "GET", "/admin");
  EXPECT_EQ(bare.code(), 302);
  EXPECT_EQ(bare.sentHeader().get("Location"), "/admin/");
}

TEST_F(AdminRouter, ConsoleCookieAndSession) {
  const auto& h = routes(true, true);
  const std::string admin = "halvo_admin=" + adminCookie(sessionCookie(3600));
  const std::string session = "halvo_installer=" + sessionCookie(3600);
  struct Case {
    const char* name;
    std::string authorization;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"cookie and session", "", admin + "; " + session, 200},
      {"cookies in either order, among others", "", "a=1; " + session + "; " + admin, 200},
      {"bearer of spaces leaves it to the cookies", "Bearer   ", admin + "; " + session, 200},
      {"a wrong bearer is not rescued by the cookies", "Bearer nope", admin + "; " + session, 401},
      {"session without the admin cookie", "", session, 401},
      {"admin cookie without a session", "", admin, 401},
      {"admin cookie holding the token itself", "",
       "halvo_admin=" + std::string(kAdminToken) + "; " + session, 401},
      {"expired session", "",
       "halvo_admin=" + adminCookie(sessionCookie(0)) + "; halvo_installer=" + sessionCookie(0),
       401},
      {"session signed under another publish token", "",
       admin + "; halvo_installer=" + sessionCookie(3600, "other-token"), 401},
      // The console cookie is bound to the session it came with: beside another valid session
      // (another household member's installer sign-in, say) it opens nothing.
      {"admin cookie of another session", "", admin + "; halvo_installer=" + sessionCookie(1800),
       401},
      {"the old unbound cookie value", "",
       "halvo_admin=" +
           platform::base64UrlEncode(install::installerMAC(install::installerKey(kPublishToken),
                                                           install::kPurposeAdmin, kAdminToken)) +
           "; " + session,
       401},
  };
  for (const auto& c : cases) {
    platform::http::Request req = testing::makeRequest("GET", "/admin/api/hero/search");
    if (!c.authorization.empty()) req.header().add("Authorization", c.authorization);
    req.header().add("Cookie", c.cookie);
    platform::http::ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(rec.code(), c.status) << c.name;
  }

  // Without a release publish token there is no installer key: no cookie opens anything.
  auto noKey = serve(routes(true, false), "GET", "/admin/api/hero/search",
                     {{"Cookie", admin + "; " + session}});
  EXPECT_EQ(noKey.code(), 401);
}

TEST_F(AdminRouter, OperatorPresenceRenewsTheSession) {
  const auto& h = routes(true, true);
  struct Case {
    const char* name;
    const char* method;
    const char* active;  // X-Halvo-Admin-Active, nullptr: none
    std::int64_t left;
    bool renewed;
  };
  const Case cases[] = {
      {"POST with 5 hours left", "POST", nullptr, 5 * 3600, true},
      {"POST with exactly 6 hours left", "POST", nullptr, 6 * 3600, true},
      {"POST with 6 hours and a second left", "POST", nullptr, 6 * 3600 + 1, false},
      {"POST with 7 hours left", "POST", nullptr, 7 * 3600, false},
      {"polling GET", "GET", nullptr, 5 * 3600, false},
      {"GET marked by the console", "GET", " 1 ", 5 * 3600, true},
      {"GET marked otherwise", "GET", "true", 5 * 3600, false},
  };
  for (const auto& c : cases) {
    platform::http::Request req = testing::makeRequest(c.method, std::string_view(c.method) == "GET"
                                                                     ? "/admin/api/hero/search"
                                                                     : "/admin/api/hero-policy");
    req.header().add("Cookie", "halvo_admin=" + adminCookie(sessionCookie(c.left)) +
                                   "; halvo_installer=" + sessionCookie(c.left));
    if (c.active != nullptr) req.header().add("X-Halvo-Admin-Active", c.active);
    platform::http::ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(rec.code(), std::string_view(c.method) == "GET" ? 200 : 400) << c.name;
    const auto renewed = setCookies(rec.sentHeader(), "halvo_installer");
    if (!c.renewed) {
      EXPECT_THAT(renewed, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(renewed.size(), 1u) << c.name;
    EXPECT_THAT(renewed[0],
                HasSubstr("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"));
    // The session runs 12 hours from now, and stays the one it was (its id kept), so that
    // signing out ends the cookies issued before the renewal as well.
    const std::string value = renewed[0].substr(16, renewed[0].find(';') - 16);
    const auto payload = install::sessionPayload(install::installerKey(kPublishToken), value,
                                                 platform::Time::unix(testing::kTestNow));
    ASSERT_TRUE(payload.has_value()) << c.name;
    EXPECT_EQ(payload->expiry, testing::kTestNow + 43200) << c.name;
    EXPECT_EQ(payload->id, std::string(16, '\x5a')) << c.name;
    // The console cookie follows the new session, for as long.
    EXPECT_THAT(setCookies(rec.sentHeader(), "halvo_admin"),
                ElementsAre("halvo_admin=" + adminCookie(value) +
                            "; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict"))
        << c.name;
  }
}

TEST_F(AdminRouter, GuessingTheTokensIsThrottledPerAddress) {
  const auto& h = routes(true, true);
  const auto call = [&](std::string_view from, std::string target, std::string token,
                        std::string_view forwarded = "") {
    return testing::serveFrom(
        h, std::string(from) + ":40000", target == "/admin/api/release" ? "POST" : "GET", target,
        {{"Authorization", "Bearer " + token}, {"X-Forwarded-For", forwarded}});
  };
  // A television on the home network naming a new address with every guess is still one address.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("192.168.1.66", "/admin/api/hero/search", "guess" + std::to_string(i),
                   "203.0.113." + std::to_string(i))
                  .code(),
              401);
  }
  // The rest of the minute: refused, the right token too, with the time to wait.
  auto refused =
      call("192.168.1.66", "/admin/api/hero/search", std::string(kAdminToken), "198.51.100.1");
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(refused.body(), "{\"error\":\"too many attempts\"}\n");
  const std::string retry(refused.sentHeader().get("Retry-After"));
  ASSERT_FALSE(retry.empty());
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_LE(std::stoi(retry), 60);
  // Another address is not held up.
  EXPECT_EQ(call("192.168.1.20", "/admin/api/hero/search", std::string(kAdminToken)).code(), 200);
  // One warning for the address, not one per guess.
  std::size_t warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.find("too many wrong admin tokens") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_THAT(log.text(), HasSubstr("ip=192.168.1.66"));
  // Nor one line per refusal: the first keeps its WARN request line, the others of the
  // address's minute have theirs at DEBUG (the throttle logs their count when the minute ends).
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(call("192.168.1.66", "/admin/api/hero/search", "guess").code(), 429) << i;
  }
  std::size_t warned = 0;
  std::size_t quiet = 0;
  for (const auto& line : log.lines()) {
    if (line.find("status=429") == std::string::npos) continue;
    ++(line.starts_with("WARN") ? warned : quiet);
  }
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(quiet, 40u);

  // Through the proxy on this host, each client it names counts alone.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("127.0.0.1", "/admin/api/hero/search", "nope", "6.6.6.6, 203.0.113.66").code(),
              401);
  }
  EXPECT_EQ(
      call("127.0.0.1", "/admin/api/hero/search", std::string(kAdminToken), "203.0.113.66").code(),
      429);
  EXPECT_EQ(
      call("127.0.0.1", "/admin/api/hero/search", std::string(kAdminToken), "203.0.113.67").code(),
      200);

  // The release token likewise.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(call("203.0.113.5", "/admin/api/release", "nope").code(), 401);
  EXPECT_EQ(call("203.0.113.5", "/admin/api/release", std::string(kPublishToken)).code(), 429);
}

TEST_F(AdminRouter, TheAddressesThatProvedATokenKeepTheirRoomInAFlood) {
  const auto& h = routes(true, true);
  struct Door {
    const char* name;
    const char* method;
    const char* target;
    std::string_view token;
    int passed;  // the answer past the guard (an empty upload is refused by the upload itself)
  };
  const Door doors[] = {
      {"admin", "GET", "/admin/api/hero/search", kAdminToken, 200},
      {"release", "POST", "/admin/api/release", kPublishToken, 400},
  };
  const std::string console = "halvo_admin=" + adminCookie(sessionCookie(3600)) +
                              "; halvo_installer=" + sessionCookie(3600);
  for (const Door& d : doors) {
    const auto call = [&](const std::string& peer, std::string_view token) {
      const std::string bearer = "Bearer " + std::string(token);
      return testing::serveFrom(h, peer, d.method, d.target, {{"Authorization", bearer}}).code();
    };
    const bool admin = d.name == std::string_view("admin");
    // The right token from the operator's (or the publisher's) usual address, and the operator's
    // console at the office: those addresses are the door's own from now on.
    ASSERT_EQ(call("192.0.2.10:40000", d.token), d.passed) << d.name;
    if (admin) {
      ASSERT_EQ(
          testing::serveFrom(h, "192.0.2.20:40000", "GET", d.target, {{"Cookie", console}}).code(),
          200);
    }
    // Wrong tokens from 42 addresses of that /24: past its first 32, they share the network's
    // ten, which they spend. A new address of it is refused then, whatever it sends; the door's
    // own addresses count as themselves, as they would in a table full of live counts.
    for (int i = 0; i < 42; ++i) {
      EXPECT_EQ(call(fmt::format("192.0.2.{}:40000", 100 + i), "guess"), 401) << d.name << i;
    }
    EXPECT_EQ(call("192.0.2.200:40000", d.token), 429) << d.name;
    EXPECT_EQ(call("192.0.2.10:40000", d.token), d.passed) << d.name;
    if (admin) {
      EXPECT_EQ(call("192.0.2.20:40000", d.token), 200);
    }
  }
  EXPECT_THAT(log.lines(), Contains(HasSubstr("ip=192.0.2.0/24")));
}

TEST_F(AdminRouter, ReleaseUploadAnswersOnlyToItsToken) {
  // With a release publish token but no admin token, the upload still has its guard while the
  // rest of the admin side hides.
  const auto& h = routes(false, true);
  const std::string refused = "{\"error\":\"invalid release token\"}\n";
  EXPECT_EQ(serve(h, "POST", "/admin/api/release").body(), refused);
  EXPECT_EQ(serve(h, "POST", "/admin/api/release", {{"Authorization", "Bearer nope"}}).body(),
            refused);
  // The admin token and the console cookies do not open it.
  EXPECT_EQ(serve(routes(true, true), "POST", "/admin/api/release",
                  {{"Authorization", "Bearer " + std::string(kAdminToken)}})
                .body(),
            refused);
  EXPECT_EQ(serve(routes(true, true), "POST", "/admin/api/release",
                  {{"Cookie", "halvo_admin=" + adminCookie(sessionCookie(60)) +
                                  "; halvo_installer=" + sessionCookie(60)}})
                .body(),
            refused);
  // No trimming before the prefix comes off, unlike the admin guard.
  EXPECT_EQ(serve(h, "POST", "/admin/api/release",
                  {{"Authorization", " Bearer " + std::string(kPublishToken)}})
                .code(),
            401);
  // The right token reaches the upload (which refuses a body that is not multipart).
  auto ok = serve(h, "POST", "/admin/api/release",
                  {{"Authorization", "Bearer " + std::string(kPublishToken) + "  "}});
  EXPECT_EQ(ok.code(), 400);
  EXPECT_EQ(ok.body(), "{\"error\":\"invalid release upload\"}\n");
  EXPECT_EQ(serve(h, "GET", "/admin/api/features").body(), kPlain404);
}

TEST_F(AdminRouter, SignOutEndsTheSessionWithoutAStore) {
  // A gateway without a store keeps its sign-outs itself: a copy of the cookies is refused.
  const auto& h = routes(true, true);
  const std::string pair = "halvo_admin=" + adminCookie(sessionCookie(3600)) +
                           "; halvo_installer=" + sessionCookie(3600);
  ASSERT_EQ(serve(h, "GET", "/admin/api/hero/search", {{"Cookie", pair}}).code(), 200);
  EXPECT_EQ(serve(h, "POST", "/admin/logout", {{"Cookie", pair}}).code(), 303);
  auto after = serve(h, "GET", "/admin/api/hero/search", {{"Cookie", pair}});
  EXPECT_EQ(after.code(), 401);
  EXPECT_EQ(after.body(), kRefused);
}

TEST_F(AdminRouter, SignOutExpiresBothCookies) {
  for (bool https : {false, true}) {
    auto rec = https
                   ? serve(routes(true), "POST", "/admin/logout", {{"X-Forwarded-Proto", "HTTPS"}})
                   : serve(routes(true), "POST", "/admin/logout");
    EXPECT_EQ(rec.code(), 303);
    EXPECT_EQ(rec.sentHeader().get("Location"), "/admin/");
    EXPECT_THAT(
        setCookies(rec.sentHeader(), "halvo_installer"),
        ElementsAre("halvo_installer=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"));
    EXPECT_THAT(
        setCookies(rec.sentHeader(), "halvo_admin"),
        ElementsAre(https
                        ? "halvo_admin=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict"
                        : "halvo_admin=; Path=/admin; Max-Age=0; HttpOnly; SameSite=Strict"));
  }
}

TEST_F(AdminRouter, RequestLine) {
  const std::string bearer = "Bearer " + std::string(kAdminToken);
  serve(routes(true), "GET", "/admin/api/hero/search?q=secret-title",
        {{"Authorization", bearer}, {"X-Halvo-Version", "9.9"}});
  serve(routes(true), "POST", "/admin/api/features", {{"Authorization", "Bearer wrong"}});
  serve(routes(true), "GET", "/admin/api/events", {{"Authorization", bearer}});
  serve(routes(false), "GET", "/admin/api/events");
  EXPECT_THAT(
      log.lines(),
      ElementsAre(AllOf(StartsWith("INFO  request "),
                        HasSubstr("component=admin client=9.9 protocol=unknown method=GET "
                                  "path=/admin/api/hero/search status=200 duration="),
                        Not(HasSubstr("secret-title")), Not(HasSubstr(std::string(kAdminToken)))),
                  AllOf(StartsWith("WARN  request "),
                        HasSubstr("component=admin client=unknown protocol=unknown method=POST "
                                  "path=/admin/api/features status=401"),
                        Not(HasSubstr("wrong")))));
}

class AdminFeatures : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("DELETE FROM app_settings WHERE key = 'feature_policy'");
    cfg.AdminToken = std::string(kAdminToken);
    rebuild();
  }
  platform::http::ResponseRecorder post(std::string_view authorization, std::string body) {
    return serve(routes(), "POST", "/admin/api/features", {{"Authorization", authorization}},
                 std::move(body));
  }
};

TEST_F(AdminFeatures, ConsoleChangeThroughTheRouter) {
  const std::string bearer = "Bearer " + std::string(kAdminToken);
  const std::string save =
      R"({"action":"save","expectedRevision":0,"overrides":{"trickplay":false}})";

  // A refused caller changes nothing.
  EXPECT_EQ(post("Bearer nope", save).code(), 401);
  EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 0);

  // Maintenance holds back televisions, never the console.
  store::Maintenance on;
  on.Enabled = true;
  gateway->maintenance().set(on);

  auto saved = post(bearer, save);
  ASSERT_EQ(saved.code(), 200) << saved.body();
  EXPECT_THAT(saved.body(), HasSubstr(R"("revision":1,)"));
  EXPECT_FALSE(features->featureEnabled(ctx, "trickplay"));
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("INFO  request "), HasSubstr("component=admin"),
                             HasSubstr("path=/admin/api/features "
                                       "status=200"))));

  auto stale = post(bearer, save);
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(stale.body(),
            "{\"error\":\"feature flags changed in another admin session; refresh before "
            "saving\"}\n");
  EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 1);
}

}  // namespace
}  // namespace halvo::api
