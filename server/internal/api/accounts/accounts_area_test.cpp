// The accounts page against the real PostgreSQL and Redis and the stand-in Emby, through the
// whole route table.
#include "api/accounts/accounts_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/admin_test_support.h"
#include "cache/cache.h"
#include "platform/json/json.h"
#include "prefs/prefs.h"
#include "store/store.h"
#include "themes/themes.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the admin routes and then looks past the HTTP answer: at the rows through SQL, at the
// cache through Redis keys, and at the requests the fake Emby has recorded. `onTV` is the usual
// starting point. It leaves a session row, a device version and a cached session copy, so a test
// can tell which of the three a call removed. `tv` makes the television's own calls, which show
// what a console change means on the other side.
class Accounts : public testing::AdminEmbyApiTest {
 protected:
  void SetUp() override {
    AdminEmbyApiTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skipped or failed base has to be
    // noticed here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Tests below expect exact revisions (the first push is revision 1) and count whole tables, so
    // rows left by an earlier test would break them. CASCADE also empties tables that refer to
    // these by foreign key.
    exec(
        "TRUNCATE library_items, recommendation_onboarding, user_preferences, "
        "user_preference_revisions, user_preference_acks, user_themes CASCADE");
  }

  // A stored session for `token`: user `user` on television `device` (named `name`, or after
  // its id: a sign-in supersedes the user's other televisions of the same name).
  store::Session onTV(std::string_view token, std::string_view user, std::string_view device,
                      std::string_view name = "") {
    store::Session s = sessionFor(token);
    s.EmbyUserID = std::string(user);
    s.Username = std::string(user) + "-name";
    s.DeviceID = std::string(device);
    // Falling back to the id keeps names distinct: tv-1 and tv-2 of u-a can both stay signed in,
    // which the sign-out tests need.
    s.DeviceName = std::string(name.empty() ? device : name);
    signIn(s);
    // Feeds the "version" and "versions" members of the list, and is the row the sign-out tests
    // look for in device_versions.
    EXPECT_TRUE(store->RecordDeviceVersion(ctx, device, "1.2.0").has_value());
    // The television has been served once, so its session has a Redis copy.
    EXPECT_TRUE(redisClient().set(ctx, sessionKey(token), "copy").has_value());
    return s;
  }
  // EXISTS on one key answers 1 or 0. A failed command returns false but also records a test
  // failure, so an EXPECT_FALSE on this cannot pass quietly while Redis is unreachable.
  bool inRedis(std::string_view key) {
    auto n = redisClient().command(ctx, {"EXISTS", key});
    EXPECT_TRUE(n.has_value());
    return n && n->integer == 1;
  }
  std::int64_t count(std::string_view sql, const platform::pg::Params& params = {}) {
    return scalar<std::int64_t>(sql, params);
  }
  // ASSERT_TRUE needs a function returning void. When it fails it leaves this helper, not the test
  // that called it; the test runs on and is reported as failed.
  void answers(std::string_view user, std::string_view doc) {
    ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, user, doc).has_value());
  }
  void title(std::string_view id, std::string_view name) {
    store::LibraryItem li;
    li.ID = std::string(id);
    li.Type = "Movie";
    li.Name = std::string(name);
    // The id and name go into the JSON text unescaped, so pass plain text without quotes or
    // backslashes.
    li.Payload = R"({"Id":")" + li.ID + R"(","Name":")" + li.Name + R"(","Type":"Movie"})";
    ASSERT_TRUE(
        store->UpsertLibraryItems(ctx, std::vector<store::LibraryItem>{li}, platform::Time::now())
            .has_value());
  }
  // Counts the DELETE requests recorded so far, so tests call `fakeEmby.clearRequests()` after
  // their setup and before the call they measure.
  std::size_t embyRetirements() { return fakeEmby.requests("DELETE", "/Devices").size(); }
  // The television as Emby registered it at its sign-in there.
  void atEmby(std::string_view device) {
    // Emby's own id (emby-tv-1) is kept different from the id the television reported (tv-1); the
    // reported one is what a session's DeviceID holds.
    fakeEmby.addDevice({.id = "emby-" + std::string(device),
                        .reportedDeviceId = std::string(device),
                        .name = std::string(device)});
  }
  // A television's own call with its token.
  platform::http::ResponseRecorder tv(std::string method, std::string_view token,
                                      std::string target, std::string body = "") {
    return testing::serve(routes(), std::move(method), std::move(target),
                          {{"Authorization", "Bearer " + std::string(token)}}, std::move(body));
  }
  // The answer a stored document is sent as, to the television and to the console alike.
  std::string payloadOf(std::string_view user) {
    // Reads the stored row back and writes it with the `prefs` functions, so comparing an answer
    // with this text checks both the document and the revision, time and source stored beside it.
    auto stored = store->UserPreferences(ctx, user);
    EXPECT_TRUE(stored.has_value());
    if (!stored) return "";
    std::string out;
    platform::json::Writer w(out);
    EXPECT_TRUE(prefs::writeJSON(w, prefs::responseFor(stored->Preferences, stored->Revision,
                                                       stored->UpdatedAt, stored->Source))
                    .has_value());
    // Answer bodies end in a newline, which the JSON writer does not add.
    return out + "\n";
  }
  // The member of the account `user` in the accounts answer, as JSON text.
  std::string accountMember(std::string_view user, std::string_view key) {
    // Fetches the list anew on each call, so the result reflects the state at that moment. It also
    // requires the list to answer 200, which the store failure test relies on.
    auto rec = admin("GET", "/admin/api/accounts");
    EXPECT_EQ(rec.code(), 200) << rec.body();
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    if (!doc) return "";
    for (const auto& a : doc->root().find("accounts")->elements()) {
      // The raw text is compared, so member order and spacing count in the expectations. It is
      // copied into a string because `doc` ends with this function.
      if (a.find("id")->asString() == user) return std::string(a.find(key)->raw());
    }
    // Not valid JSON, so it cannot equal a real member, and a missing account is obvious in the
    // failure message.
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
  // The ratings were stored in the order 5, 3, 5, 4 and come out as 5, 5, 4, 3. The two fives are
  // ordered by title, "A" before "b", although m-b was stored first. The item "gone" is not in the
  // library, so its id stands in as the title.
  EXPECT_EQ(accountMember("u-a", "recommendations"),
            R"({"completed":true,"prompted":false,"updated":true,"ratings":[)"
            R"({"itemId":"m-a","title":"A","rating":5},{"itemId":"m-b","title":"b","rating":5},)"
            R"({"itemId":"gone","title":"gone","rating":4},)"
            R"({"itemId":"m-3","title":"Third","rating":3}],)"
            R"("genres":["Drama"],"studios":[],"actors":["Kim"],"actresses":[],"directors":[],)"
            R"("contentTypes":[]})");
  // An account without stored answers has the same members with empty lists, so a reader needs no
  // special case. "updated" is false here and true once a row exists, as for u-a above and for a
  // merely prompted account in the next test.
  EXPECT_EQ(accountMember("u-b", "recommendations"),
            R"({"completed":false,"prompted":false,"updated":false,"ratings":[],"genres":[],)"
            R"("studios":[],"actors":[],"actresses":[],"directors":[],"contentTypes":[]})");
  const std::string devices = accountMember("u-b", "devices");
  // The name is the "Den" given at sign-in and not the id, and the version is the one `onTV`
  // recorded.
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
  // "%20" trims to nothing and "u-%00" holds a NUL, so both count as a missing user. The padded
  // "%20u-a%20" trims to u-a and is the one case that stores something; the checks after the loop
  // look at its effect.
  for (const Case& c : cases) {
    auto rec = admin("PUT", c.target);
    EXPECT_EQ(rec.code(), c.code) << c.target << " " << rec.body();
    // A 204 has no body, so there is no text to compare.
    if (!c.body.empty()) {
      EXPECT_THAT(rec.body(), HasSubstr(c.body)) << c.target;
    }
  }
  EXPECT_THAT(accountMember("u-a", "recommendations"),
              HasSubstr(R"("completed":false,"prompted":true,"updated":true)"));
  // The completed answers are untouched.
  EXPECT_THAT(*store->RecommendationOnboarding(ctx, "u-b"), Not(HasSubstr("prompted")));
  // Refusals such as 400, 404 and 409 are ordinary answers and must not show up as errors in the
  // log.
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("level=ERROR"))));
}

