// The accounts page against the real PostgreSQL and Redis and the stand-in Emby, through the
// whole route table.
#include "api/accounts/accounts_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/admin_test_support.h"
#include "cache/cache.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Accounts : public testing::AdminEmbyApiTest {
 protected:
  void SetUp() override {
    AdminEmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE library_items, recommendation_onboarding CASCADE");
  }

  // A stored session for `token`: user `user` on television `device` (named `name`, or after
  // its id: a sign-in supersedes the user's other televisions of the same name).
  store::Session onTV(std::string_view token, std::string_view user, std::string_view device,
                      std::string_view name = "") {
    store::Session s = sessionFor(token);
    s.EmbyUserID = std::string(user);
    s.Username = std::string(user) + "-name";
    s.DeviceID = std::string(device);
    s.DeviceName = std::string(name.empty() ? device : name);
    signIn(s);
    EXPECT_TRUE(store->RecordDeviceVersion(ctx, device, "1.2.0").has_value());
    // The television has been served once, so its session has a Redis copy.
    EXPECT_TRUE(redisClient().set(ctx, sessionKey(token), "copy").has_value());
    return s;
  }
  bool inRedis(std::string_view key) {
    auto n = redisClient().command(ctx, {"EXISTS", key});
    EXPECT_TRUE(n.has_value());
    return n && n->integer == 1;
  }
  std::int64_t count(std::string_view sql, const platform::pg::Params& params = {}) {
    return scalar<std::int64_t>(sql, params);
  }
  void answers(std::string_view user, std::string_view doc) {
    ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, user, doc).has_value());
  }
  void title(std::string_view id, std::string_view name) {
    store::LibraryItem li;
    li.ID = std::string(id);
    li.Type = "Movie";
    li.Name = std::string(name);
    li.Payload = R"({"Id":")" + li.ID + R"(","Name":")" + li.Name + R"(","Type":"Movie"})";
    ASSERT_TRUE(
        store->UpsertLibraryItems(ctx, std::vector<store::LibraryItem>{li}, platform::Time::now())
            .has_value());
  }
  std::size_t embyRetirements() { return fakeEmby.requests("DELETE", "/Devices").size(); }
  // The television as Emby registered it at its sign-in there.
  void atEmby(std::string_view device) {
    fakeEmby.addDevice({.id = "emby-" + std::string(device),
                        .reportedDeviceId = std::string(device),
                        .name = std::string(device)});
  }
  // The member of the account `user` in the accounts answer, as JSON text.
  std::string accountMember(std::string_view user, std::string_view key) {
    auto rec = admin("GET", "/admin/api/accounts");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    if (!doc) return "";
    for (const auto& a : doc->root().find("accounts")->elements()) {
      if (a.find("id")->asString() == user) return std::string(a.find(key)->raw());
    }
    return "<no account>";
  }
};

TEST_F(Accounts, TheListCarriesDevicesAndQuestionnaireAnswersWithTitles) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-b", "u-b", "tv-2", "Den");
  title("m-b", "b");
  title("m-a", "A");
  title("m-3", "Third");
  // Two fives for titles b and A, a three, and a title the library does not hold.
  answers("u-a", R"({"completed":true,"ratings":{"m-b":5,"m-3":3,"m-a":5,"gone":4},)"
                 R"("genres":["Drama"],"actors":["Kim"]})");

  auto rec = admin("GET", "/admin/api/accounts");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("schemaVersion":1)"));
  EXPECT_EQ(accountMember("u-a", "recommendations"),
            R"({"completed":true,"prompted":false,"updated":true,"ratings":[)"
            R"({"itemId":"m-a","title":"A","rating":5},{"itemId":"m-b","title":"b","rating":5},)"
            R"({"itemId":"gone","title":"gone","rating":4},)"
            R"({"itemId":"m-3","title":"Third","rating":3}],)"
            R"("genres":["Drama"],"studios":[],"actors":["Kim"],"actresses":[],"directors":[],)"
            R"("contentTypes":[]})");
  EXPECT_EQ(accountMember("u-b", "recommendations"),
            R"({"completed":false,"prompted":false,"updated":false,"ratings":[],"genres":[],)"
            R"("studios":[],"actors":[],"actresses":[],"directors":[],"contentTypes":[]})");
  const std::string devices = accountMember("u-b", "devices");
  EXPECT_THAT(devices, HasSubstr(R"("id":"tv-2","name":"Den","version":"1.2.0")"));
  EXPECT_THAT(devices, HasSubstr(R"("versions":[{"version":"1.2.0")"));
  EXPECT_EQ(accountMember("u-a", "username"), R"("u-a-name")");
}

