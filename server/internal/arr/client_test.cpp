// What the shared machinery does that the client packages cannot show cheaply: the body cap.
// Everything else is tested through the Sonarr and Radarr clients.
#include "arr/client.h"

#include <gtest/gtest.h>

#include "testing/fake_sonarr.h"

namespace halvo::arr {
namespace {

Error plainAPIError(int status, std::string body) {
  return Error::make<APIError>("svc", status, std::move(body));
}

TEST(Service, AnAnswerBeyondTheCapIsRefusedNotCut) {
  EXPECT_EQ(kMaxAnswerBytes, std::size_t{64} << 20);
  halvo::testing::FakeSonarr stand;
  Service svc({.name = "svc",
               .baseURL = stand.url(),
               .apiKey = stand.apiKey(),
               .apiError = &plainAPIError,
               .maxAnswerBytes = 1024});
  const std::string fits = "[" + std::string(1022, ' ') + "]";
  stand.addFault({.path = "/list", .status = 200, .body = fits});
  std::vector<int> list;
  EXPECT_TRUE(svc.get(Context::background(), "/list", {}, list));

  stand.addFault({.path = "/list", .status = 200, .body = fits + " "});
  auto refused = svc.get(Context::background(), "/list", {}, list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "svc: decode response: http: response body larger than 1024 bytes");
  EXPECT_TRUE(refused.error().is(platform::http::ErrResponseTooLarge));
}

}  // namespace
}  // namespace halvo::arr
