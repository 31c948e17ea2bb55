// Viewer preferences against the real PostgreSQL: the revisioned write and its races, the
// history with its pruning, acknowledgements and the reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "platform/core/timeutil.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs each test on emptied preference tables, calling the store's own methods for what is under
// test and raw SQL for what they do not offer: counting rows, and planting acknowledgements at
// chosen times. Writes go through put, which sends a device's write and returns the store's
// answer, refusals included. putMany stacks unconditional writes to reach a wanted revision
// quickly. Tests may count whole tables without naming a viewer, because SetUp truncates all three
// before each one.
class Preferences : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the TRUNCATE would still run without the setup it relies on.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE user_preferences, user_preference_revisions, user_preference_acks");
  }

  // Written without a space, while reads give back the database's own rendering with one: doc(7)
  // is sent as {"n":7} and expected back as {"n": 7}.
  static std::string doc(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

  // The device name and client version are fixed, so history tests can look for them; n matters
  // only to tests that read the document back.
  Result<UserPreferences> put(std::string_view user, std::int64_t expected, int n = 0,
                              std::string_view device = "tv-1") {
    PreferenceWrite w{.Preferences = doc(n),
                      .ExpectedRevision = expected,
                      .Source = "device",
                      .DeviceID = std::string(device),
                      .DeviceName = "Lounge",
                      .ClientVersion = "2.1.0"};
    return store->SetUserPreferences(ctx, user, w);
  }
  // Writes `count` unconditional revisions.
  void putMany(std::string_view user, int count) {
    // For a viewer with nothing stored, the document number trails the revision by one: i = 0
    // becomes revision 1, so revision 51 holds n 50. Several tests below count on this.
    for (int i = 0; i < count; ++i) {
      auto r = put(user, kAnyPreferenceRevision, i);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
  std::int64_t historyRows(std::string_view user) {
    return scalar<std::int64_t>(
        "SELECT count(*) FROM user_preference_revisions WHERE emby_user_id = $1", {user});
  }
  // Inserts the row directly rather than through RecordPreferenceAck, so a test can choose the
  // time and can acknowledge a revision the viewer's history does not hold.
  void ack(std::string_view user, std::string_view device, std::int64_t revision,
           std::string_view at = "2026-01-01T00:00:00Z") {
    exec(
        "INSERT INTO user_preference_acks (emby_user_id, device_id, revision, device_name, "
        "acked_at) VALUES ($1, $2, $3, 'TV', $4::timestamptz)",
        {user, device, revision, at});
  }
  // Gives "device:revision" strings in a fixed order. The sort is on the columns, not on the
  // joined text, so revisions are ordered as numbers.
  std::vector<std::string> ackKeys(std::string_view user) {
    auto rows = db->query(ctx,
                          "SELECT device_id || ':' || revision FROM user_preference_acks "
                          "WHERE emby_user_id = $1 ORDER BY device_id, revision",
                          {user});
    // ASSERT macros need a void function, so a failed query is recorded here and the check below
    // keeps the missing result from being read.
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(*row.get<std::string>(0));
    }
    return out;
  }
};

TEST_F(Preferences, AViewerWithNothingStoredReadsAsTheDefault) {
  auto p = store->UserPreferences(ctx, "nobody");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Preferences, "{}");
  EXPECT_EQ(p->Revision, 0);
  EXPECT_TRUE(p->UpdatedAt.isZero());
  EXPECT_EQ(p->Source, "default");
  // The revision read agrees with the default document: no row means 0, not an error.
  auto rev = store->UserPreferenceRevision(ctx, "nobody");
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(*rev, 0);
  auto history = store->UserPreferenceHistory(ctx, "nobody", 60);
  ASSERT_TRUE(history.has_value());
  EXPECT_THAT(*history, IsEmpty());
}

