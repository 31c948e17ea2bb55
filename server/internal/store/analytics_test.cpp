// Analytics capture and the reads over row events, against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Covers batch writes of row and journey events and the two reads built on row events. Each test
// starts from emptied tables, builds its events with row() and step(), writes them through the
// store and then checks either raw table contents with count() and scalar() or what a read
// returns. The builders' default time, 1'700'000'100, lies 100 seconds after the 1'700'000'000
// start used by both reads, so an event counts as recent unless a test dates it otherwise.
class Analytics : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests count whole tables, so rows left by an earlier test would change their totals.
    exec("TRUNCATE row_events, journey_events, library_items CASCADE");
  }

  static RowEvent row(std::string user, std::string rowId, std::string event,
                      std::string item = "", std::int64_t dwell = 0, Time at = Time::unix(1'700'000'100)) {
    // Braced initialisers run left to right, so the kind is built from event before event is moved
    // from; "select" gives the kind "kind-select".
    return RowEvent{at, std::move(user), std::move(rowId), "kind-" + event, std::move(event),
                    std::move(item), dwell};
  }
  static JourneyEvent step(std::string user, std::string journey, std::int64_t sequence,
                           std::string action = "open") {
    JourneyEvent e;
    e.OccurredAt = Time::unix(1'700'000'100);
    e.UserID = std::move(user);
    e.JourneyID = std::move(journey);
    e.Sequence = sequence;
    e.Category = "navigation";
    e.Action = std::move(action);
    e.ItemName = "A Title";
    return e;
  }
  // A table name cannot be a bound parameter, so it is joined into the text; callers pass
  // literals.
  std::int64_t count(std::string_view table) {
    return scalar<std::int64_t>("SELECT count(*) FROM " + std::string(table));
  }
};

TEST_F(Analytics, BatchesAreStoredWholeOrNotAtAll) {
  EXPECT_TRUE(store->InsertRowEvents(ctx, {}));
  EXPECT_TRUE(store->InsertJourneyEvents(ctx, {}));

  // Repeats are separate row events.
  std::vector<RowEvent> rows = {row("u1", "continue", "impression"),
                                row("u1", "continue", "impression")};
  ASSERT_TRUE(store->InsertRowEvents(ctx, rows));
  EXPECT_EQ(count("row_events"), 2);

  // One journey step per (user, journey, sequence): the first copy wins, in one batch or later;
  // another user's step of the same key is its own.
  std::vector<JourneyEvent> steps = {step("u1", "j1", 0, "journey_start"), step("u1", "j1", 0, "close"),
                                     step("u2", "j1", 0)};
  // Accepted although the batch repeats its own key (u1, j1, 0): duplicates are dropped, not
  // reported as errors.
  ASSERT_TRUE(store->InsertJourneyEvents(ctx, steps));
  std::vector<JourneyEvent> again = {step("u1", "j1", 0, "submit"), step("u1", "j1", 1)};
  ASSERT_TRUE(store->InsertJourneyEvents(ctx, again));
  // Two steps survive the first batch and only sequence 1 is new in the second: 2 + 1 = 3.
  EXPECT_EQ(count("journey_events"), 3);
  EXPECT_EQ(scalar<std::string>(
                "SELECT action FROM journey_events WHERE emby_user_id = 'u1' AND sequence = 0"),
            "journey_start");
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(DISTINCT item_id, ',') FROM journey_events"),
            "");

  // A value that does not fit its column fails the whole batch.
  std::vector<RowEvent> bad = {row("u1", "r", "focus"), row("u1", "r", "focus", "", 1LL << 40)};
  // 1LL << 40 is about 1.1 trillion, beyond a 32-bit integer. The valid row comes first, so the
  // count staying at 2 shows that it was not kept either.
  auto st = store->InsertRowEvents(ctx, bad);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("store: insert row events: "));
  EXPECT_EQ(count("row_events"), 2);
  // u3 and j9 are new keys, so the first step could not have been dropped as a duplicate; the
  // unchanged count comes from the failed batch.
  std::vector<JourneyEvent> badSteps = {step("u3", "j9", 0), step("u3", "j9", 1LL << 40)};
  auto js = store->InsertJourneyEvents(ctx, badSteps);
  ASSERT_FALSE(js);
  EXPECT_THAT(js.error().message(), ::testing::StartsWith("store: insert journey events: "));
  EXPECT_EQ(count("journey_events"), 3);
}