TEST_F(Accounts, ClearingTheAnswersDropsTheCachedShelves) {
  onTV("tok-a", "u-a", "tv-1");
  answers("u-a", R"({"completed":true})");
  // A cached entry has to exist beforehand, or its absence at the end would prove nothing. If the
  // deletion were left out, shelves based on the cleared answers could still be found in the
  // cache.
  ASSERT_TRUE(redisClient().set(ctx, cache::RecommendationsKey("u-a"), "[]").has_value());
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/recommendations").code(), 204);
  // Reading cleared answers gives an empty document, not an error.
  EXPECT_EQ(*store->RecommendationOnboarding(ctx, "u-a"), "{}");
  EXPECT_FALSE(inRedis(cache::RecommendationsKey("u-a")));
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/%20/recommendations").code(), 400);
}

TEST_F(Accounts, RenamingATelevision) {
  onTV("tok-a", "u-a", "tv-1");
  std::string accented80, accented81;
  // Each "é" takes two bytes in UTF-8, so 80 of them are 160 bytes. The first case passes and the
  // one with 81 fails only if the length is counted in code points.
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
  // The first case has spaces around 80 letters and passes, so trimming comes before the length
  // check. The 3000 letters exceed the 2048 body cap, so that request is refused as unreadable and
  // gets the "required" text, not the one about length. In the last case the television exists but
  // belongs to u-a, so under u-b it is not found.
  for (const Case& c : cases) {
    auto rec = admin("PUT", c.target, c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body.substr(0, 40) << " " << rec.body();
    if (!c.error.empty()) {
      EXPECT_THAT(rec.body(), HasSubstr(c.error)) << c.body.substr(0, 40);
    }
  }
  // Checked after all the cases, so it shows both that the name was stored without its spaces and
  // that none of the later refusals changed it.
  EXPECT_EQ(scalar<std::string>("SELECT device_name FROM sessions WHERE device_id = 'tv-1'"),
            accented80);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("level=ERROR"))));
}