TEST_F(Accounts, PromptingForTheQuestionnaire) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-b", "u-b", "tv-2");
  answers("u-b", R"({"completed":true,"ratings":{"m-1":4}})");
  struct Case {
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"/admin/api/accounts/%20/recommendations/prompt", 400, "user is required"},
      {"/admin/api/accounts/u-b/recommendations/prompt", 409,
       "recommendation setup is already complete"},
      {"/admin/api/accounts/nobody/recommendations/prompt", 404, "Halvo account not found"},
      {"/admin/api/accounts/u-%00/recommendations/prompt", 400, "user is required"},
      {"/admin/api/accounts/%20u-a%20/recommendations/prompt", 204, ""},
  };
  for (const Case& c : cases) {
    auto rec = admin("PUT", c.target);
    EXPECT_EQ(rec.code(), c.code) << c.target << " " << rec.body();
    if (!c.body.empty()) {
      EXPECT_THAT(rec.body(), HasSubstr(c.body)) << c.target;
    }
  }
  EXPECT_THAT(accountMember("u-a", "recommendations"),
              HasSubstr(R"("completed":false,"prompted":true,"updated":true)"));
  // The completed answers are untouched.
  EXPECT_THAT(*store->RecommendationOnboarding(ctx, "u-b"), Not(HasSubstr("prompted")));
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("level=ERROR"))));
}

TEST_F(Accounts, ClearingTheAnswersDropsTheCachedShelves) {
  onTV("tok-a", "u-a", "tv-1");
  answers("u-a", R"({"completed":true})");
  ASSERT_TRUE(redisClient().set(ctx, cache::RecommendationsKey("u-a"), "[]").has_value());
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/recommendations").code(), 204);
  EXPECT_EQ(*store->RecommendationOnboarding(ctx, "u-a"), "{}");
  EXPECT_FALSE(inRedis(cache::RecommendationsKey("u-a")));
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/%20/recommendations").code(), 400);
}

TEST_F(Accounts, RenamingATelevision) {
  onTV("tok-a", "u-a", "tv-1");
  std::string accented80, accented81;
  for (int i = 0; i < 80; ++i) accented80 += "é";
  accented81 = accented80 + "é";
  struct Case {
    std::string target, body;
    int code;
    std::string error;
  } cases[] = {
      {"/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":"  )" + accented80 + R"( "})", 204,
       ""},
      {"/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":")" + accented81 + R"("})", 400,
       "device name must be between 1 and 80 characters"},
      {"/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":"   "})", 400,
       "device name must be between 1 and 80 characters"},
      {"/admin/api/accounts/u-a/devices/tv-1", "not json", 400,
       "user, device and name are required"},
      {"/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":7})", 400,
       "user, device and name are required"},
      {"/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":"a\u0000b"})", 400,
       "user, device and name are required"},
      {"/admin/api/accounts/u-a/devices/tv-1",
       R"({"deviceName":")" + std::string(3000, 'x') + R"("})", 400,
       "user, device and name are required"},
      {"/admin/api/accounts/u-a/devices/%20", R"({"deviceName":"x"})", 400,
       "user, device and name are required"},
      {"/admin/api/accounts/u-a/devices/tv-9", R"({"deviceName":"x"})", 404,
       "Halvo device not found"},
      {"/admin/api/accounts/u-b/devices/tv-1", R"({"deviceName":"x"})", 404,
       "Halvo device not found"},
  };
  for (const Case& c : cases) {
    auto rec = admin("PUT", c.target, c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body.substr(0, 40) << " " << rec.body();
    if (!c.error.empty()) {
      EXPECT_THAT(rec.body(), HasSubstr(c.error)) << c.body.substr(0, 40);
    }
  }
  EXPECT_EQ(scalar<std::string>("SELECT device_name FROM sessions WHERE device_id = 'tv-1'"),
            accented80);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("level=ERROR"))));
}

