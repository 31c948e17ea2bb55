// The console's settings history and restore, against the real PostgreSQL and Redis.
#include "api/prefs/prefs_area.h"
#include "api/prefs/test_support.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the console's routes over the fixture's viewer u-1, who has two televisions, dev-1
// (Lounge) and dev-2 (Bedroom). Settings arrive through put() or push(), and the answers are
// compared as raw JSON text, so quotes, nulls and absent members all count.
class History : public testing::PrefsTest {
 protected:
  static constexpr std::string_view kHistory = "/admin/api/accounts/u-1/preferences/history";

  // The revision and user go into the path unchanged, so tests can pass percent-encoded or
  // malformed values.
  static std::string restorePath(std::string_view revision, std::string_view user = "u-1") {
    return "/admin/api/accounts/" + std::string(user) + "/preferences/revisions/" +
           std::string(revision) + "/restore";
  }
  // The console's own write (its push belongs to the accounts page).
  void push(std::string_view document) {
    // The -1 lets the write through whatever revision is current, and no device is named, so the
    // author comes from the source alone.
    store::PreferenceWrite w{
        .Preferences = std::string(document), .ExpectedRevision = -1, .Source = "admin"};
    // A fatal assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(store->SetUserPreferences(ctx, "u-1", w).has_value());
  }
  platform::json::Document history() {
    auto rec = admin("GET", kHistory);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return body(rec);
  }
  static std::vector<platform::json::Value> list(const platform::json::Document& doc,
                                                 std::string_view key) {
    std::vector<platform::json::Value> out;
    // The key must be present and hold an array; the lookup is not checked.
    for (auto v : doc.root().find(key)->elements()) out.push_back(v);
    return out;
  }
  // Returns the member's JSON text, so a string keeps its quotes. An absent member gives a marker
  // that cannot be mistaken for null or an empty string.
  static std::string raw(const platform::json::Value& v, std::string_view key) {
    auto m = v.find(key);
    return m ? std::string(m->raw()) : std::string("<absent>");
  }
};

TEST_F(History, AViewerWithNothingStoredHasNoRevisionsAndTelevisionsThatNeverFetched) {
  auto doc = history();
  EXPECT_EQ(member(doc, "saved"), "false");
  EXPECT_EQ(member(doc, "currentRevision"), "0");
  EXPECT_EQ(member(doc, "currentSource"), R"("default")");
  EXPECT_EQ(member(doc, "updatedAt"), "null");
  EXPECT_EQ(member(doc, "revisions"), "[]");
  EXPECT_EQ(member(doc, "userId"), R"("u-1")");
  EXPECT_EQ(member(doc, "username"), R"("alice")");
  EXPECT_EQ(member(doc, "schemaVersion"), "1");
  const auto devices = list(doc, "devices");
  ASSERT_EQ(devices.size(), 2U);
  for (const auto& d : devices) {
    // Never fetched and 0 behind go together here: the current revision is 0, so the lag is 0 - 0,
    // and only "never" shows that nothing was picked up.
    EXPECT_EQ(raw(d, "never"), "true");
    EXPECT_EQ(raw(d, "behind"), "0");
    EXPECT_EQ(raw(d, "ackedAt"), "<absent>");
  }
  // Members in name order.
  EXPECT_THAT(admin("GET", kHistory).body(), StartsWith(R"({"catalogue":[{"key":"homeSections")"));
}

