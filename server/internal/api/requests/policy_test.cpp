// Who may make media requests: the console's allow-list and the refusals of every request
// endpoint and of the service status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests/requests_area.h"
#include "api/requests/test_support.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks the allow-list from both ends: what the console may save, and what viewers then get from
// the four device endpoints and the service status. The helpers reduce the stored policy, the
// endpoint answers and the status object to plain values that can be compared whole. The base
// fixture deletes any stored policy, so each test starts with nobody allowed.
class RequestPolicyTest : public testing::FeatureTest {
 protected:
  std::string storedPolicy() {
    auto p = store->RequestPolicy(ctx);
    EXPECT_TRUE(p) << p.error().message();
    std::string out;
    for (const auto& id : p->AllowedUserIDs) out += id + ";";
    return out;
  }
  // What each of the four device endpoints answers.
  std::vector<std::pair<int, std::string>> endpointAnswers() {
    std::vector<std::pair<int, std::string>> out;
    // The same title is used throughout and the body goes with each call, even where the endpoint
    // has no use for it. An access refusal should therefore look identical on all four.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/requests/lookup?q=harbour"},
             {"GET", "/v1/requests"},
             {"POST", "/v1/requests"},
             {"DELETE", "/v1/requests/movie/600001"}}) {
      auto rec = call(method, target, R"({"mediaType":"movie","foreignId":600001})");
      out.emplace_back(rec.status(), rec.body());
    }
    return out;
  }
  std::string statusRequests() {
    auto rec = call("GET", "/v1/status");
    EXPECT_EQ(rec.status(), 200);
    const auto at = rec.body().find("\"requests\":");
    if (at == std::string::npos) return "";
    // Cuts from the key to the first closing brace, which is enough because the object holds no
    // nested one. A missing key gives "" and so fails the comparison.
    return rec.body().substr(at, rec.body().find('}', at) - at + 1);
  }
};

TEST_F(RequestPolicyTest, WithoutAPolicyNobodyMayRequest) {
  const std::pair<int, std::string> refused{
      403, "{\"error\":\"media requests are not enabled for this user\"}\n"};
  EXPECT_EQ(endpointAnswers(), std::vector(4, refused));
  EXPECT_EQ(statusRequests(), R"("requests":{"allowed":false})");
  // The refused lookup must stop before it reaches the service.
  EXPECT_TRUE(fakeRadarr.requests().empty());

  // A listed viewer is refused the same while neither service is configured.
  allow({"u-1"});
  // Shows that the listing works while the services are there, so the refusals after the rebuild
  // come from their absence and not from the list.
  EXPECT_EQ(statusRequests(), R"("requests":{"allowed":true})");
  withSonarr = withRadarr = false;
  rebuild();
  EXPECT_EQ(endpointAnswers(), std::vector(4, refused));
  EXPECT_EQ(statusRequests(), R"("requests":{"allowed":false})");
}

TEST_F(RequestPolicyTest, AnUnreadablePolicyIsAFailureNotARefusal) {
  // Valid JSON, but a string in place of the policy object, so the row is found and fails only
  // when decoded.
  exec("INSERT INTO app_settings (key, value) VALUES ('request_policy', '\"garbage\"')");
  const std::pair<int, std::string> failed{500, "{\"error\":\"could not read request access\"}\n"};
  EXPECT_EQ(endpointAnswers(), std::vector(4, failed));
  // The status has no error form for this and reports false, while the endpoints above answer 500.
  EXPECT_EQ(statusRequests(), R"("requests":{"allowed":false})");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("ERROR request policy read failed"),
                                          HasSubstr("store: decode request policy"))));
}

TEST_F(RequestPolicyTest, TheConsoleSavesKnownUsersOnly) {
  // Makes "u-2" a known user; the save below would otherwise be refused with 400.
  signInSecondViewer();
  // Covers a repeat hidden by spaces, an empty id and an unrelated field, none of which may cause
  // a refusal or a stored entry.
  auto saved = admin("POST", "/admin/api/request-policy",
                     R"({"allowedUserIds":["u-1"," u-1 ","","u-2"],"other":1})");
  ASSERT_EQ(saved.status(), 200) << saved.body();
  EXPECT_THAT(saved.body(), StartsWith(R"({"allowedUserIds":["u-1","u-2"],"updatedAt":")"));
  EXPECT_EQ(storedPolicy(), "u-1;u-2;");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  media request access changed"),
                                          HasSubstr("users=2"))));

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"an unknown user", R"({"allowedUserIds":["u-1","zz"]})", 400, "unknown Emby user"},
      {"not JSON", "{", 400, "malformed request body"},
      {"a wrong type", R"({"allowedUserIds":"u-1"})", 400, "malformed request body"},
      {"over 16 KiB", R"({"allowedUserIds":[")" + std::string(16400, 'a') + R"("]})", 400,
       "malformed request body"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto rec = admin("POST", "/admin/api/request-policy", c.body);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n");
    // The first case lists a valid id before the unknown one, so a partial save would show here as
    // "u-1;".
    EXPECT_EQ(storedPolicy(), "u-1;u-2;");
  }

  // An empty list is saved and allows nobody.
  auto cleared = admin("POST", "/admin/api/request-policy", "{}");
  ASSERT_EQ(cleared.status(), 200);
  EXPECT_THAT(cleared.body(), StartsWith(R"({"allowedUserIds":[],)"));
  EXPECT_EQ(storedPolicy(), "");
  EXPECT_EQ(statusRequests(), R"("requests":{"allowed":false})");
  // Refused input is the caller's mistake and must not leave ERROR lines.
  EXPECT_THAT(errorLines(), IsEmpty());
}

}  // namespace
}  // namespace halvo::api