TEST_F(Preferences, TheFirstWriteAcceptsZeroOrAnyAndRefusesAnyOtherRevision) {
  // Nothing stored counts as revision 0, so expecting 5 is a conflict. The two counts after it
  // show that the refusal left no row in either table.
  auto refused = put("u-a", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrPreferencesConflict));
  EXPECT_EQ(historyRows("u-a"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_preferences"), 0);

  // Each expectation gets its own viewer, "u-first0" and "u-first-1", since a second write for the
  // same viewer would no longer be a first one.
  for (std::int64_t expected : {std::int64_t{0}, kAnyPreferenceRevision}) {
    const std::string user = "u-first" + std::to_string(expected);
    auto r = put(user, expected, 7);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Revision, 1);
    EXPECT_EQ(r->Source, "device");

    auto read = store->UserPreferences(ctx, user);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Preferences, R"({"n": 7})");
    EXPECT_EQ(read->Revision, 1);
    EXPECT_EQ(read->Source, "device");
    EXPECT_EQ(read->UpdatedAt, r->UpdatedAt) << "the answered time is the stored one";
  }
}

TEST_F(Preferences, OfTwoWritesExpectingTheSameRevisionOneWinsAndTheConsoleAlwaysWrites) {
  putMany("u-b", 3);
  // Three writes put the viewer at revision 3. This one matches and raises it to 4, so the next,
  // still expecting 3, is stale and must be refused.
  auto first = put("u-b", 3, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Revision, 4);
  auto second = put("u-b", 3, 2);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(ErrPreferencesConflict));
  EXPECT_EQ(second.error().message(), "store: user preferences revision conflict");

  // The -1 skips the revision check, so this write lands on 4 and makes 5 although it never read
  // the current document.
  PreferenceWrite console{.Preferences = doc(9), .ExpectedRevision = -1, .Source = "admin"};
  auto pushed = store->SetUserPreferences(ctx, "u-b", console);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->Revision, 5);
  EXPECT_EQ(pushed->Source, "admin");
}

// Two televisions saving at the same moment with the same revision: the lock and the check in
// one transaction make exactly one of them win, every time, and the history holds exactly the
// winners.
TEST_F(Preferences, RacingWritersWithTheSameRevisionNeverBothWin) {
  constexpr int kRounds = 100;
  int conflicts = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Holds both threads until each has arrived, so that the two writes overlap instead of running
    // one after the other.
    std::latch start(2);
    // Atomic because both threads may count at once. The threads only count outcomes; the judging
    // is left to the main thread after the joins.
    std::atomic<int> won{0}, lost{0}, failed{0};
    auto writer = [&](std::string device) {
      start.arrive_and_wait();
      // The round number is also the stored revision: round 0 expects 0, its single winner makes
      // 1, and round 1 expects 1. This holds only while every round has exactly one winner, which
      // is why the checks below stop the test at the first round that breaks it.
      auto r = put("u-race", round, round, device);
      if (r) {
        ++won;
      } else if (r.error().is(ErrPreferencesConflict)) {
        ++lost;
      } else {
        ++failed;
      }
    };
    std::thread a(writer, "tv-a"), b(writer, "tv-b");
    // Both threads use this round's latch and counters by reference, so they must end before the
    // counters are read and before the round's locals go away.
    a.join();
    b.join();
    // Checked before the winner count, so a database error is reported as such and not as a round
    // without a winner.
    ASSERT_EQ(failed.load(), 0) << "round " << round;
    ASSERT_EQ(won.load(), 1) << "round " << round;
    conflicts += lost.load();
  }
  EXPECT_EQ(conflicts, kRounds);
  EXPECT_EQ(historyRows("u-race"), kRounds);
  auto rev = store->UserPreferenceRevision(ctx, "u-race");
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(*rev, kRounds);
  // As many distinct revisions as rows: no revision number was handed out twice.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(DISTINCT revision) FROM user_preference_revisions "
                                 "WHERE emby_user_id = 'u-race'"),
            kRounds);
}