// Builds three revisions by three routes (a television's save, a console write, a restore), so
// that one answer shows each kind of author, the change lists between neighbours and the
// televisions at different lags.
TEST_F(History, RevisionsShowTheirAuthorsChangesAndEachTelevisionsLag) {
  ASSERT_EQ(put(R"({"preferences":{"themeId":"plum"}})").code(), 200);  // 1, from the Lounge
  push(R"({"themeId":"ember","speedUpCredits":false})");                // 2, the console
  auto restored = admin("POST", restorePath("1"));                      // 3, a restore of 1
  ASSERT_EQ(restored.code(), 200) << restored.body();
  EXPECT_EQ(member(body(restored), "revision"), "3");
  EXPECT_EQ(member(body(restored), "source"), R"("admin")");
  EXPECT_EQ(member(body(restored), "preferences", "themeId"), R"("plum")");
  EXPECT_THAT(log.text(), HasSubstr("settings restored"));
  // A television that left long ago, and one that last fetched the newest.
  exec(
      "INSERT INTO user_preference_acks (emby_user_id, device_id, revision) "
      "VALUES ('u-1', 'gone-tv', 3)");

  // gone-tv has an acknowledgement but no session, so it can reach the list only as a signed-out
  // television.
  auto doc = history();
  EXPECT_EQ(member(doc, "currentRevision"), "3");
  EXPECT_EQ(member(doc, "currentSource"), R"("admin")");
  EXPECT_EQ(member(doc, "saved"), "true");
  const auto revisions = list(doc, "revisions");
  ASSERT_EQ(revisions.size(), 3U);

  const auto& third = revisions[0];
  EXPECT_EQ(raw(third, "revision"), "3");
  EXPECT_EQ(raw(third, "author"), R"("Admin console")");
  EXPECT_EQ(raw(third, "restoredFrom"), "1");
  EXPECT_EQ(raw(third, "current"), "true");
  EXPECT_EQ(raw(third, "initial"), "false");
  EXPECT_EQ(raw(third, "deviceId"), "<absent>");
  // Only a part is matched, because undoing revision 2 also turns speedUpCredits back on, which
  // adds a second change to the list.
  EXPECT_THAT(raw(third, "changes"), HasSubstr(R"({"key":"themeId","name":"Colour scheme",)"
                                               R"("area":"Presentation","before":"Ember",)"
                                               R"("after":"Plum"})"));

  const auto& second = revisions[1];
  EXPECT_EQ(raw(second, "current"), "false");
  EXPECT_EQ(raw(second, "restoredFrom"), "<absent>");
  // Compared whole, so the number and order of the changes count as well. Revision 1 did not set
  // speedUpCredits; its "On" is the catalogue's default, filled in when the document was decoded.
  EXPECT_EQ(raw(second, "changes"),
            R"([{"key":"themeId","name":"Colour scheme","area":"Presentation","before":"Plum",)"
            R"("after":"Ember"},{"key":"speedUpCredits","name":"Speed through the credits",)"
            R"("area":"Playback","before":"On","after":"Off"}])");

  const auto& first = revisions[2];
  EXPECT_EQ(raw(first, "author"), R"("Lounge")");
  EXPECT_EQ(raw(first, "deviceId"), R"("dev-1")");
  EXPECT_EQ(raw(first, "clientVersion"), R"("1.2.0")");
  // The oldest listed revision has nothing to be compared with, so it is marked initial and its
  // list is empty, although it did set a theme.
  EXPECT_EQ(raw(first, "initial"), "true");
  EXPECT_EQ(raw(first, "changes"), "[]");
  // The Lounge has only saved so far and not fetched, so this acknowledgement comes from its own
  // save.
  EXPECT_THAT(raw(first, "acks"), StartsWith(R"([{"deviceId":"dev-1","deviceName":"Lounge",)"
                                             R"("clientVersion":"1.2.0","revision":1,)"));
  EXPECT_EQ(raw(first, "preferences").find(R"("themeId":"plum")") != std::string::npos, true);

  // The Bedroom never fetched (3 behind), the Lounge fetched revision 1 (2 behind): the most
  // behind first; the television no longer signed in comes last.
  const auto devices = list(doc, "devices");
  // With revision 3 current the lags are 3 - 0, 3 - 1 and 3 - 3. The signed-out television is last
  // because sign-in is compared before the lag.
  ASSERT_EQ(devices.size(), 3U);
  EXPECT_EQ(raw(devices[0], "deviceId"), R"("dev-2")");
  EXPECT_EQ(raw(devices[0], "never"), "true");
  EXPECT_EQ(raw(devices[0], "behind"), "3");
  EXPECT_EQ(raw(devices[0], "ackedAt"), "<absent>");
  EXPECT_EQ(raw(devices[1], "deviceId"), R"("dev-1")");
  EXPECT_EQ(raw(devices[1], "name"), R"("Lounge")");
  EXPECT_EQ(raw(devices[1], "clientVersion"), R"("1.2.0")");
  EXPECT_EQ(raw(devices[1], "revision"), "1");
  EXPECT_EQ(raw(devices[1], "behind"), "2");
  EXPECT_EQ(raw(devices[1], "never"), "false");
  EXPECT_EQ(raw(devices[1], "signedOut"), "false");
  EXPECT_EQ(raw(devices[2], "deviceId"), R"("gone-tv")");
  EXPECT_EQ(raw(devices[2], "name"), R"("Signed-out television")");
  EXPECT_EQ(raw(devices[2], "signedOut"), "true");
  EXPECT_EQ(raw(devices[2], "behind"), "0");
  // Without a sign-in there is no last-seen time, and the zero time is written out in this form.
  EXPECT_EQ(raw(devices[2], "lastSeen"), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(raw(devices[2], "clientVersion"), "<absent>");

  // The Bedroom fetches: it now holds the newest revision and sorts after the Lounge.
  ASSERT_EQ(get("/v1/preferences", "tok-2").code(), 200);
  const auto later = history();
  const auto after = list(later, "devices");
  // Fetching recorded revision 3 for the Bedroom, so its lag fell from 3 to 0 and the Lounge,
  // still 2 behind, moved to the front.
  EXPECT_EQ(raw(after[0], "deviceId"), R"("dev-1")");
  EXPECT_EQ(raw(after[1], "deviceId"), R"("dev-2")");
  EXPECT_EQ(raw(after[1], "revision"), "3");
  EXPECT_EQ(raw(after[1], "behind"), "0");
}

TEST_F(History, ATelevisionWithoutANameIsATelevision) {
  store::Session unnamed = sessionFor("tok-3");
  unnamed.DeviceID = "dev-3";
  unnamed.DeviceName = "";
  signIn(unnamed);
  ASSERT_EQ(put(R"({"preferences":{}})", "tok-3").code(), 200);
  const auto doc = history();
  const auto revisions = list(doc, "revisions");
  ASSERT_EQ(revisions.size(), 1U);
  // Sign-in stores the default name for a television that gave none; the history keeps the
  // name the revision was written under.
  EXPECT_THAT(raw(revisions[0], "author"), ::testing::AnyOf(R"("A television")", R"("Halvo TV")"));
  // Blanking the stored name makes sure the fallback for a nameless device revision is reached. It
  // also shows that the author is worked out on each read and not kept with the revision.
  exec("UPDATE user_preference_revisions SET device_name = ''");
  const auto renamed = history();
  EXPECT_EQ(raw(list(renamed, "revisions")[0], "author"), R"("A television")");
}

TEST_F(History, RestoresOfRevisionsNotHeldOrNotNumbersAreRefused) {
  ASSERT_EQ(put(R"({"preferences":{}})").code(), 200);
  // "0" and "-3" are numbers but not positive, "abc" and "1.5" are not whole numbers, "%20" is
  // empty once trimmed, and the last has twenty digits where the largest 64-bit value has
  // nineteen.
  for (std::string_view bad : {"0", "-3", "abc", "1.5", "%20", "99999999999999999999"}) {
    auto rec = admin("POST", restorePath(bad));
    EXPECT_EQ(rec.code(), 400) << bad;
    EXPECT_EQ(rec.body(), "{\"error\":\"user and revision are required\"}\n") << bad;
  }
  EXPECT_EQ(admin("POST", restorePath("1", "%20")).code(), 400);
  // A well-formed number that is not held: only revision 1 exists, so this passes the argument
  // check and gets a 404 instead of a 400.
  auto missing = admin("POST", restorePath("7"));
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"that revision is no longer held\"}\n");
  EXPECT_EQ(admin("POST", restorePath("%201%20")).code(), 200) << "the revision is trimmed";
  EXPECT_EQ(admin("GET", "/admin/api/accounts/%20/preferences/history").code(), 400);
  // One save and one accepted restore make two revisions, which proves that the refused requests
  // wrote nothing.
  EXPECT_EQ(storedRevision(), 2);
  // Refusals caused by the request itself, the 404 included, must not show up as errors in the
  // log.
  EXPECT_FALSE(loggedError()) << log.text();

  // Without the admin token the console's routes are closed.
  auto anonymous = testing::serve(routes(), "GET", kHistory);
  EXPECT_EQ(anonymous.code(), 401);
}