TEST_F(Accounts, SigningOutOneTelevisionEndsItEverywhere) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-a2", "u-a", "tv-2");
  atEmby("tv-1");
  // Emby knows tv-9 but no session uses it, so the 404 below must come without a retirement at
  // Emby.
  atEmby("tv-9");
  fakeEmby.clearRequests();

  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-9").code(), 404);
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/%20").code(), 400);
  // The refused calls come first so that the count is still zero here, and the single retirement
  // further down belongs to the successful call.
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
  // The session row is gone, so a repeated sign-out is a 404 and not a second 204.
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-1").code(), 404);
}

TEST_F(Accounts, ASharedTelevisionIsNotRetiredWhileAnotherMemberUsesIt) {
  onTV("tok-a", "u-a", "tv-shared");
  onTV("tok-b", "u-b", "tv-shared");
  atEmby("tv-shared");
  fakeEmby.clearRequests();
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/u-a/devices/tv-shared").code(), 204);
  EXPECT_EQ(embyRetirements(), 0u);
  // `onTV` recorded 1.2.0 twice for this television, once for each member, and that is one row. It
  // has to survive because u-b still uses the device.
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-shared'"), 1);
  EXPECT_TRUE(inRedis(sessionKey("tok-b")));
}

TEST_F(Accounts, SigningOutEveryTelevisionOfAnAccount) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-a2", "u-a", "tv-2");
  onTV("tok-b", "u-b", "tv-3");
  atEmby("tv-1");
  answers("u-a", R"({"completed":true})");
  // Stands for a page cached for the user, to show that the sign-out clears more than the session
  // copies.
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
  // One row for each of the two televisions, in contrast to the single-device sign-out, which
  // drops the history.
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id IN ('tv-1', 'tv-2')"), 2);
  EXPECT_THAT(*store->RecommendationOnboarding(ctx, "u-a"), HasSubstr("completed"));
  EXPECT_TRUE(inRedis(sessionKey("tok-b")));

  // The account counts as found through its sessions: with none left the answer is 404, even
  // though the questionnaire answers are still stored.
  auto again = admin("DELETE", "/admin/api/accounts/u-a/sessions");
  EXPECT_EQ(again.code(), 404);
  EXPECT_THAT(again.body(), HasSubstr("Halvo account not found"));
  EXPECT_EQ(admin("DELETE", "/admin/api/accounts/%20/sessions").code(), 400);
}

