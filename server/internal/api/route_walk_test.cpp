// A walk of the whole route table: every route, called with the admin token (routes under
// /admin/) or a signed-in television's token (every other route), answers something other than
// 501, so no route of the table is left without its handler. Path values are filled with "x"
// and bodies are empty: the walk checks that a handler answers, not what. A second walk fills
// path values and the id and filter texts of the query with texts no stored row can hold: each
// is bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api/admin_test_support.h"

namespace halvo::api {
namespace {

class RouteWalk : public testing::AdminEmbyApiTest {};

TEST_F(RouteWalk, NoRouteAnswersNotImplemented) {
  const std::regex wildcard(R"(\{[^}]*\})");
  const auto patterns = routePatterns();
  ASSERT_GT(patterns.size(), 100u);
  int walked = 0;
  for (const std::string& pattern : patterns) {
    const auto space = pattern.find(' ');
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    const std::string path = std::regex_replace(
        space == std::string::npos ? pattern : pattern.substr(space + 1), wildcard, "x");
    // The live stream answers for as long as the console stays; its own tests cover it.
    if (path == "/admin/api/notifications/stream") continue;
    // A fresh session each time: the walk signs the television out on its way.
    const std::string token = "tok-" + std::to_string(walked);
    signInAs(token, "alice");
    const bool admin = path.starts_with("/admin/");
    const std::string bearer = "Bearer " + (admin ? std::string(kAdminToken) : token);
    auto rec = testing::serve(
        routes(), method, path,
        {{"Authorization", bearer}, {"X-Halvo-Version", "1.2.0"}, {"X-Halvo-Protocol", "1"}});
    EXPECT_NE(rec.code(), 501) << pattern << ": " << rec.body();
    ++walked;
  }
  EXPECT_GT(walked, 100);
}

// A NUL or bytes that are not UTF-8 in a path value, or in a query text a route reads as an id or
// a filter, could never name a stored row: the database would refuse the text with an error. Every
// route answers them as the caller's mistake (its own 400, or a 404 where the value names
// something Emby is asked for), never with a 5xx and an ERROR line.
TEST_F(RouteWalk, TextsNoRowCanHoldAreBadInput) {
  const std::regex wildcard(R"(\{[^}$]*\})");
  // Every text query parameter a route reads as an id or a filter.
  const std::string_view params[] = {"userId", "user",   "device",   "ip",      "q",
                                     "outcome", "method", "task",     "type",    "severity",
                                     "context", "seriesId", "title",  "language", "month"};
  int walked = 0;
  for (const std::string_view bad : {"%00", "s1%00", "%FF", "x%C3"}) {
    std::string badQuery;
    for (const std::string_view p : params) {
      badQuery += (badQuery.empty() ? "?" : "&") + std::string(p) + "=" + std::string(bad);
    }
    for (const std::string& pattern : routePatterns()) {
      const auto space = pattern.find(' ');
      const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
      std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
      if (const auto exact = path.find("{$}"); exact != std::string::npos) path.erase(exact);
      if (path == "/admin/api/notifications/stream") continue;
      const bool admin = path.starts_with("/admin/");
      const auto call = [&](const std::string& target) {
        const std::string token = "tok-bad-" + std::to_string(walked++);
        signInAs(token, "alice");
        const std::string bearer = "Bearer " + (admin ? std::string(kAdminToken) : token);
        return testing::serve(
            routes(), method, target,
            {{"Authorization", bearer}, {"X-Halvo-Version", "1.2.0"}, {"X-Halvo-Protocol", "1"}},
            method == "GET" || method == "DELETE" ? "" : "{}");
      };
      // A route that fails here with plain values (a service this test does not configure) says
      // nothing about bad ones.
      if (call(std::regex_replace(path, wildcard, "x")).code() >= 500) continue;
      // The bad text in every path value (query clean), then in every query text (path values
      // plain).
      std::vector<std::string> targets;
      if (std::regex_search(path, wildcard)) {
        targets.push_back(std::regex_replace(path, wildcard, std::string(bad)));
      }
      targets.push_back(std::regex_replace(path, wildcard, "x") + badQuery);
      for (const std::string& target : targets) {
        const std::size_t logged = log.text().size();
        auto rec = call(target);
        EXPECT_LT(rec.code(), 500) << method << " " << target << ": " << rec.body();
        const std::string lines = log.text().substr(logged);
        EXPECT_EQ(lines.find(" ERROR "), std::string::npos) << method << " " << target << ": " << lines;
      }
    }
  }
  EXPECT_GT(walked, 400);
}

// What the walk above requires, with the answers themselves: a required id answers the route's
// text for a missing one, an optional filter its own 400, a search text finds nothing.
TEST_F(RouteWalk, TextsNoRowCanHoldAnswerTheRoutesOwn400) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/admin/api/accounts/u%00/preferences/history", 400, R"({"error":"user is required"})"},
      {"POST", "/admin/api/accounts/%FF/preferences/revisions/1/restore", 400,
       R"({"error":"user and revision are required"})"},
      {"PUT", "/admin/api/accounts/%FF/themes", 400, R"({"error":"user is required"})"},
      {"DELETE", "/admin/api/accounts/u%00/sessions", 400, R"({"error":"user is required"})"},
      {"GET", "/admin/api/logins/devices/d%FF", 400, R"({"error":"device id is required"})"},
      {"GET", "/admin/api/logins/devices?user=%00", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/logins?device=%C3", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/logins/devices/d1?q=x%00", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/analytics?userId=u%00", 400, R"({"error":"invalid userId"})"},
      {"GET", "/admin/api/journeys?userId=%FF", 400, R"({"error":"invalid userId"})"},
      {"GET", "/admin/api/recommendations?userId=%00", 400, R"({"error":"userId is required"})"},
      {"GET", "/admin/api/notifications?type=auth.login,%FF", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/hero/search?q=x%00", 200, R"({"items":[]})"},
      {"DELETE", "/v1/my-shows/s1%00", 400, R"({"error":"show id is required"})"},
  };
  signInAs("tok-1", "alice");
  for (const Case& c : cases) {
    const bool admin = std::string_view(c.target).starts_with("/admin/");
    const std::string bearer = "Bearer " + std::string(admin ? kAdminToken : "tok-1");
    auto rec = testing::serve(routes(), c.method, c.target, {{"Authorization", bearer}});
    EXPECT_EQ(rec.code(), c.status) << c.target;
    EXPECT_EQ(rec.body(), std::string(c.body) + "\n") << c.target;
  }
}

}  // namespace
}  // namespace halvo::api
