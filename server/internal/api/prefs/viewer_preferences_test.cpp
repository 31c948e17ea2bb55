// GET and PUT /v1/preferences and the revision the service status reports, against the real
// PostgreSQL and Redis.
#include <atomic>
#include <latch>
#include <thread>

#include "api/prefs/prefs_area.h"
#include "api/prefs/test_support.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Adds a reader for the acknowledgement table, which no route used here exposes. Each row becomes
// a text such as "dev-1:1:1.2.0" (device, revision, client version), sorted so that tests can
// compare whole lists.
class Preferences : public testing::PrefsTest {
 protected:
  std::vector<std::string> acks() {
    auto rows = db->query(ctx,
                          "SELECT device_id || ':' || revision || ':' || client_version "
                          "FROM user_preference_acks ORDER BY device_id, revision");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed query is recorded
    // here and an empty list returned.
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(*row.get<std::string>(0));
    }
    return out;
  }
};

TEST_F(Preferences, AViewerWithNothingStoredGetsEveryDefaultAndNoAcknowledgement) {
  auto rec = get("/v1/preferences");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().get("Content-Type"), "application/json; charset=utf-8");
  // Compared as raw text because parsing would hide the order of the members, which this pins
  // along with the values.
  EXPECT_THAT(rec.body(),
              StartsWith(R"({"schemaVersion":1,"revision":0,"source":"default","preferences":{)"
                         R"("autoPlayNextEpisode":true,)"));
  auto doc = body(rec);
  EXPECT_EQ(member(doc, "updatedAt"), "<absent>");
  EXPECT_EQ(member(doc, "preferences", "homeSections"), R"(["continue","favorites","latest"])");
  // Pins the number of settings in the catalogue, so adding or removing one has to change this
  // figure.
  EXPECT_EQ(doc.root().find("catalogue")->size(), 21U);
  // The read above did call for an acknowledgement, of revision 0, and that must leave no row.
  EXPECT_THAT(acks(), ::testing::IsEmpty());
}

TEST_F(Preferences, ASaveIsSeenByTheOtherTelevisionWhichAcknowledgesIt) {
  // One body covers three cases: a known setting that is kept, an unknown one that is dropped, and
  // 20.0, which comes back as 20.
  auto saved = put(R"({"revision":0,"preferences":{"themeId":"plum","bogus":true,)"
                   R"("seekIntervalSeconds":20.0}})");
  ASSERT_EQ(saved.code(), 200) << saved.body();
  auto doc = body(saved);
  EXPECT_EQ(member(doc, "revision"), "1");
  EXPECT_EQ(member(doc, "source"), R"("device")");
  EXPECT_NE(member(doc, "updatedAt"), "<absent>");
  EXPECT_EQ(member(doc, "preferences", "themeId"), R"("plum")");
  EXPECT_EQ(member(doc, "preferences", "seekIntervalSeconds"), "20");
  EXPECT_EQ(member(doc, "preferences", "bogus"), "<absent>");
  EXPECT_THAT(log.text(), HasSubstr("preferences saved"));

  auto read = get("/v1/preferences", "tok-2");
  ASSERT_EQ(read.code(), 200);
  auto other = body(read);
  EXPECT_EQ(member(other, "revision"), "1");
  EXPECT_EQ(member(other, "preferences", "themeId"), R"("plum")");
  EXPECT_EQ(member(other, "updatedAt"), member(doc, "updatedAt"));
  // dev-1 never sent a GET: its save alone acknowledged revision 1. dev-2 acknowledged it by
  // reading.
  EXPECT_THAT(acks(), ::testing::ElementsAre("dev-1:1:1.2.0", "dev-2:1:1.3.0"));

  // The status poll carries the revision.
  auto status = get("/v1/status", "tok-2");
  ASSERT_EQ(status.code(), 200);
  EXPECT_EQ(member(body(status), "preferencesRevision"), "1");
}

