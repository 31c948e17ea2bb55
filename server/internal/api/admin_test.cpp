// The admin router through the gateway's complete route table: the admin guard, the answers for
// paths it does not know, the request line of admin calls, and a console change end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/test_support.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve;
using ::testing::StartsWith;

// Sends requests to a fully built router and checks status, body and log lines together. The
// AdminRouter tests need no store: their server gets a logger and nothing else, so a call that
// passes the guard ends in 501, and that status marks "let in". The AdminFeatures tests run on the
// ApiTest base with a real store, where the same route saves a policy and moves its revision. Both
// use this token, which the configuration must hold before the server is built.
constexpr std::string_view kToken = "s3cret-admin";
constexpr std::string_view kPlain404 = "404 page not found\n";
constexpr std::string_view kRefused = "{\"error\":\"invalid admin token\"}\n";
constexpr std::string_view kNoRoute = "{\"error\":\"no such admin route\"}\n";
constexpr std::string_view kTodo = "{\"error\":\"not implemented\"}\n";

class AdminRouter : public ::testing::Test {
 protected:
  // Builds each of the two servers on first use and keeps it for the rest of the test, so repeated
  // calls share one router and one log. The reference stays valid as long as the fixture.
  const platform::http::Handler& routes(bool withToken) {
    auto& slot = withToken ? configured_ : bare_;
    if (!slot.handler) {
      // A default Config leaves AdminToken empty, which is the "unconfigured" half of the table.
      config::Config cfg;
      if (withToken) cfg.AdminToken = std::string(kToken);
      slot.server = New(cfg, Deps{.Log = log.logger()});
      slot.handler = slot.server->Routes();
    }
    return slot.handler;
  }

  // Declared before the two builds, so it is destroyed after them and outlives the servers that
  // hold its logger.
  halvo::testing::LogCapture log;

 private:
  // The handler comes from the server, so the two are stored together; members go in reverse
  // order, the handler first.
  struct Built {
    std::unique_ptr<Server> server;
    platform::http::Handler handler;
  };
  Built configured_;
  Built bare_;
};

TEST_F(AdminRouter, GuardAndUnknownPaths) {
  const std::string bearer = "Bearer " + std::string(kToken);
  // Leading blanks, three spaces after the scheme and a trailing space and tab: all of it has to
  // be trimmed before the comparison for the padded row to pass.
  const std::string padded = "  Bearer   " + std::string(kToken) + " \t";
  struct Case {
    const char* name;
    // Picks which of the two servers answers the row.
    bool withToken;
    const char* method;
    const char* target;
    std::string authorization;  // empty: no header
    int status;
    std::string_view body;
  };
  // The body tells the refusals apart where the status can't: 404 with plain text comes from a
  // path outside the admin API or from a server without a token, 404 with JSON from the admin
  // API's own fallback. The lower-case "bearer" row fails because the scheme isn't stripped, so
  // the whole value is compared with the token, while the bare token passes by the same rule.
  const Case cases[] = {
      // No admin token configured: the whole admin side looks like a missing path.
      {"unconfigured endpoint", false, "POST", "/admin/api/features", bearer, 404, kPlain404},
      {"unconfigured hero search", false, "GET", "/admin/api/hero/search", "", 404, kPlain404},
      {"unconfigured unknown api path", false, "GET", "/admin/api/nope", "", 404, kPlain404},
      {"unconfigured console path", false, "GET", "/admin/", "", 404, kPlain404},

      // The guard.
      {"no credential", true, "POST", "/admin/api/features", "", 401, kRefused},
      {"bearer with only spaces", true, "POST", "/admin/api/features", "Bearer    ", 401, kRefused},
      {"wrong token", true, "POST", "/admin/api/features", "Bearer nope", 401, kRefused},
      {"token with a suffix", true, "POST", "/admin/api/features", bearer + "x", 401, kRefused},
      {"lower-case scheme is taken whole", true, "GET", "/admin/api/hero/search",
       "bearer " + std::string(kToken), 401, kRefused},
      {"right token", true, "GET", "/admin/api/hero/search", bearer, 501, kTodo},
      {"HEAD of a GET route", true, "HEAD", "/admin/api/hero/search", bearer, 501, kTodo},
      {"padded header", true, "POST", "/admin/api/hero-policy", padded, 501, kTodo},
      {"bare token without the scheme", true, "POST", "/admin/api/hero-policy", std::string(kToken),
       501, kTodo},

      // Paths no route takes: no credential needed to learn that.
      {"registered path, other method", true, "GET", "/admin/api/features", bearer, 404, kNoRoute},
      {"unknown api path", true, "POST", "/admin/api/status", "", 404, kNoRoute},
      {"api root", true, "DELETE", "/admin/api/", "", 404, kNoRoute},
      {"console path", true, "GET", "/admin/accounts", bearer, 404, kPlain404},
      {"console root", true, "GET", "/admin/", "", 404, kPlain404},
  };
  for (const auto& c : cases) {
    // An empty string means no Authorization header at all, which differs from sending one with an
    // empty value.
    auto rec = c.authorization.empty() ? serve(routes(c.withToken), c.method, c.target)
                                       : serve(routes(c.withToken), c.method, c.target,
                                               {{"Authorization", c.authorization}});
    EXPECT_EQ(rec.code(), c.status) << c.name;
    // The HEAD row is judged by its status alone; the body in its row is not compared.
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(rec.body(), c.body) << c.name;
    }
  }

  // The outer router still sends the bare prefix to the console's path.
  auto bare = serve(routes(true), "GET", "/admin");
  // Only the path without the slash redirects. The target "/admin/" is the console root of the
  // table, which answers 404 here.
  EXPECT_EQ(bare.code(), 302);
  EXPECT_EQ(bare.sentHeader().get("Location"), "/admin/");
}