TEST_F(Accounts, StoreFailuresAnswerFixedTexts) {
  onTV("tok-a", "u-a", "tv-1");
  // Renaming the table makes statements on it fail while the connection itself stays up, so each
  // handler meets a real query error.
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
    // Compares the whole body, so nothing of the database error may reach the client.
    EXPECT_EQ(rec.body(), R"({"error":")" + c.error + "\"}\n") << c.target;
  }
  // Kept apart from the loop because it needs a valid body: without one the handler would answer
  // 400 before reaching the store.
  auto rename = admin("PUT", "/admin/api/accounts/u-a/devices/tv-1", R"({"deviceName":"x"})");
  EXPECT_EQ(rename.code(), 500);
  EXPECT_THAT(rename.body(), HasSubstr("could not rename Halvo device"));
  // The table must come back for later tests. The checks since the first rename are EXPECTs, which
  // carry on after a failure, so this line is still reached.
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Halvo account list failed")));
}

TEST_F(Accounts, TheListCarriesSettingsThemesAndTheirCatalogues) {
  onTV("tok-a", "u-a", "tv-1");
  onTV("tok-b", "u-b", "tv-2");
  // Given as plum, graphite and expected as graphite, plum at the end of the test, so the order
  // cannot come from the input.
  ASSERT_TRUE(store->SetUserThemes(ctx, "u-b", std::vector<std::string>{"plum", "graphite"})
                  .has_value());
  EXPECT_EQ(admin("PUT", "/admin/api/accounts/u-b/preferences",
                  R"({"preferences":{"themeId":"plum"}})")
                .code(),
            200);

  auto rec = admin("GET", "/admin/api/accounts");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = platform::json::parse(rec.body());
  ASSERT_TRUE(doc.has_value());
  std::string catalogue, selectable;
  {
    // The expected texts are produced by the same writers as the answer, so adding a setting or a
    // theme does not require an edit here.
    platform::json::Writer w(catalogue);
    ASSERT_TRUE(prefs::writeCatalogue(w).has_value());
    platform::json::Writer t(selectable);
    t.beginArray();
    for (const themes::Definition& d : themes::selectableThemes()) (void)themes::writeJSON(t, d);
    t.endArray();
  }
  EXPECT_EQ(doc->root().find("catalogue")->raw(), catalogue);
  EXPECT_EQ(doc->root().find("themes")->raw(), selectable);
  // These two substrings pin the order of the top-level members: the catalogue follows a closed
  // array, then come the schema version and the themes.
  EXPECT_THAT(rec.body(), HasSubstr(R"(],"catalogue":[)"));
  EXPECT_THAT(rec.body(), HasSubstr(R"(],"schemaVersion":1,"themes":[)"));

  // Never saved: not saved, revision 0, no source or time, every default; every theme allowed.
  std::string defaults;
  platform::json::Writer d(defaults);
  ASSERT_TRUE(prefs::writeJSON(d, prefs::normalizePreferences(nullptr)).has_value());
  // The whole member is compared, so a "source" or "updatedAt" appearing for an account that never
  // saved would fail.
  EXPECT_EQ(accountMember("u-a", "settings"),
            R"({"saved":false,"revision":0,"preferences":)" + defaults + "}");
  EXPECT_EQ(accountMember("u-a", "themes"), "[]");
  // Saved by the console; the allowlist sorted.
  const std::string saved = accountMember("u-b", "settings");
  // The match stops where the time begins, since its value differs from run to run.
  EXPECT_THAT(saved, ::testing::StartsWith(
                         R"({"saved":true,"revision":1,"source":"admin","updatedAt":")"));
  EXPECT_THAT(saved, HasSubstr(R"("themeId":"plum")"));
  EXPECT_EQ(accountMember("u-b", "themes"), R"(["graphite","plum"])");
}

TEST_F(Accounts, PushedAndResetSettingsReachTheTelevision) {
  onTV("tok-a", "u-a", "tv-1");
  // Only the theme sent: it is stored, every other key takes its default, an invalid value its
  // default, an unknown key drops out.
  auto pushed = admin("PUT", "/admin/api/accounts/%20u-a%20/preferences",
                      R"({"Preferences":{"themeId":"plum","seekIntervalSeconds":25,"nope":1}})");
  ASSERT_EQ(pushed.code(), 200) << pushed.body();
  EXPECT_EQ(pushed.body(), payloadOf("u-a"));
  EXPECT_THAT(pushed.body(), ::testing::StartsWith(R"({"schemaVersion":1,"revision":1,)"));
  EXPECT_THAT(pushed.body(), HasSubstr(R"("source":"admin")"));
  const prefs::Document stored = prefs::decodePreferences(store->UserPreferences(ctx, "u-a")->Preferences);
  // Starts from the defaults and changes the theme alone, so a key stored with anything but its
  // default is caught.
  prefs::Document expected = prefs::normalizePreferences(nullptr);
  expected[std::string(prefs::kThemeId)] = std::string("plum");
  EXPECT_EQ(stored, expected);
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("settings pushed to viewer"),
                                          HasSubstr("user=u-a"), HasSubstr("revision=1"),
                                          HasSubstr("source=admin"))));

  // The television's next read is the pushed revision, and it acknowledges it.
  auto read = tv("GET", "tok-a", "/v1/preferences");
  ASSERT_EQ(read.code(), 200);
  EXPECT_EQ(read.body(), pushed.body());
  // The acknowledgement is a side effect of the GET above; the television sends no separate call
  // for it.
  EXPECT_EQ(count("SELECT count(*) FROM user_preference_acks WHERE device_id = 'tv-1' AND "
                  "revision = 1"),
            1);
  // A television saving from the revision before the push is told of the pushed document.
  auto stale = tv("PUT", "tok-a", "/v1/preferences", R"({"revision":0,"preferences":{}})");
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(stale.body(), pushed.body());
  // The console writes whatever the television last saw.
  ASSERT_EQ(tv("PUT", "tok-a", "/v1/preferences",
               R"({"revision":1,"preferences":{"themeId":"ember"}})")
                .code(),
            200);
  // A body of null is accepted as a document with no keys sent, unlike the array or the string in
  // the next test.
  auto again = admin("PUT", "/admin/api/accounts/u-a/preferences", "null");
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_THAT(again.body(), HasSubstr(R"("revision":3,)"));

  auto reset = admin("DELETE", "/admin/api/accounts/u-a/preferences");
  ASSERT_EQ(reset.code(), 200) << reset.body();
  EXPECT_EQ(reset.body(), payloadOf("u-a"));
  EXPECT_THAT(reset.body(), HasSubstr(R"("revision":4,)"));
  EXPECT_EQ(prefs::decodePreferences(store->UserPreferences(ctx, "u-a")->Preferences),
            prefs::normalizePreferences(nullptr));
  // A reset is a new revision, not a deletion.
  EXPECT_EQ(count("SELECT count(*) FROM user_preference_revisions WHERE emby_user_id = 'u-a'"),
            4);
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("settings reset to defaults"),
                                          HasSubstr("revision=4"), HasSubstr("source=admin"))));
  EXPECT_EQ(tv("GET", "tok-a", "/v1/preferences").body(), reset.body());
}

