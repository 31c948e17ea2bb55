// The route matching rules and the routers' own answers, on a router of test handlers and on
// the gateway's real route table.
#include "api/router.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route_table.h"
#include "api/testing/whole_api.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;

Request request(std::string method, std::string_view target) {
  auto r = Request::make(std::move(method), target);
  EXPECT_TRUE(r.has_value()) << target;
  return std::move(*r);
}

// A handler that answers with its own name and the path values it was given.
platform::http::Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const char* key : {"id", "filename", "genre", "a", "b"}) {
      if (!r.pathValue(key).empty())
        body += std::string(" ") + key + "=" + std::string(r.pathValue(key));
    }
    (void)w.write(body);
  };
}

struct Served {
  int status;
  std::string body;
  platform::http::Header header;
};

Served serve(const Router& router, std::string method, std::string_view target) {
  Request req = request(std::move(method), target);
  ResponseRecorder rec;
  router.serve(rec, req);
  return {rec.code(), rec.body(), rec.sentHeader()};
}

class RouterRules : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET /healthz", named("health"));
    router.handle("GET /v1/config", named("config"));
    router.handle("/v1/", named("device"));
    router.handle("GET /admin", named("admin-redirect"));
    router.handle("/admin/", named("admin"));
    router.handle("GET /{$}", named("install-root"));
    router.handle("GET /install/{$}", named("install"));
    router.handle("GET /updates/latest.apk", named("latest"));
    router.handle("GET /updates/{filename}", named("release"));
    router.handle("GET /items/{id}", named("item"));
    router.handle("DELETE /items/{id}", named("item-delete"));
    router.handle("GET /items/{id}/ratings", named("ratings"));
    router.handle("GET /items/special/ratings", named("special-ratings"));
    router.handle("POST /pairs/{a}/{b}", named("pair"));
  }
  Router router;
};

TEST_F(RouterRules, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, want;
  };
  const Case cases[] = {
      {"GET", "/updates/latest.apk", "latest"},
      {"GET", "/updates/halvo-2.0.0.apk", "release filename=halvo-2.0.0.apk"},
      {"GET", "/v1/config", "config"},
      {"POST", "/v1/config", "device"},  // another method falls to the prefix
      {"GET", "/v1/home", "device"},
      {"GET", "/v1/", "device"},
      {"GET", "/admin", "admin-redirect"},
      {"GET", "/admin/", "admin"},
      {"DELETE", "/admin/api/x/y", "admin"},
      {"GET", "/", "install-root"},
      {"GET", "/install/", "install"},
      {"HEAD", "/healthz", "health"},  // GET also answers HEAD
      {"GET", "/items/special/ratings", "special-ratings"},
      {"GET", "/items/other/ratings", "ratings id=other"},
      {"POST", "/pairs/x/y", "pair a=x b=y"},
      // Matching reads the escaped path: %2F stays inside its segment, decoded afterwards.
      {"GET", "/items/a%2Fb", "item id=a/b"},
      {"GET", "/items/a%2Fb/ratings", "ratings id=a/b"},
      {"GET", "/items/caf%C3%A9%20x", "item id=café x"},
      {"GET", "/items/...", "item id=..."},
      {"GET", "/items/%2E%2E%2Fx", "item id=../x"},
      // A literal segment is compared decoded.
      {"GET", "/items/%73pecial/ratings", "special-ratings"},
  };
  for (const auto& c : cases) {
    const Served s = serve(router, c.method, c.target);
    EXPECT_EQ(s.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterRules, OwnAnswersArePlainText) {
  // Unknown path.
  // Encoded dot segments never reach a handler as a value (it would climb in an upstream path).
  for (const char* target : {"/nothing", "/install/deeper", "/updates/", "/items/x/unknown",
                             "/items/%2E%2E", "/items/%2e", "/items/%2E%2e/ratings",
                             "/updates/%2E%2E"}) {
    const Served s = serve(router, "GET", target);
    EXPECT_EQ(s.status, 404) << target;
    EXPECT_EQ(s.body, "404 page not found\n") << target;
    EXPECT_EQ(s.header.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(s.header.get("X-Content-Type-Options"), "nosniff");
  }

  // Known path, other method: the methods that would match, HEAD with GET, in order.
  Served s = serve(router, "PUT", "/items/1");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.header.get("Allow"), "DELETE, GET, HEAD");
  EXPECT_EQ(s.body, "Method Not Allowed\n");
  s = serve(router, "POST", "/healthz");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.header.get("Allow"), "GET, HEAD");
  s = serve(router, "POST", "/");
  EXPECT_EQ(s.header.get("Allow"), "GET, HEAD");
}