TEST_F(Preferences, TheHistoryKeepsTheNewestHundredRevisions) {
  putMany("u-c", 150);
  // With a limit of 100, the write of revision 150 leaves 51 to 150.
  EXPECT_EQ(historyRows("u-c"), 100);
  EXPECT_EQ(scalar<std::int64_t>("SELECT min(revision) FROM user_preference_revisions"), 51);
  EXPECT_EQ(scalar<std::int64_t>("SELECT max(revision) FROM user_preference_revisions"), 150);

  // Both sides of the cut are read: 50 is the newest revision pruned and 51 the oldest one held.
  auto pruned = store->PreferenceRevisionDocument(ctx, "u-c", 50);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_TRUE(pruned.error().is(ErrNotFound));
  auto held = store->PreferenceRevisionDocument(ctx, "u-c", 51);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, R"({"n": 50})");
}

TEST_F(Preferences, ARestoreIsANewHigherRevisionCarryingTheOldDocument) {
  putMany("u-d", 20);
  // A restore is an ordinary write of a document read from the history, with RestoredFrom naming
  // its origin. Revision 7 holds n 6, so the new revision 21 must hold n 6 too.
  auto old = store->PreferenceRevisionDocument(ctx, "u-d", 7);
  ASSERT_TRUE(old.has_value());
  PreferenceWrite restore{
      .Preferences = *old, .ExpectedRevision = -1, .Source = "admin", .RestoredFrom = 7};
  auto r = store->SetUserPreferences(ctx, "u-d", restore);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Revision, 21);

  // The page runs newest first, so a limit of 2 gives the restore (21) and the last ordinary write
  // (20) to compare it with.
  auto history = store->UserPreferenceHistory(ctx, "u-d", 2);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2U);
  const PreferenceRevision& newest = history->front();
  EXPECT_EQ(newest.Revision, 21);
  EXPECT_EQ(newest.RestoredFrom, 7);
  EXPECT_EQ(newest.Preferences, R"({"n": 6})");
  EXPECT_EQ(newest.Source, "admin");
  EXPECT_EQ(newest.DeviceID, "");
  EXPECT_EQ((*history)[1].RestoredFrom, 0) << "an ordinary write has no restored-from";
  EXPECT_EQ((*history)[1].DeviceName, "Lounge");
  EXPECT_EQ((*history)[1].ClientVersion, "2.1.0");
}

TEST_F(Preferences, AWritePrunesOnlyAcknowledgementsThatANewerOneOfTheSameTelevisionSupersedes) {
  // 102 writes, so that the next one makes 103 and pushes revision 3 out of the hundred kept: 103
  // - 100 = 3.
  putMany("u-e", 102);
  // A's 3 is at the bound and superseded by its 60, so it goes. B's 3 is just as old but is the
  // highest B has fetched; deleting it would lose what that television last had.
  ack("u-e", "A", 3);
  ack("u-e", "A", 60);
  ack("u-e", "B", 3);
  // This viewer's A:1 is also low and superseded by A:2, so it survives only if the pruning is
  // limited to the viewer who wrote.
  ack("other", "A", 1);
  ack("other", "A", 2);
  ASSERT_TRUE(put("u-e", 102).has_value());  // revision 103: the bound is 3
  EXPECT_THAT(ackKeys("u-e"), ElementsAre("A:60", "B:3"));
  EXPECT_THAT(ackKeys("other"), ElementsAre("A:1", "A:2")) << "another viewer's stay";
}

