// docs/openapi.yaml against the running gateway: the document is valid OpenAPI 3.1, every route
// of the route table is in it and every route in it is in the table, and the real answers of the
// device routes match the schemas it gives them (the admin routes': openapi_admin_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/openapi_test_support.h"
#include "platform/core/text.h"

namespace halvo::api {
namespace {

TEST_F(OpenAPI, TheDocumentIsValidAndMatchesTheRouteTable) {
  const auto& patterns = routePatterns();
  ASSERT_THAT(patterns, ::testing::Contains("GET /v1/home"));
  ASSERT_THAT(patterns, ::testing::Contains("POST /admin/api/release"));
  std::string list;
  platform::json::Writer w(list);
  w.beginArray();
  for (const auto& p : patterns) w.string(p);
  w.endArray();
  const auto [status, out] = check("--routes '" + write("routes.json", list) + "'");
  EXPECT_EQ(status, 0) << out;
}

TEST_F(OpenAPI, RealAnswersMatchTheirSchemas) {
  cfg.AdminToken = "admin-token";
  cfg.RemoteConfig = config::DefaultRemoteConfig();
  rebuild();
  std::vector<Answer> answers;
  const testing::Headers tv = {
      {"X-Halvo-Version", "0.2.30"}, {"X-Halvo-Protocol", "1"}, {"X-Halvo-Capabilities", "trickplay_v1"}};
  auto login = [&](std::string_view password) {
    return testing::serve(
        routes(), "POST", "/v1/auth/login", tv,
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"tv-1","deviceName":"Lounge"}})",
                    password));
  };
  answers.push_back({"post", "/v1/auth/login", login("alice-password")});
  ASSERT_EQ(answers.back().rec.code(), 200) << answers.back().rec.body();
  auto doc = platform::json::parse(answers.back().rec.body());
  ASSERT_TRUE(doc);
  const std::string bearer = "Bearer " + std::string(*doc->root().find("token")->asString());
  answers.push_back({"post", "/v1/auth/login", login("wrong")});

  auto get = [&](std::string path, std::string target, bool authed = true) {
    platform::http::Request req = testing::makeRequest("GET", target, tv);
    if (authed) req.header().set("Authorization", bearer);
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    answers.push_back({"get", std::move(path), std::move(rec)});
  };
  get("/v1/home", "/v1/home");
  get("/v1/home", "/v1/home", false);
  get("/v1/auth/session", "/v1/auth/session");
  get("/v1/auth/devices", "/v1/auth/devices");
  const std::string movie = fakeEmby.ids("Movie").at(0);
  get("/v1/items/{id}/playback", "/v1/items/" + movie + "/playback");
  get("/v1/items/{id}/next", "/v1/items/" + movie + "/next");
  get("/v1/my-shows", "/v1/my-shows");
  get("/v1/notifications", "/v1/notifications");
  get("/v1/requests", "/v1/requests");  // 403: no request policy
  auto post = [&](std::string path, std::string target, testing::Headers headers) {
    platform::http::ResponseRecorder rec = testing::serve(routes(), "POST", target, headers);
    answers.push_back({"post", std::move(path), std::move(rec)});
  };
  // The deployment alert then shows in the status.
  post("/admin/api/deployment-alert", "/admin/api/deployment-alert",
       {{"Authorization", "Bearer admin-token"}});
  ASSERT_EQ(answers.back().rec.code(), 202) << answers.back().rec.body();
  post("/hooks/radarr", "/hooks/radarr", {});  // the plain 404: no webhook token configured
  get("/v1/status", "/v1/status");
  ASSERT_THAT(answers.back().rec.body(), ::testing::HasSubstr("server-deploying"));
  get("/v1/features", "/v1/features");
  get("/v1/config", "/v1/config", false);
  get("/healthz", "/healthz", false);

  // The viewer's settings and theme, and the console's view of them.
  auto send = [&](int want, std::string method, std::string path, std::string target,
                  std::string body, std::string auth) {
    platform::http::Request req = testing::makeRequest(method, target, tv, std::move(body));
    req.header().set("Authorization", auth);
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    EXPECT_EQ(rec.code(), want) << method << " " << target << ": " << rec.body();
    answers.push_back({platform::toLower(method), std::move(path), std::move(rec)});
  };
  get("/v1/preferences", "/v1/preferences");
  send(200, "PUT", "/v1/preferences", "/v1/preferences",
       R"({"revision":-1,"preferences":{"themeId":"plum"}})", bearer);
  send(409, "PUT", "/v1/preferences", "/v1/preferences", R"({"revision":0})", bearer);
  send(400, "PUT", "/v1/preferences", "/v1/preferences", "not json", bearer);
  get("/v1/theme", "/v1/theme");
  const std::string account =
      "/admin/api/accounts/" + std::string(*doc->root().find("userId")->asString());
  const std::string admin = "Bearer admin-token";
  const std::string restore = "/admin/api/accounts/{userID}/preferences/revisions/{revision}/restore";
  send(200, "POST", restore, account + "/preferences/revisions/1/restore", "", admin);
  send(404, "POST", restore, account + "/preferences/revisions/900/restore", "", admin);
  send(200, "GET", "/admin/api/accounts/{userID}/preferences/history",
       account + "/preferences/history", "", admin);
  send(200, "PUT", "/admin/api/accounts/{userID}/themes", account + "/themes",
       R"({"themes":["plum","graphite"]})", admin);
  send(400, "PUT", "/admin/api/accounts/{userID}/themes", account + "/themes", "[", admin);

  expectAnswersMatch(*this, answers, {}, {});
}

}  // namespace
}  // namespace halvo::api