TEST_F(RouterRules, RedirectsToCleanOrCompletedPathKeepingTheQuery) {
  struct Case {
    std::string method, target, location;
  };
  const Case cases[] = {
      {"GET", "/v1//home?limit=5&t=x", "/v1/home?limit=5&t=x"},
      {"GET", "/v1/./home", "/v1/home"},
      {"GET", "/v1/items/../home/", "/v1/home/"},
      {"GET", "/v1", "/v1/"},
      {"POST", "/admin?x=1", "/admin/?x=1"},  // only GET has the exact route
      {"GET", "/install", "/install/"},
      // A Location never names another host.
      {"GET", "//evil.example/", "/evil.example/"},
      {"GET", "///evil.example/./x", "/evil.example/x"},
      {"GET", "/\\evil.example/./x", "/%5Cevil.example/x"},
      {"GET", "/\\\\evil.example/.", "/%5C%5Cevil.example"},
      {"GET", "/%2F%2Fevil.example/.", "/%2F%2Fevil.example"},
  };
  for (const auto& c : cases) {
    const Served s = serve(router, c.method, c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.header.get("Location"), c.location) << c.target;
  }
}

// The listing documents and tests compare with the route table: registrations in order, a
// mounted router's own in place of its prefix, and the mount still serving through its layers.
TEST(RouterPaths, PatternsListMountedRoutersInPlace) {
  auto inner = std::make_shared<Router>();
  inner->handle("GET /v1/a/{id}", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  inner->handle("POST /v1/b", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Router outer;
  outer.handle("GET /healthz", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  outer.mount("/v1/", inner, [inner](ResponseWriter& w, Request& r) {
    w.header().set("X-Layer", "yes");
    inner->serve(w, r);
  });
  outer.handle("GET /{$}", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  EXPECT_THAT(outer.patterns(),
              ::testing::ElementsAre("GET /healthz", "GET /v1/a/{id}", "POST /v1/b", "GET /{$}"));
  auto req = Request::make("GET", "/v1/a/7");
  ASSERT_TRUE(req);
  ResponseRecorder rec;
  outer.serve(rec, *req);
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.sentHeader().get("X-Layer"), "yes");
}

// What a route reads of a body is known from the header: the plan finds the route once,
// through the mounted router, keeps it (with its path values) for the judge and the handler,
// and the handler reads through the route's limit. A router's own answer reads nothing and is
// not judged; a route without a door is never let in by judge().
TEST(RouterPaths, APlanFindsTheRouteOnceForTheJudgeAndTheHandler) {
  int judged = 0;
  const platform::http::Handler echo = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(fmt::format("{} {}", r.pathValue("id"),
                              body ? std::to_string(body->size()) : body.error().message()));
  };
  auto inner = std::make_shared<Router>();
  inner->handle(
      "POST /v1/doors/{id}", echo,
      [&judged](ResponseWriter&, Request&) {
        ++judged;
        return true;
      },
      RouteBody::upTo(8));
  inner->handle("POST /v1/open/{id}", echo, {}, RouteBody::upTo(8));
  inner->handle("POST /v1/upload", echo, {},
                RouteBody::streamed(1 << 20, RouteBody::OverLimit::RouteAnswers, 2));
  inner->handle("POST /v1/other-upload", echo, {},
                RouteBody::streamed(1 << 20, RouteBody::OverLimit::Refused, 2));
  Router outer;
  outer.mount(
      "/v1/", inner, [inner](ResponseWriter& w, Request& r) { inner->serve(w, r); },
      [inner](ResponseWriter& w, Request& r) { return inner->judge(w, r); });

  auto req = Request::make("POST", "/v1/doors/d7", "0123456789");
  ASSERT_TRUE(req);
  const platform::http::BodyPlan plan = outer.plan(*req);
  EXPECT_EQ(plan.limit, 8u);
  EXPECT_EQ(plan.overLimit, platform::http::OverLimit::RouteReads);
  EXPECT_TRUE(plan.judge);
  EXPECT_EQ(plan.streams, nullptr);
  EXPECT_EQ(req->pathValue("id"), "d7");
  ResponseRecorder rec;
  EXPECT_TRUE(outer.judge(rec, *req));
  EXPECT_EQ(judged, 1);
  outer.serve(rec, *req);
  EXPECT_EQ(rec.body(), "d7 http: request body too large");

  // No door: planned without a judge, and refused should the judge be asked all the same.
  req = Request::make("POST", "/v1/open/o1", "{}");
  ASSERT_TRUE(req);
  EXPECT_FALSE(outer.plan(*req).judge);
  ResponseRecorder refused;
  EXPECT_FALSE(outer.judge(refused, *req));
  EXPECT_EQ(refused.code(), 500);

  // Uploads stream, each route in slots of its own.
  auto upload = Request::make("POST", "/v1/upload");
  auto other = Request::make("POST", "/v1/other-upload");
  ASSERT_TRUE(upload && other);
  const platform::http::BodyPlan a = outer.plan(*upload);
  const platform::http::BodyPlan b = outer.plan(*other);
  ASSERT_NE(a.streams, nullptr);
  ASSERT_NE(b.streams, nullptr);
  EXPECT_NE(a.streams, b.streams);
  EXPECT_EQ(a.streams->max(), 2u);
  EXPECT_EQ(a.limit, 1u << 20);
  EXPECT_EQ(a.overLimit, platform::http::OverLimit::RouteAnswers);

  // The routers' own answers (a redirect, a 405, a 404) read nothing.
  for (const char* target : {"/v1//doors/d7", "/v1/upload/x", "/nowhere"}) {
    auto own = Request::make("POST", target);
    ASSERT_TRUE(own);
    const platform::http::BodyPlan none = outer.plan(*own);
    EXPECT_EQ(none.limit, 0u) << target;
    EXPECT_FALSE(none.judge) << target;
    EXPECT_EQ(none.streams, nullptr) << target;
  }
}

TEST(RouterPaths, CleanPathAndLocalLocation) {
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(cleanPath("a/b"), "/a/b");
  EXPECT_EQ(cleanPath("/a/b/.."), "/a");
  EXPECT_EQ(cleanPath("/a/../.."), "/");
  EXPECT_EQ(cleanPath("/a/./b/"), "/a/b/");
  EXPECT_EQ(cleanPath("/a/."), "/a");
  EXPECT_EQ(cleanPath("/../"), "/");
  EXPECT_EQ(localLocation("//x", ""), "/x");
  EXPECT_EQ(localLocation("/a b\r\n", "q=\"<x>\"\r\nSet-Cookie: y"),
            "/a%20b%0D%0A?q=%22%3Cx%3E%22%0D%0ASet-Cookie:%20y");
}

// --- the gateway's own table ---------------------------------------------------------------

class WholeRouteTable : public ::testing::Test {
 protected:
  Served get(std::string method, std::string_view target) {
    Request req = request(std::move(method), target);
    ResponseRecorder rec;
    handler(rec, req);
    return {rec.code(), rec.body(), rec.sentHeader()};
  }
  halvo::testing::LogCapture log;
  std::unique_ptr<testing::WholeApi> api =
      testing::wholeApi(config::Config{}, Deps{.Log = log.logger()});
  platform::http::Handler handler = api->handler();
};

TEST_F(WholeRouteTable, RoutersOwnAnswers) {
  Served s = get("DELETE", "/v1/home");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.header.get("Allow"), "GET, HEAD");

  s = get("GET", "/v1//home?limit=3");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.header.get("Location"), "/v1/home?limit=3");

  s = get("GET", "/admin");
  EXPECT_EQ(s.status, 302);
  EXPECT_EQ(s.header.get("Location"), "/admin/");

  s = get("GET", "/nowhere");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  s = get("GET", "/v1/nowhere");  // the device router's own 404
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
}