TEST_F(Preferences, AStaleRevisionIsAnsweredWithTheCurrentDocument) {
  ASSERT_EQ(put(R"({"revision":0,"preferences":{"themeId":"ember"}})").code(), 200);
  // The first save moved the stored revision from 0 to 1, so the 0 sent here is one behind.
  auto stale = put(R"({"revision":0,"preferences":{"themeId":"forest"}})", "tok-2");
  ASSERT_EQ(stale.code(), 409) << stale.body();
  auto doc = body(stale);
  EXPECT_EQ(member(doc, "revision"), "1");
  EXPECT_EQ(member(doc, "preferences", "themeId"), R"("ember")");
  EXPECT_NE(member(doc, "catalogue"), "<absent>");
  EXPECT_THAT(acks(), ::testing::Contains("dev-2:1:1.3.0")) << "told of revision 1";

  // Retried with the revision it was given, it saves; -1 saves whatever is stored.
  EXPECT_EQ(put(R"({"revision":1,"preferences":{"themeId":"forest"}})", "tok-2").code(), 200);
  // The retry above made revision 2. This save does not name it and still goes through as 3, and
  // the one after it makes 4, the figure checked at the end.
  auto any = put(R"({"revision":-1,"preferences":{}})");
  ASSERT_EQ(any.code(), 200);
  EXPECT_EQ(member(body(any), "revision"), "3");
  // Without a document: all defaults, as a revision of its own.
  auto bare = put(R"({"revision":3})");
  ASSERT_EQ(bare.code(), 200);
  EXPECT_EQ(member(body(bare), "preferences", "themeId"), R"("midnight")");
  EXPECT_EQ(storedRevision(), 4);
}

// Two televisions saving the same revision at the same moment: the store's lock and check in
// one transaction let exactly one of them through, every time.
TEST_F(Preferences, TwoTelevisionsSavingTheSameRevisionAtOnceNeverBothWin) {
  constexpr int kRounds = 100;
  (void)routes();  // built once, before the threads share it
  // The round number doubles as the revision both televisions send. Round 0 sends 0 and its one
  // winner leaves 1, which is what round 1 sends; two winners or none would put every later round
  // out of step.
  for (int round = 0; round < kRounds; ++round) {
    // Holds both threads until each has its body built, so the two requests overlap as closely as
    // possible.
    std::latch start(2);
    std::atomic<int> ok{0}, conflict{0}, other{0};
    std::atomic<std::int64_t> answered409{0};
    // Captures this round's counters and latch by reference, which holds only because both threads
    // are joined before the round ends.
    auto television = [&](std::string token, std::string theme) {
      std::string body = R"({"revision":)" + std::to_string(round) +
                         R"(,"preferences":{"themeId":")" + theme + R"("}})";
      start.arrive_and_wait();
      auto rec = put(std::move(body), token);
      if (rec.code() == 200) {
        ++ok;
      } else if (rec.code() == 409) {
        ++conflict;
        auto doc = platform::json::parse(rec.body());
        // A missing number gives -1 and an unparsed answer leaves the initial 0. Neither can equal
        // round + 1, so both fail the check below.
        if (doc) answered409 = doc->root().find("revision")->asInt64().value_or(-1);
      } else {
        ++other;
      }
    };
    std::thread a(television, "tok-1", "plum"), b(television, "tok-2", "ember");
    a.join();
    b.join();
    // Checked first so that an unexpected status is reported as such and not as a wrong count of
    // winners.
    ASSERT_EQ(other.load(), 0) << "round " << round;
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(conflict.load(), 1) << "round " << round;
    ASSERT_EQ(answered409.load(), round + 1) << "the loser sees the winner's revision";
  }
  EXPECT_EQ(storedRevision(), kRounds);
  // One history row for each round shows that the losing saves left no trace in the history
  // either.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_preference_revisions"), kRounds);
}

TEST_F(Preferences, BadBodiesAreRefusedAndStoreNothing) {
  // Puts the stored revision at 1, so the bodies below that send 1 are current and would be saved
  // if their fault were overlooked.
  ASSERT_EQ(put(R"({"revision":0,"preferences":{"themeId":"plum"}})").code(), 200);
  std::string huge = R"({"revision":1,"preferences":{"homeRowOrder":[)";
  while (huge.size() <= 65536) huge += R"("row",)";
  huge += R"("row"]}})";
  for (const std::string& sent : {
           huge,
           std::string(""),
           std::string("not json"),
           std::string(R"({"revision":1,)"),
           std::string("[]"),
           std::string(R"("plum")"),
           std::string(R"({"revision":"1"})"),
           std::string(R"({"revision":1.5})"),
           std::string(R"({"revision":true})"),
           std::string(R"({"revision":99999999999999999999})"),
           std::string(R"({"revision":1,"preferences":[]})"),
           std::string(R"({"revision":1,"preferences":"themeId"})"),
           std::string(R"({"revision":1,"preferences":{"seekIntervalSeconds":1e400}})"),
       }) {
    auto rec = put(sent);
    EXPECT_EQ(rec.code(), 400) << sent.substr(0, 80);
    EXPECT_EQ(rec.body(), "{\"error\":\"malformed request body\"}\n") << sent.substr(0, 80);
  }
  EXPECT_EQ(storedRevision(), 1);
  // A refused body is the sender's mistake and must not show up as a server error in the log.
  EXPECT_FALSE(loggedError()) << log.text();

  // Members are matched without case, as the app's JSON library binds them; null is absent.
  auto folded = put(R"({"Revision":1,"PREFERENCES":{"themeId":"indigo"}})");
  ASSERT_EQ(folded.code(), 200) << folded.body();
  EXPECT_EQ(member(body(folded), "preferences", "themeId"), R"("indigo")");
  // A null document is saved as all defaults and makes revision 3. The bare null after it stands
  // for revision 0, hence the conflict.
  EXPECT_EQ(put(R"({"revision":2,"preferences":null})").code(), 200);
  EXPECT_EQ(put("null").code(), 409) << "revision 0 is stale by now";
}