TEST_F(Analytics, OneViewersRowStats) {
  const Time since = Time::unix(1'700'000'000);
  std::vector<RowEvent> rows = {
      row("u1", "continue", "impression", "", 0, Time::unix(1'700'000'010)),
      row("u1", "continue", "impression", "", 0, Time::unix(1'700'000'020)),
      row("u1", "continue", "select", "i1", 1500, Time::unix(1'700'000'030)),
      row("u1", "for-you:picks", "select", "i2", 0, Time::unix(1'700'000'040)),
      row("u1", "continue", "focus", "i1", 0, Time::unix(1'699'999'000)),  // before the period
      row("u2", "continue", "impression"),                                // another viewer
  };
  ASSERT_TRUE(store->InsertRowEvents(ctx, rows));
  auto stats = store->UserRowStats(ctx, "u1", since);
  ASSERT_TRUE(stats) << stats.error().message();
  // The checks below go by index, so the order is fixed here: "continue" sorts before
  // "for-you:picks".
  std::sort(stats->begin(), stats->end(),
            [](const RowStat& a, const RowStat& b) { return a.RowID < b.RowID; });
  ASSERT_EQ(stats->size(), 2U);
  const RowStat& c = (*stats)[0];
  EXPECT_EQ(c.RowID, "continue");
  EXPECT_EQ(c.RowKind, "kind-select");  // the newest event's
  EXPECT_EQ(c.Impressions, 2);
  EXPECT_EQ(c.Selects, 1);
  // The only focus is dated 1'699'999'000, 1000 seconds before the period.
  EXPECT_EQ(c.Focuses, 0);
  EXPECT_EQ(c.DwellMs, 1500);
  // u2's impression is left out; counting it would give 3 impressions and 2 viewers.
  EXPECT_EQ(c.Viewers, 1);
  // One select over two impressions.
  EXPECT_DOUBLE_EQ(c.SelectRate, 0.5);
  // Selects without impressions rate 0.
  EXPECT_EQ((*stats)[1].Selects, 1);
  EXPECT_EQ((*stats)[1].SelectRate, 0);
  auto none = store->UserRowStats(ctx, "", since);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(Analytics, BrowsingCandidatesScoreFocusSelectAndDwell) {
  // The payload has no space after the colon, while the expected documents below do, as PostgreSQL
  // prints jsonb.
  auto item = [](std::string id) {
    return LibraryItem{.ID = id, .Type = "Movie", .Name = id, .Payload = R"({"Id":")" + id + "\"}"};
  };
  std::vector<LibraryItem> items = {item("picked"), item("looked"), item("tie-old"), item("tie-new")};
  ASSERT_TRUE(store->UpsertLibraryItems(ctx, items, Time::now()));
  // Four focuses make the 8 and 25'000 ms of dwell adds 2, so "looked" scores 10, still below the
  // single select of "picked". The 9'999 ms on "tie-old" is too short to add anything, which
  // leaves it level with "tie-new".
  std::vector<RowEvent> rows = {
      row("u1", "r", "select", "picked", 0, Time::unix(1'700'000'010)),
      row("u1", "r", "focus", "looked", 0),
      row("u1", "r", "focus", "looked", 0),
      row("u1", "r", "focus", "looked", 0),
      row("u1", "r", "focus", "looked", 25'000),  // 8 + 2
      row("u1", "r", "focus", "tie-old", 9'999, Time::unix(1'700'000'001)),
      row("u1", "r", "focus", "tie-new", 0, Time::unix(1'700'000'002)),
      row("u1", "r", "impression", "tie-old"),  // impressions never count
      row("u1", "r", "select", "not-in-library"),
      row("u2", "r", "select", "tie-old"),
  };
  ASSERT_TRUE(store->InsertRowEvents(ctx, rows));
  auto docs = store->BrowsingCandidates(ctx, "u1", Time::unix(1'700'000'000), 10);
  ASSERT_TRUE(docs) << docs.error().message();
  // The tie goes to the later focus, second 2 over second 1. The impression of "tie-old" has the
  // later default time, so this order also shows that impressions do not affect recency, and u2's
  // select does not lift it.
  EXPECT_THAT(*docs, ElementsAre(R"({"Id": "picked"})", R"({"Id": "looked"})",
                                 R"({"Id": "tie-new"})", R"({"Id": "tie-old"})"));
  auto two = store->BrowsingCandidates(ctx, "u1", Time::unix(1'700'000'000), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2U);
}

}  // namespace
}  // namespace halvo::store