TEST_F(Accounts, SigningOutOneTelevisionEndsItEverywhere) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-a2", "u-a", "tv-2");
  atEmby("tv-1");
  atEmby("tv-9");
  fakeEmby.clearRequests();

  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-9").code(), 404);
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/%20").code(), 400);
  EXPECT_EQ(embyRetirements(), 0u);

  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/%20tv-1%20").code(), 204);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE device_id = 'tv-1'"), 0);
  EXPECT_FALSE(inRedis(sessionKey("tok-a")));
  EXPECT_EQ(embyRetirements(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-1'"), 0);
  // The television's next request is refused; the other one is still signed in.
  EXPECT_EQ(testing::serve(routes(), "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-a"}})
                .code(),
            401);
  EXPECT_TRUE(inRedis(sessionKey("tok-a2")));
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-1").code(), 404);
}

TEST_F(Accounts, ASharedTelevisionIsNotRetiredWhileAnotherMemberUsesIt) {
  onTV("tok-a", "u-a", "tv-shared");
  onTV("tok-b", "u-b", "tv-shared");
  atEmby("tv-shared");
  fakeEmby.clearRequests();
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-shared").code(), 204);
  EXPECT_EQ(embyRetirements(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-shared'"), 1);
  EXPECT_TRUE(inRedis(sessionKey("tok-b")));
}

TEST_F(Accounts, SigningOutEveryTelevisionOfAnAccount) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-a2", "u-a", "tv-2");
  onTV("tok-b", "u-b", "tv-3");
  atEmby("tv-1");
  answers("u-a", R"({"completed":true})");
  const std::string page = cache::UserKey("u-a", "home");
  ASSERT_TRUE(redisClient().set(ctx, page, "{}").has_value());
  fakeEmby.clearRequests();

  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/sessions").code(), 204);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE emby_user_id = 'u-a'"), 0);
  EXPECT_FALSE(inRedis(sessionKey("tok-a")));
  EXPECT_FALSE(inRedis(sessionKey("tok-a2")));
  EXPECT_FALSE(inRedis(page));
  // Nothing else goes: Emby's devices, version histories, answers and the other account.
  EXPECT_EQ(embyRetirements(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id IN ('tv-1', 'tv-2')"), 2);
  EXPECT_THAT(*store->RecommendationOnboarding(ctx, "u-a"), HasSubstr("completed"));
  EXPECT_TRUE(inRedis(sessionKey("tok-b")));

  auto again = admin("DELETE", "/admin/api/accounts/u-a/sessions");
  EXPECT_EQ(again.code(), 404);
  EXPECT_THAT(again.body(), HasSubstr("Halvo account not found"));
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/%20/sessions").code(), 400);
}

TEST_F(Accounts, StoreFailuresAnswerFixedTexts) {
  onTV("tok-a", "u-a", "tv-1");
  exec("ALTER TABLE sessions RENAME TO sessions_away");
  struct Case {
    std::string method, target, error;
  } cases[] = {
      {"GET", "/admin/api/accounts", "could not load Halvo accounts"},
      {"PUT", "/admin/api/accounts/u-a/recommendations/prompt", "could not load Halvo account"},
      {"DELETE", "/admin/api/accounts/u-a/devices/tv-1", "could not sign out Halvo device"},
      {"DELETE", "/admin/api/accounts/u-a/sessions", "could not revoke Halvo account access"},
  };
  for (const Case& c : cases) {
    auto rec = admin(c.method, c.target);
    EXPECT_EQ(rec.code(), 500) << c.target;
    EXPECT_EQ(rec.body(), R"({"error":")" + c.error + "\"}\n") << c.target;
  }
  auto rename = admin("PUT", "/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":"x"})");
  EXPECT_EQ(rename.code(), 500);
  EXPECT_THAT(rename.body(), HasSubstr("could not rename Halvo device"));
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Halvo account list failed")));
}

}  // namespace
}  // namespace halvo::api