TEST_F(Preferences, AnAcknowledgementKeepsItsFirstTimeAndTakesTheNewNameAndVersion) {
  struct Case {
    const char* user;
    const char* device;
    std::int64_t revision;
  };
  // An empty viewer, an empty device or a revision below 1 is answered with success and stores
  // nothing, as the count after the loop shows.
  for (const Case& c :
       {Case{"", "tv", 1}, Case{"u-f", "", 1}, Case{"u-f", "tv", 0}, Case{"u-f", "tv", -2}}) {
    auto st = store->RecordPreferenceAck(ctx, c.user, c.device, "TV", "1.0", c.revision);
    EXPECT_TRUE(st.has_value());
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_preference_acks"), 0);

  ASSERT_TRUE(store->RecordPreferenceAck(ctx, "u-f", "tv", "Old name", "1.0", 4).has_value());
  // Moves the first fetch to a known past time, so a second acknowledgement that replaced it with
  // the current time would show.
  exec("UPDATE user_preference_acks SET acked_at = '2026-02-03T04:05:06Z'");
  ASSERT_TRUE(store->RecordPreferenceAck(ctx, "u-f", "tv", "New name", "1.1", 4).has_value());
  auto states = store->PreferenceDeviceStates(ctx, "u-f");
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 1U);
  EXPECT_EQ(states->at("tv").AckedAt, *platform::Time::parseRFC3339("2026-02-03T04:05:06Z"));
  EXPECT_EQ(scalar<std::string>("SELECT device_name || '/' || client_version FROM "
                                "user_preference_acks"),
            "New name/1.1");
}

TEST_F(Preferences, DeviceStatesGiveEachTelevisionsHighestRevision) {
  // A's two rows differ in both revision and time, so its state must take both values from the
  // same row, the one with revision 5.
  ack("u-g", "A", 2, "2026-01-01T00:00:00Z");
  ack("u-g", "A", 5, "2026-01-02T00:00:00Z");
  ack("u-g", "B", 1, "2026-01-03T00:00:00Z");
  ack("u-other", "C", 9);
  auto states = store->PreferenceDeviceStates(ctx, "u-g");
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 2U);
  EXPECT_EQ(states->at("A").Revision, 5);
  EXPECT_EQ(states->at("A").AckedAt, *platform::Time::parseRFC3339("2026-01-02T00:00:00Z"));
  EXPECT_EQ(states->at("B").Revision, 1);
  // The expected time is formatted from the value itself, so this checks the members and their
  // order, not a particular moment.
  EXPECT_EQ(testing::encoded(states->at("B")), R"({"deviceId":"B","revision":1,"ackedAt":")" +
                                                   states->at("B").AckedAt.formatRFC3339Nano() +
                                                   "\"}");
}

TEST_F(Preferences, TheHistoryPageCarriesEachRevisionsOwnAcknowledgementsOldestFirst) {
  putMany("u-h", 105);
  ack("u-h", "A", 104, "2026-01-02T00:00:00Z");
  ack("u-h", "B", 104, "2026-01-01T00:00:00Z");
  ack("u-h", "C", 105, "2026-01-03T00:00:00Z");
  ack("u-h", "D", 2, "2026-01-01T00:00:00Z");  // below any page

  // Zero, a negative limit and one above the history limit all give the full hundred: of 105
  // revisions, 6 to 105.
  for (int limit : {0, -1, 101}) {
    auto page = store->UserPreferenceHistory(ctx, "u-h", limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 100U) << "limit " << limit;
  }
  auto page = store->UserPreferenceHistory(ctx, "u-h", 60);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 60U);
  EXPECT_EQ(page->front().Revision, 105);
  // Sixty revisions counted down from 105 end at 105 - 60 + 1 = 46.
  EXPECT_EQ(page->back().Revision, 46);
  // Index 1 is revision 104. A's row was inserted first but B's time is a day earlier, so B coming
  // first shows that the order is by time.
  ASSERT_EQ((*page)[1].Acks.size(), 2U);
  EXPECT_EQ((*page)[1].Acks[0].DeviceID, "B");
  EXPECT_EQ((*page)[1].Acks[1].DeviceID, "A");
  EXPECT_THAT((*page)[2].Acks, IsEmpty());

  // The JSON form leaves the document out and always has an acks list.
  PreferenceRevision r = (*page)[2];
  // The stored time is the moment of the write, so it is replaced by a fixed one to compare the
  // whole string. Revision 103 was no restore, so "restoredFrom" is absent.
  r.CreatedAt = *platform::Time::parseRFC3339("2026-03-01T10:00:00Z");
  EXPECT_EQ(testing::encoded(r),
            R"({"revision":103,"source":"device","deviceId":"tv-1","deviceName":"Lounge",)"
            R"("clientVersion":"2.1.0","createdAt":"2026-03-01T10:00:00Z","acks":[]})");
}