TEST_F(WholeRouteTable, RoutesAnswerBehindTheirLayers) {
  // A device route checks the session before its handler runs.
  Served s = get("GET", "/v1/items/a%2Fb/ratings");
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.body, "{\"error\":\"missing token\"}\n");

  // The Radarr webhook hides while no webhook token is configured.
  EXPECT_EQ(get("POST", "/hooks/radarr").status, 404);
  // The installer's routes are there (without a release publish token their pages hide).
  EXPECT_EQ(get("GET", "/robots.txt").status, 200);
  EXPECT_EQ(get("POST", "/install/logout").status, 303);
  for (const char* target : {"/", "/install", "/install/", "/updates/latest.apk", "/updates/x.apk"}) {
    s = get("GET", target);
    EXPECT_EQ(s.status, 404) << target;
  }
  // Sign-in passes the update check (no policy: never refused) to its handler, which finds no
  // body.
  s = get("POST", "/v1/auth/login");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.body, "{\"error\":\"malformed request body\"}\n");
}

// A route behind a door is judged on its header before the body it reads is gathered: one that
// reads a body cannot be registered without the judge to do it.
TEST_F(WholeRouteTable, ADoorsRouteThatReadsABodyNeedsItsJudge) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RouteTable table(*api->gateway);
  const platform::http::Handler h = [](ResponseWriter& w, Request&) { w.WriteHeader(204); };
  EXPECT_DEATH(table.adminOpen("POST /admin/thing", h, {}, RouteBody::upTo(16)),
               "reads a body behind a door without a judge");
  EXPECT_DEATH(table.adminDoor("POST /admin/upload", {}, h,
                               RouteBody::streamed(1 << 20, RouteBody::OverLimit::Refused)),
               "reads a body behind a door without a judge");
  EXPECT_DEATH(table.tokenDoor("POST /hooks/thing", {}, h, RouteBody::upTo(16)),
               "reads a body behind a door without a judge");
  // One that reads none is answered by its handler, which judges it there.
  table.adminOpen("POST /admin/nothing", h);
}