// Four requests must leave exactly two log lines, since ElementsAre rejects an extra one. The
// unknown path and the call to the server without a token leave none.
TEST_F(AdminRouter, RequestLine) {
  const std::string bearer = "Bearer " + std::string(kToken);
  // The search text in the query is a marker: the logged path has to stop before the "?", so a
  // title somebody looked for stays out of the log.
  serve(routes(true), "GET", "/admin/api/hero/search?q=secret-title",
        {{"Authorization", bearer}, {"X-Halvo-Version", "9.9"}});
  // Without a version header the line says client=unknown, and a 401 is logged as WARN where the
  // 501 above is an ERROR.
  serve(routes(true), "POST", "/admin/api/features", {{"Authorization", "Bearer wrong"}});
  // The token is right but no route takes this path, so no request line is expected.
  serve(routes(true), "GET", "/admin/api/events", {{"Authorization", bearer}});
  serve(routes(false), "GET", "/admin/api/events");
  EXPECT_THAT(
      log.lines(),
      ElementsAre(AllOf(StartsWith("ERROR request "),
                        HasSubstr("component=admin client=9.9 protocol=unknown method=GET "
                                  "path=/admin/api/hero/search status=501 duration="),
                        Not(HasSubstr("secret-title")), Not(HasSubstr(std::string(kToken)))),
                  AllOf(StartsWith("WARN  request "),
                        HasSubstr("component=admin client=unknown protocol=unknown method=POST "
                                  "path=/admin/api/features status=401"),
                        Not(HasSubstr("wrong")))));
}

class AdminFeatures : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Without a stored policy the revision reads 0, which the tests use as their starting point.
    exec("DELETE FROM app_settings WHERE key = 'feature_policy'");
    cfg.AdminToken = std::string(kToken);
    // The token was set after the base had built the server, so the server is built again to take
    // it up.
    rebuild();
  }
  platform::http::ResponseRecorder post(std::string_view authorization, std::string body) {
    return serve(routes(), "POST", "/admin/api/features", {{"Authorization", authorization}},
                 std::move(body));
  }
};

TEST_F(AdminFeatures, ConsoleChangeThroughTheRouter) {
  const std::string bearer = "Bearer " + std::string(kToken);
  // expectedRevision is the revision the console believes it is changing; 0 matches the policy row
  // deleted in SetUp.
  const std::string save =
      R"({"action":"save","expectedRevision":0,"overrides":{"trickplay":false}})";

  // A refused caller changes nothing.
  EXPECT_EQ(post("Bearer nope", save).code(), 401);
  // Read from the store itself, so the check doesn't depend on what the refused answer said.
  EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 0);

  // Maintenance holds back televisions, never the console.
  store::Maintenance on;
  on.Enabled = true;
  server->maintenance().set(on);

  auto saved = post(bearer, save);
  ASSERT_EQ(saved.code(), 200) << saved.body();
  EXPECT_THAT(saved.body(), HasSubstr(R"("revision":1,)"));
  // Asked of the running server, which shows that the saved override takes effect without a
  // rebuild.
  EXPECT_FALSE(server->featureEnabled(ctx, "trickplay"));
  // Contains rather than ElementsAre, because the refused call and other work leave lines of their
  // own.
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("INFO  request "), HasSubstr("component=admin"),
                             HasSubstr("path=/admin/api/features "
                                       "status=200"))));

  // The same body still expects revision 0 while the store is at 1, so it stands for a second
  // console session with an old page. The answer is 409 and the revision stays at 1.
  auto stale = post(bearer, save);
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(stale.body(),
            "{\"error\":\"feature flags changed in another admin session; refresh before "
            "saving\"}\n");
  EXPECT_EQ(store->FeaturePolicy(ctx)->Revision, 1);
}

}  // namespace
}  // namespace halvo::api