TEST_F(Preferences, AllDocumentsAreKeyedByViewer) {
  ASSERT_TRUE(put("u-i", 0, 1).has_value());
  ASSERT_TRUE(put("u-j", 0, 2).has_value());
  // A second write for the same viewer, so the result must hold one entry for u-j, at revision 2,
  // and not one per revision.
  ASSERT_TRUE(put("u-j", 1, 3).has_value());
  auto all = store->AllUserPreferences(ctx);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2U);
  EXPECT_EQ(all->at("u-i").Revision, 1);
  EXPECT_EQ(all->at("u-j").Revision, 2);
  EXPECT_EQ(all->at("u-j").Preferences, R"({"n": 3})");
}

TEST_F(Preferences, AFailedWriteChangesNothingAndSaysWhichStepFailed) {
  ASSERT_TRUE(put("u-k", 0, 1).has_value());
  // The expected revision is the right one, so the write gets past the conflict check and fails on
  // the document itself.
  PreferenceWrite bad{.Preferences = "{not json", .ExpectedRevision = 1, .Source = "device"};
  auto r = store->SetUserPreferences(ctx, "u-k", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("store: write user preferences: "));
  EXPECT_EQ(historyRows("u-k"), 1);
  EXPECT_EQ(*store->UserPreferenceRevision(ctx, "u-k"), 1);

  // A document the history cannot take rolls back the current row written before it.
  exec(
      "ALTER TABLE user_preference_revisions ADD CONSTRAINT no_nines "
      "CHECK (preferences->>'n' IS DISTINCT FROM '9')");
  // The revision matches and the JSON is valid, so the current row is written; only the history
  // insert then meets the constraint, which refuses n = 9.
  auto refused = put("u-k", 1, 9);
  // Dropped before any assertion, since a failing ASSERT would leave the test with the constraint
  // still on the table, and TRUNCATE does not remove it for later tests.
  exec("ALTER TABLE user_preference_revisions DROP CONSTRAINT no_nines");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("store: write preference history: "));
  EXPECT_EQ(*store->UserPreferenceRevision(ctx, "u-k"), 1);
  EXPECT_EQ(store->UserPreferences(ctx, "u-k")->Preferences, R"({"n": 1})");

  // From here on every store call fails, and each message must name its own operation. This has to
  // come last, as nothing after it can read through the store.
  store->Close();
  EXPECT_THAT(store->UserPreferences(ctx, "u-k").error().message(),
              StartsWith("store: read user preferences: "));
  EXPECT_THAT(put("u-k", 1).error().message(), StartsWith("store: begin user preferences write: "));
  EXPECT_THAT(store->UserPreferenceRevision(ctx, "u-k").error().message(),
              StartsWith("store: read preference revision: "));
  EXPECT_THAT(store->UserPreferenceHistory(ctx, "u-k", 1).error().message(),
              StartsWith("store: read preference history: "));
  EXPECT_THAT(store->PreferenceRevisionDocument(ctx, "u-k", 1).error().message(),
              StartsWith("store: read preference revision: "));
  EXPECT_THAT(store->PreferenceDeviceStates(ctx, "u-k").error().message(),
              StartsWith("store: read preference device states: "));
  EXPECT_THAT(store->RecordPreferenceAck(ctx, "u-k", "tv", "", "", 1).error().message(),
              StartsWith("store: record preference ack: "));
  EXPECT_THAT(store->AllUserPreferences(ctx).error().message(),
              StartsWith("store: list user preferences: "));
}

}  // namespace
}  // namespace halvo::store