TEST_F(WholeRouteTable, EveryDeviceRouteIsRegistered) {
  // Each answers 401 (session layer) rather than the routers' 404 or 405.
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/v1/auth/logout"},
      {"GET", "/v1/auth/session"},
      {"GET", "/v1/auth/devices"},
      {"PUT", "/v1/auth/devices/d1"},
      {"DELETE", "/v1/auth/devices/d1"},
      {"GET", "/v1/home"},
      {"GET", "/v1/screensaver"},
      {"GET", "/v1/search"},
      {"GET", "/v1/genres/Drama/items"},
      {"GET", "/v1/library/items"},
      {"GET", "/v1/search/history"},
      {"POST", "/v1/search/history"},
      {"GET", "/v1/requests/lookup"},
      {"GET", "/v1/requests"},
      {"POST", "/v1/requests"},
      {"DELETE", "/v1/requests/movie/12"},
      {"GET", "/v1/recommendations"},
      {"PUT", "/v1/recommendations/i1/action"},
      {"DELETE", "/v1/recommendations/i1/action"},
      {"PUT", "/v1/recommendations/preferences"},
      {"GET", "/v1/recommendations/preferences"},
      {"GET", "/v1/for-you"},
      {"GET", "/v1/preroll"},
      {"GET", "/v1/calendar"},
      {"GET", "/v1/my-shows"},
      {"POST", "/v1/my-shows"},
      {"DELETE", "/v1/my-shows/s1"},
      {"GET", "/v1/notifications"},
      {"PUT", "/v1/notifications"},
      {"POST", "/v1/notifications/n1/read"},
      {"GET", "/v1/features"},
      {"GET", "/v1/theme"},
      {"GET", "/v1/preferences"},
      {"PUT", "/v1/preferences"},
      {"GET", "/v1/items/i1"},
      {"GET", "/v1/people/p1"},
      {"GET", "/v1/people/p1/filmography"},
      {"GET", "/v1/items/i1/ratings"},
      {"GET", "/v1/items/i1/season-finale"},
      {"GET", "/v1/items/i1/episodes"},
      {"GET", "/v1/items/i1/related"},
      {"POST", "/v1/items/i1/favorite"},
      {"POST", "/v1/items/i1/played"},
      {"POST", "/v1/items/i1/hide-from-resume"},
      {"GET", "/v1/items/i1/playback"},
      {"GET", "/v1/items/i1/next"},
      {"GET", "/v1/items/i1/subtitles/search"},
      {"POST", "/v1/items/i1/subtitles/download"},
      {"POST", "/v1/items/i1/subtitles/fix"},
      {"GET", "/v1/subtitles/a.vtt"},
      {"GET", "/v1/items/i1/trailer"},
      {"GET", "/v1/items/i1/trailers"},
      {"POST", "/v1/items/i1/trailers/resolve"},
      {"POST", "/v1/items/i1/trailers/report"},
      {"GET", "/v1/items/i1/intro"},
      {"GET", "/v1/items/i1/trickplay"},
      {"GET", "/v1/items/i1/trickplay/3"},
      {"POST", "/v1/playback/start"},
      {"POST", "/v1/analytics/rows"},
      {"POST", "/v1/analytics/events"},
      {"GET", "/v1/images/i1/Primary"},
      {"GET", "/v1/status"},
  };
  EXPECT_EQ(std::size(routes), 62u);  // 61 authed device routes and the service status
  for (const auto& [method, target] : routes) {
    EXPECT_EQ(get(method, target).status, 401) << method << " " << target;
  }
}

}  // namespace
}  // namespace halvo::api