TEST_F(Accounts, BadSettingsBodiesStoreNothing) {
  onTV("tok-a", "u-a", "tv-1");
  struct Case {
    std::string method, target, body, error;
  } cases[] = {
      {"PUT", "/admin/api/accounts/u-a/preferences", "not json", "malformed request body"},
      {"PUT", "/admin/api/accounts/u-a/preferences", R"(["themeId"])", "malformed request body"},
      {"PUT", "/admin/api/accounts/u-a/preferences", R"({"preferences":"plum"})",
       "malformed request body"},
      {"PUT", "/admin/api/accounts/u-a/preferences",
       R"({"preferences":{"seekIntervalSeconds":1e400}})", "malformed request body"},
      {"PUT", "/admin/api/accounts/u-a/preferences",
       R"({"preferences":{"themeId":")" + std::string(70000, 'x') + R"("}})",
       "malformed request body"},
      {"PUT", "/admin/api/accounts/%20/preferences", R"({"preferences":{}})", "user is required"},
      {"DELETE", "/admin/api/accounts/%20/preferences", "", "user is required"},
  };
  // The bodies fail at different stages: not JSON, JSON of the wrong shape at the top or under
  // "preferences", 1e400 which is beyond the range of a double, and 70000 letters against a cap of
  // 65536. They share one text, so the client cannot tell them apart.
  for (const Case& c : cases) {
    auto rec = admin(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), 400) << c.body.substr(0, 40);
    EXPECT_EQ(rec.body(), R"({"error":")" + c.error + "\"}\n") << c.body.substr(0, 40);
  }
  // Counts the whole table, so a revision stored under a wrong or empty user would be noticed too.
  EXPECT_EQ(count("SELECT count(*) FROM user_preference_revisions"), 0);
  EXPECT_THAT(log.lines(), Not(Contains(::testing::StartsWith("ERROR"))));
}

