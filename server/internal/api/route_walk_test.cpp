// A walk of the whole route table: every route, called with the admin token (routes under
// /admin/) or a signed-in television's token (every other route), answers something other than
// 501 "not implemented", so no feature of the table is left without its handler but the ones
// still listed as not built (api/not_built.cpp). Path values are filled with "x" and bodies are
// empty: the walk checks that a handler answers, not what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "api/admin_test_support.h"
#include "api/route_table.h"

namespace halvo::api {
namespace {

class RouteWalk : public testing::AdminEmbyApiTest {};

TEST_F(RouteWalk, NoRouteAnswersNotImplemented) {
  const std::regex wildcard(R"(\{[^}]*\})");
  const auto patterns = routePatterns();
  RouteTable notBuilt(*gateway);
  notBuiltRoutes(notBuilt);
  (void)notBuilt.handler();
  const std::vector<std::string> notBuiltPatterns = notBuilt.patterns();
  const std::set<std::string> todo(notBuiltPatterns.begin(), notBuiltPatterns.end());
  ASSERT_GT(patterns.size(), 100u);
  int walked = 0;
  for (const std::string& pattern : patterns) {
    const auto space = pattern.find(' ');
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    const std::string path = std::regex_replace(
        space == std::string::npos ? pattern : pattern.substr(space + 1), wildcard, "x");
    // The live stream answers for as long as the console stays; its own tests cover it.
    if (path == "/admin/api/notifications/stream" || todo.contains(pattern)) continue;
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

}  // namespace
}  // namespace halvo::api
