// The search history against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what the store keeps, drops and returns of viewers' searches, and the exact JSON of its
// records. Each test starts from an emptied table, places rows of a chosen age with seed(), then
// calls the store and reads back through its listing methods or a plain row count. Seeded ages
// count from the database's now(), while the cutoffs of reads come from the test's own clock, so
// the ages stand well clear of the cutoffs.
class SearchHistory : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only ends that call, so this one has to stop by
    // itself before it touches the table.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE search_history");
  }

  // A row recorded `ago` (an interval text) before now.
  void seed(std::string_view user, std::string_view query, std::string_view ago) {
    // Going round RecordSearch lets a test choose the age, and keeps the repeat check and the
    // pruning away from the row.
    exec(
        "INSERT INTO search_history (emby_user_id, query, occurred_at) "
        "VALUES ($1, $2, now() - $3::interval)",
        {user, query, ago});
  }
  void record(std::string_view user, std::string_view query) {
    auto st = store->RecordSearch(ctx, user, query);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::int64_t rows(std::string_view user) {
    // Counts stored rows as they are, including repeats and old rows that recent() would not show.
    return scalar<std::int64_t>("SELECT count(*) FROM search_history WHERE emby_user_id = $1",
                                {user});
  }
  std::vector<std::string> recent(std::string_view user, int limit = 10) {
    auto r = store->RecentSearches(ctx, user, Time::now().add(-std::chrono::hours(720)), limit);
    // A function that returns a value cannot use ASSERT, so a failed read is reported here and
    // then yields an empty list.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
  static Time longAgo() { return Time::now().add(-std::chrono::hours(24 * 365)); }
};

TEST_F(SearchHistory, ARepeatWithinThirtySecondsInAnyCaseIsStoredOnce) {
  seed("u-1", "Alien", "10 seconds");
  record("u-1", "ALIEN");
  EXPECT_EQ(rows("u-1"), 1);

  // At 31 seconds the only row is just past the thirty-second window, so the same text is stored
  // again and the count goes from 1 to 2.
  exec("UPDATE search_history SET occurred_at = now() - interval '31 seconds'");
  record("u-1", "alien");
  EXPECT_EQ(rows("u-1"), 2);

  // Another viewer's fresh row never holds this viewer's search back.
  record("u-2", "alien");
  EXPECT_EQ(rows("u-2"), 1);
}

TEST_F(SearchHistory, RecordingPrunesOnlyThatViewersOldRows) {
  // 721 and 719 hours lie one hour to either side of the 720-hour limit: the first row goes, the
  // second stays beside the new one.
  seed("u-1", "old one", "721 hours");
  seed("u-1", "young one", "719 hours");
  seed("u-2", "other old", "800 hours");
  record("u-1", "new one");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM search_history WHERE query = 'old one'"), 0);
  EXPECT_EQ(rows("u-1"), 2);
  EXPECT_EQ(rows("u-2"), 1);
}

TEST_F(SearchHistory, ABatchIsRecordedAsEachInTurnWouldBe) {
  seed("u-1", "Alien", "10 seconds");
  seed("u-1", "old one", "721 hours");
  seed("u-3", "other old", "800 hours");
  const std::vector<SearchRecord> batch = {
      {"u-1", "ALIEN"},                                    // a repeat of a fresh row
      {"u-1", "Dune"},  {"u-2", "dune"}, {"u-1", "DUNE"},  // a repeat within the batch
      {"u-2", "Heat"},
  };
  ASSERT_TRUE(store->RecordSearches(ctx, batch).has_value());
  ASSERT_TRUE(store->RecordSearches(ctx, {}).has_value());
  // u-1 keeps the seeded Alien and gains one Dune, as ALIEN and DUNE are both repeats.
  EXPECT_EQ(recent("u-1"), (std::vector<std::string>{"Dune", "Alien"}));
  // Within a batch the later record counts as the newer, so Heat comes before dune.
  EXPECT_EQ(recent("u-2"), (std::vector<std::string>{"Heat", "dune"}));
  // Only the recording viewers' old rows are pruned.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM search_history WHERE query = 'old one'"), 0);
  EXPECT_EQ(rows("u-3"), 1);
}

TEST_F(SearchHistory, RecentSearchesAreDistinctWithoutCaseNewestFirstInTheirLastForm) {
  seed("u-1", "DUNE", "48 hours");
  seed("u-1", "matrix", "30 hours");
  seed("u-1", "dune", "24 hours");
  seed("u-1", "alien", "1 hour");
  seed("u-1", "ancient", "721 hours");  // before the window
  seed("u-2", "someone else", "1 hour");
  // The two forms of dune take the place of the later one: 24 hours is newer than matrix at 30,
  // though 48 is not.
  EXPECT_THAT(recent("u-1"), ElementsAre("alien", "dune", "matrix"));
  EXPECT_THAT(recent("u-1", 2), ElementsAre("alien", "dune"));
  EXPECT_THAT(recent("u-1", 0), IsEmpty());
  EXPECT_THAT(recent("nobody"), IsEmpty());
}

TEST_F(SearchHistory, HouseholdTermsEventsAndTotals) {
  seed("u-1", "Alien", "3 hours");
  seed("u-2", "alien", "2 hours");
  seed("u-1", "dune", "1 hour");
  seed("u-1", "matrix", "30 minutes");

  auto terms = store->SearchTerms(ctx, longAgo(), 25);
  ASSERT_TRUE(terms.has_value()) << terms.error().message();
  ASSERT_EQ(terms->size(), 3u);
  EXPECT_EQ((*terms)[0].Query, "alien");  // the later row's form
  EXPECT_EQ((*terms)[0].Searches, 2);
  EXPECT_EQ((*terms)[0].Viewers, 2);
  // Equal counts: the most recent first.
  EXPECT_EQ((*terms)[1].Query, "matrix");
  EXPECT_EQ((*terms)[2].Query, "dune");

  // Events are single rows, so the limit of 2 returns the newest two of the four.
  auto events = store->SearchEvents(ctx, longAgo(), 2);
  ASSERT_TRUE(events.has_value()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Query, "matrix");
  EXPECT_EQ((*events)[0].UserID, "u-1");
  EXPECT_EQ((*events)[0].Username, "");
  EXPECT_EQ((*events)[1].Query, "dune");

  // A cutoff of 150 minutes leaves out the Alien of 3 hours ago. The remaining three rows hold
  // three texts, and u-2 still counts through the alien of 2 hours ago.
  auto totals = store->SearchTotals(ctx, Time::now().add(-std::chrono::minutes(150)));
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(totals->Searches, 3);
  EXPECT_EQ(totals->Queries, 3);
  EXPECT_EQ(totals->Viewers, 2);
}

TEST_F(SearchHistory, JSONForms) {
  const Time at = *Time::parseRFC3339("2024-05-01T10:00:00Z");
  const auto encode = [](const auto& record) {
    std::string body;
    platform::json::Writer w(body);
    EXPECT_TRUE(writeJSON(w, record).has_value());
    return body;
  };
  EXPECT_EQ(encode(SearchTotals{.Searches = 3, .Queries = 2, .Viewers = 2}),
            R"({"searches":3,"queries":2,"viewers":2})");
  EXPECT_EQ(encode(SearchEvent{.Query = "q", .UserID = "u", .OccurredAt = at}),
            R"({"query":"q","userId":"u","username":"","occurredAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(encode(SearchTerm{.Query = "q", .Searches = 2, .Viewers = 1, .LastAt = at}),
            R"({"query":"q","searches":2,"viewers":1,"lastAt":"2024-05-01T10:00:00Z"})");
}

}  // namespace
}  // namespace halvo::store