// A text the database cannot hold (a NUL) is refused where the body is decoded, with the
// route's own message, and stores nothing.
TEST_F(Preferences, ATextTheDatabaseCannotHoldIsRefusedNotAFailure) {
  auto rec = put(R"({"preferences":{"homeHiddenRows":["a\u0000b","c"]}})");
  EXPECT_EQ(rec.code(), 400) << rec.body();
  EXPECT_EQ(rec.body(), "{\"error\":\"malformed request body\"}\n");
  EXPECT_EQ(storedRevision(), 0);
  EXPECT_FALSE(loggedError()) << log.text();
}

TEST_F(Preferences, StoreFailuresAnswerFixedTextsAndLogTheCause) {
  ASSERT_EQ(get("/v1/preferences").code(), 200);  // the session is cached from here on
  // Renaming a table makes the real database fail at one chosen step. The name is put back before
  // any check runs, so a failed ASSERT cannot leave the schema broken for later tests.
  exec("ALTER TABLE user_preference_revisions RENAME TO revisions_away");
  auto write = put(R"({"revision":0,"preferences":{}})");
  exec("ALTER TABLE revisions_away RENAME TO user_preference_revisions");
  EXPECT_EQ(write.code(), 500);
  EXPECT_EQ(write.body(), "{\"error\":\"could not save your settings\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("preferences write failed"));
  EXPECT_THAT(log.text(), HasSubstr("store: write preference history: "));
  EXPECT_EQ(storedRevision(), 0) << "the document written before the history was rolled back";

  // Without this table the route itself must fail, while the status and the theme, which only
  // borrow from the preferences, must still answer.
  exec("ALTER TABLE user_preferences RENAME TO preferences_away");
  auto read = get("/v1/preferences");
  auto status = get("/v1/status");
  auto theme = get("/v1/theme");
  exec("ALTER TABLE preferences_away RENAME TO user_preferences");
  EXPECT_EQ(read.code(), 500);
  EXPECT_EQ(read.body(), "{\"error\":\"could not read your settings\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("preferences read failed"));
  // The readers other features call carry on with the defaults.
  ASSERT_EQ(status.code(), 200);
  EXPECT_EQ(member(body(status), "preferencesRevision"), "0");
  EXPECT_THAT(log.text(), HasSubstr("preference revision unavailable"));
  ASSERT_EQ(theme.code(), 200);
  EXPECT_EQ(member(body(theme), "theme", "id"), R"("midnight")");
  EXPECT_THAT(log.text(), HasSubstr("theme preference unavailable"));

  store::Session s = lounge;
  // The tables are back by now and nothing was saved, so these are the defaults of a viewer with
  // an empty record.
  const SubtitlePreference sub = prefsArea->subtitlePreferenceFor(ctx, s);
  EXPECT_TRUE(sub.Enabled);
  EXPECT_EQ(sub.Language, "auto");
}

TEST_F(Preferences, TheSubtitleChoiceIsReadForPlaybackAndSearch) {
  store::Session s = lounge;
  EXPECT_EQ(prefsArea->subtitlePreferenceFor(ctx, s).Language, "auto");
  // Sends no revision, which counts as 0 and is accepted because nothing is stored yet.
  ASSERT_EQ(put(R"({"preferences":{"subtitlesEnabled":false,"subtitleLanguage":"de"}})").code(),
            200);
  const SubtitlePreference sub = prefsArea->subtitlePreferenceFor(ctx, s);
  EXPECT_FALSE(sub.Enabled);
  EXPECT_EQ(sub.Language, "de");
  // The stored choice is off, so getting true here shows that an empty user id skips the store and
  // yields the default.
  s.EmbyUserID = "";
  EXPECT_TRUE(prefsArea->subtitlePreferenceFor(ctx, s).Enabled);
}

}  // namespace
}  // namespace halvo::api