TEST_F(Accounts, SettingsStoreFailures) {
  onTV("tok-a", "u-a", "tv-1");
  // Both tables are away only while the four results are collected. The comparisons wait until the
  // names are restored, so a failed check cannot leave the database changed for later tests.
  exec("ALTER TABLE user_preferences RENAME TO user_preferences_away");
  exec("ALTER TABLE user_themes RENAME TO user_themes_away");
  auto push = admin("PUT", "/admin/api/accounts/u-a/preferences", R"({"preferences":{}})");
  auto reset = admin("DELETE", "/admin/api/accounts/u-a/preferences");
  // The list only loses its decorations: every default, every theme allowed.
  const std::string settings = accountMember("u-a", "settings");
  const std::string themes = accountMember("u-a", "themes");
  exec("ALTER TABLE user_preferences_away RENAME TO user_preferences");
  exec("ALTER TABLE user_themes_away RENAME TO user_themes");

  EXPECT_EQ(push.code(), 500);
  EXPECT_EQ(push.body(), "{\"error\":\"could not push those settings\"}\n");
  EXPECT_EQ(reset.code(), 500);
  EXPECT_EQ(reset.body(), "{\"error\":\"could not reset those settings\"}\n");
  EXPECT_THAT(settings, ::testing::StartsWith(R"({"saved":false,"revision":0,"preferences":{)"));
  EXPECT_EQ(themes, "[]");
  // Each failed read or write leaves its own log line. For the two list reads that line is the
  // sole sign of trouble, because the list still answers 200.
  for (const char* line : {"admin preferences push failed", "admin preferences reset failed",
                           "account settings read failed", "theme allowlist read failed"}) {
    EXPECT_THAT(log.lines(), Contains(HasSubstr(line))) << line;
  }
}

}  // namespace
}  // namespace halvo::api