TEST_F(History, ARestoredRevisionIsNormalisedAgainstTodaysCatalogue) {
  exec(
      "INSERT INTO user_preference_revisions (emby_user_id, revision, preferences, source) "
      "VALUES ('u-1', 4, '{\"themeId\": \"retro\", \"speedUpCredits\": false, \"old\": 1}', "
      "'device')");
  // Revision 4 was put straight into the history table and there is no current document, so the
  // restore has old content to read but nothing to follow on from.
  auto rec = admin("POST", restorePath("4"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  // Numbering continues from the current document, which is absent, and not from the highest
  // number in the history: the result is 1, not 5.
  EXPECT_EQ(member(doc, "revision"), "1");
  // Each member takes a different way through decoding: "retro" is not a valid theme and becomes
  // the default, the valid false is kept, and the unknown "old" is dropped.
  EXPECT_EQ(member(doc, "preferences", "themeId"), R"("midnight")");
  EXPECT_EQ(member(doc, "preferences", "speedUpCredits"), "false");
  EXPECT_EQ(member(doc, "preferences", "old"), "<absent>");
  EXPECT_EQ(scalar<std::int64_t>(
                "SELECT restored_from FROM user_preference_revisions WHERE revision = 1"),
            4);
}

// Provokes real database failures by renaming a table away for the length of the requests. Each
// rename is undone before the answers are checked, so a failing assertion cannot leave the table
// missing.
TEST_F(History, StoreFailuresAnswerFixedTexts) {
  exec("ALTER TABLE user_preference_revisions RENAME TO revisions_away");
  auto history = admin("GET", kHistory);
  auto restore = admin("POST", restorePath("1"));
  exec("ALTER TABLE revisions_away RENAME TO user_preference_revisions");
  EXPECT_EQ(history.code(), 500);
  EXPECT_EQ(history.body(), "{\"error\":\"could not read the settings history\"}\n");
  EXPECT_EQ(restore.code(), 500);
  EXPECT_EQ(restore.body(), "{\"error\":\"could not read that revision\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("preference history read failed"));
  EXPECT_THAT(log.text(), HasSubstr("preference revision read failed"));

  // The history is readable but the current document is not, and the restore reads its
  // revision but cannot write: fixed texts, the database's own words only in the log.
  ASSERT_EQ(put(R"({"preferences":{}})").code(), 200);
  // The revisions table stays in place, so both requests get past their first read. The history
  // then fails on the current document, and the restore fails on its write.
  exec("ALTER TABLE user_preferences RENAME TO preferences_away");
  auto current = admin("GET", kHistory);
  auto rewrite = admin("POST", restorePath("1"));
  exec("ALTER TABLE preferences_away RENAME TO user_preferences");
  EXPECT_EQ(current.code(), 500);
  EXPECT_EQ(current.body(), "{\"error\":\"could not read these settings\"}\n");
  EXPECT_EQ(rewrite.code(), 500);
  EXPECT_EQ(rewrite.body(), "{\"error\":\"could not restore that revision\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("preference read failed"));
  EXPECT_THAT(log.text(), HasSubstr("preference restore failed"));
  EXPECT_THAT(log.text(), HasSubstr("store: read current user preferences: "));
  // Still the revision from the save above: the failed restore did not advance it.
  EXPECT_EQ(storedRevision(), 1);

  // A failed account list leaves the name out and every acknowledging television signed out.
  ASSERT_EQ(put(R"({"revision":1,"preferences":{}})").code(), 200);
  exec("ALTER TABLE sessions RENAME TO sessions_away");
  auto degraded = admin("GET", kHistory);
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  // Still a 200, since the account is an optional part of the answer.
  ASSERT_EQ(degraded.code(), 200) << degraded.body();
  auto doc = body(degraded);
  EXPECT_EQ(member(doc, "username"), R"("")");
  const auto devices = list(doc, "devices");
  // Only the Lounge is left, known by its acknowledgement. The Bedroom has not acknowledged
  // anything, so without the account list nothing mentions it.
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(raw(devices[0], "signedOut"), "true");
  EXPECT_THAT(log.text(), HasSubstr("account unavailable for settings history"));
}

}  // namespace
}  // namespace halvo::api
