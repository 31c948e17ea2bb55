// The ranker's stored inputs against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Checks the Store methods that supply the ranker's inputs by running them against real tables.
// SetUp empties those tables before a test starts, so expected counts depend only on the rows the
// test itself adds. The session and rowEvent helpers write playback and row events directly in
// SQL, while feedback and onboarding go through the store's own setters. Three fixed times place
// events inside or before the window that starts at since. The last test sends its calls with a
// cancelled context to see how failures are worded.
class RankingSignals : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the statement below would still run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "TRUNCATE tracearr_sessions, recommendation_user_profiles, recommendation_actions, "
        "recommendation_onboarding, row_events");
  }

  // One playback row. An unset started stands for a session without a start time, and an empty
  // series means the title counts for itself rather than for a show.
  struct Finished {
    std::string id;
    std::string username;
    std::string item;
    std::string series;
    std::optional<Time> started;
    std::int64_t progress = 0;
    std::int64_t total = 0;
    bool watched = false;
  };
  // The values follow the column order of the statement, so a new column needs its value at the
  // same position. The fingerprint is the same constant for each row because no test here looks at
  // it.
  void session(const Finished& f) {
    exec(
        "INSERT INTO tracearr_sessions (tracearr_session_id, username, emby_item_id, "
        "emby_series_id, started_at, progress_ms, total_duration_ms, watched, "
        "source_fingerprint) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, '\\x00')",
        {f.id, f.username, f.item, f.series, f.started, f.progress, f.total, f.watched});
  }
  // All events share the row id 'r', so a test can separate them only by viewer, kind, title and
  // time.
  void rowEvent(std::string_view user, std::string_view event, std::string_view item, Time at) {
    exec(
        "INSERT INTO row_events (emby_user_id, row_id, event, item_id, occurred_at) "
        "VALUES ($1, 'r', $2, $3, $4)",
        {user, event, item, at});
  }

  const Time since = Time::unix(1'700'000'000);
  const Time inWindow = Time::unix(1'700'000'100);
  // One second earlier than since, which puts it just outside the window.
  const Time before = Time::unix(1'699'999'999);
};

TEST_F(RankingSignals, HouseholdCompletionCountsViewersWhoFinishedEachTitle) {
  int n = 0;
  // Numbers the sessions s1, s2 and so on through the captured counter, so repeated viewings of a
  // title stay separate rows and merging them is left to the query.
  auto add = [&](std::string user, std::string item, std::string series, std::int64_t progress,
                 std::int64_t total, bool watched, std::optional<Time> started) {
    session({"s" + std::to_string(++n), std::move(user), std::move(item), std::move(series),
             started, progress, total, watched});
  };
  // "m1" is finished by four viewers: Ann twice under two spellings of her name, and an
  // empty name is a viewer of its own.
  add("Ann", "m1", "", 90, 100, false, inWindow);  // exactly 90 %
  // The watched flag finishes a title even with a total of 0. If this spelling were a separate
  // viewer, "m1" would have five and "show" would score 3 / 5 = 0.6 instead of 0.75.
  add("ANN", "m1", "", 0, 0, true, inWindow);
  // The progress rule is a ratio, so 1 of 1 is a full viewing however short it is.
  add("bob", "m1", "", 1, 1, false, inWindow);
  add("", "m1", "", 0, 0, true, inWindow);
  add("cy", "m1", "", 0, 0, true, inWindow);
  // Episodes count for their series, once per viewer.
  add("ann", "e1", "show", 0, 0, true, inWindow);
  // A second episode by the same viewer adds nothing. Counting episodes instead would give "show"
  // four and lift its score to 1.0.
  add("ann", "e2", "show", 0, 0, true, inWindow);
  add("bob", "e3", "show", 95, 100, false, inWindow);
  add("cy", "e4", "show", 0, 0, true, inWindow);
  // None of these counts.
  add("dee", "m2", "", 89, 100, false, inWindow);  // 89 %, not watched
  // A zero total must neither divide by zero nor pass as finished.
  add("dee", "m3", "", 50, 0, false, inWindow);    // no total, not watched
  add("dee", "m4", "", 0, 0, true, before);        // before the window
  // A missing start time cannot be placed in the window, so even a watched session is left out.
  add("dee", "m5", "", 0, 0, true, std::nullopt);  // no start time
  // Without an item or a series there is no title to credit, and no entry with an empty key may
  // appear in the result.
  add("dee", "", "", 0, 0, true, inWindow);        // not matched to the library

  auto scores = store->HouseholdCompletionScores(ctx, since);
  ASSERT_TRUE(scores.has_value()) << scores.error().message();
  // Four viewers finished "m1" and three finished "show", giving 4 / 4 = 1.0 and 3 / 4 = 0.75. The
  // viewer "dee" finished nothing that counts and so does not enlarge the divisor.
  EXPECT_THAT(*scores, UnorderedElementsAre(Pair("m1", 1.0), Pair("show", 0.75)));

  // This start lies after all the sessions. A window with no finished title gives an empty map,
  // not an error.
  auto none = store->HouseholdCompletionScores(ctx, Time::unix(1'800'000'000));
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(RankingSignals, StoredDocumentsReadAsEmptyObjectsWithoutARow) {
  // A viewer without a row is not an error: the reader gives an empty object, so the caller always
  // has a document to parse on success.
  auto profile = store->WeightedRecommendationProfile(ctx, "u1");
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(*profile, "{}");
  auto onboarding = store->RecommendationOnboarding(ctx, "u1");
  ASSERT_TRUE(onboarding.has_value()) << onboarding.error().message();
  EXPECT_EQ(*onboarding, "{}");

  exec(
      "INSERT INTO recommendation_user_profiles (emby_user_id, weighted_profile) "
      "VALUES ('u1', '{\"sourceEvents\": 3}')");
  profile = store->WeightedRecommendationProfile(ctx, "u1");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, R"({"sourceEvents": 3})");
}

TEST_F(RankingSignals, ActionsAreOnePerTitleAndOnlyTheTwoWords) {
  // The words are compared exactly: other case, an unknown word, an empty one and a trailing space
  // are all refused, with no folding or trimming.
  for (std::string_view bad : {"More_Like_This", "NOT_FOR_ME", "like", "", "not_for_me "}) {
    auto st = store->SetRecommendationAction(ctx, "u1", "m1", bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(), "store: invalid recommendation action " + platform::quote(bad));
  }
  // The refusals must leave no row behind.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM recommendation_actions"), 0);

  ASSERT_TRUE(store->SetRecommendationAction(ctx, "u1", "m1", "more_like_this").has_value());
  ASSERT_TRUE(store->SetRecommendationAction(ctx, "u1", "m2", "not_for_me").has_value());
  // Shares its title with one viewer's row and its word with another, so the checks below also
  // show that viewers are kept apart.
  ASSERT_TRUE(store->SetRecommendationAction(ctx, "u2", "m1", "not_for_me").has_value());
  // Backdating all rows lets the next write be recognised by its time without relying on the clock
  // moving between two quick statements.
  exec("UPDATE recommendation_actions SET updated_at = '2020-01-01T00:00:00Z'");

  ASSERT_TRUE(store->SetRecommendationAction(ctx, "u1", "m1", "not_for_me").has_value());
  auto actions = store->RecommendationActions(ctx, "u1");
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  std::map<std::string, RecommendationAction> byItem;
  for (auto& a : *actions) byItem[a.ItemID] = a;
  ASSERT_EQ(byItem.size(), 2u);
  EXPECT_EQ(byItem["m1"].Action, "not_for_me");
  // The bound lies in September 2020, after the backdated value and well before any present run.
  EXPECT_GT(byItem["m1"].UpdatedAt, Time::unix(1'600'000'000)) << "the replaced action is new";
  EXPECT_EQ(byItem["m2"].Action, "not_for_me");
  // This is 2020-01-01T00:00:00Z in seconds: replacing the feedback on "m1" must not touch the
  // viewer's other titles.
  EXPECT_EQ(byItem["m2"].UpdatedAt, Time::unix(1'577'836'800));

  ASSERT_TRUE(store->ClearRecommendationAction(ctx, "u1", "m1").has_value());
  // Clearing feedback that was never given succeeds, so callers need not look first.
  ASSERT_TRUE(store->ClearRecommendationAction(ctx, "u1", "never").has_value());
  actions = store->RecommendationActions(ctx, "u1");
  ASSERT_TRUE(actions.has_value());
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ(actions->front().ItemID, "m2");

  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, actions->front()).has_value());
  // The writer puts no space after colons, unlike the documents read back from the database in the
  // other tests.
  EXPECT_EQ(out, R"({"itemId":"m2","action":"not_for_me","updatedAt":")" +
                     actions->front().UpdatedAt.formatRFC3339Nano() + "\"}");
}

TEST_F(RankingSignals, OnboardingIsStoredWholeAndRefusesInvalidJSON) {
  ASSERT_TRUE(
      store->SetRecommendationOnboarding(ctx, "u1", R"({"completed":true,"genres":["Drama"]})")
          .has_value());
  // The second document replaces the first instead of being merged: "completed" and "genres" must
  // be gone afterwards.
  ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, "u1", R"({"prompted":true})").has_value());
  auto doc = store->RecommendationOnboarding(ctx, "u1");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, R"({"prompted": true})");

  auto bad = store->SetRecommendationOnboarding(ctx, "u1", "{not json");
  ASSERT_FALSE(bad.has_value());
  // The database itself refuses the text, and its message arrives without a prefix naming the
  // store operation.
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("ERROR: invalid input syntax for type json"));
  // A refused write leaves the earlier document in place.
  doc = store->RecommendationOnboarding(ctx, "u1");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, R"({"prompted": true})");

  ASSERT_TRUE(store->ClearRecommendationOnboarding(ctx, "u1").has_value());
  // The second call finds no row and still succeeds.
  ASSERT_TRUE(store->ClearRecommendationOnboarding(ctx, "u1").has_value());
  doc = store->RecommendationOnboarding(ctx, "u1");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "{}");
}

TEST_F(RankingSignals, ExposuresCountEachEventKindPerTitleInTheWindow) {
  rowEvent("u1", "impression", "m1", inWindow);
  rowEvent("u1", "impression", "m1", inWindow.add(std::chrono::seconds(5)));
  rowEvent("u1", "focus", "m1", inWindow.add(std::chrono::seconds(7)));
  rowEvent("u1", "select", "m1", inWindow.add(std::chrono::seconds(9)));
  rowEvent("u1", "impression", "m1", before);                            // too old
  rowEvent("u1", "focus", "m2", inWindow.add(std::chrono::seconds(3)));  // focused, never shown
  rowEvent("u1", "impression", "", inWindow);                            // no title
  // An event of a kind that has no counter still brings its title into the result.
  rowEvent("u1", "dwell", "m3", inWindow);                               // another kind
  rowEvent("u2", "impression", "m1", inWindow);                          // another viewer

  auto got = store->UserItemExposures(ctx, "u1", since);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::map<std::string, ItemExposureStat> byItem;
  for (auto& e : *got) byItem[e.ItemID] = e;
  // "m1", "m2" and "m3"; the event without a title adds no entry.
  ASSERT_EQ(byItem.size(), 3u);
  const auto& m1 = byItem["m1"];
  // The impressions at 0 and 5 seconds count. The one before the window and the one by "u2" would
  // otherwise make it four.
  EXPECT_EQ(std::tuple(m1.Impressions, m1.Focuses, m1.Selects), std::tuple(2, 1, 1));
  // The select at 9 seconds sets the time, not the last impression at 5.
  EXPECT_EQ(m1.LastShown, inWindow.add(std::chrono::seconds(9)));
  const auto& m2 = byItem["m2"];
  EXPECT_EQ(std::tuple(m2.Impressions, m2.Focuses, m2.Selects), std::tuple(0, 1, 0));
  EXPECT_EQ(m2.LastShown, inWindow.add(std::chrono::seconds(3)));
  const auto& m3 = byItem["m3"];
  // A listed title can have zero in all three counts, so a rate per impression has to allow for a
  // zero divisor.
  EXPECT_EQ(std::tuple(m3.Impressions, m3.Focuses, m3.Selects), std::tuple(0, 0, 0));
}

TEST_F(RankingSignals, FailedStatementsCarryTheirOperationsPrefix) {
  auto scope = ctx.withCancel();
  scope.cancel();
  // This refers to the context held by scope, which therefore has to outlive the calls below.
  const platform::Context& cancelled = scope.ctx();
  auto scores = store->HouseholdCompletionScores(cancelled, since);
  ASSERT_FALSE(scores.has_value());
  EXPECT_THAT(scores.error().message(),
              ::testing::StartsWith("store: household completion scores: "));
  auto profile = store->WeightedRecommendationProfile(cancelled, "u1");
  ASSERT_FALSE(profile.has_value());
  EXPECT_THAT(profile.error().message(),
              ::testing::StartsWith("store: weighted recommendation profile: "));
  // A valid word is used so that the statement is what fails, not the check of the word.
  auto set = store->SetRecommendationAction(cancelled, "u1", "m1", "not_for_me");
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error().message(), ::testing::StartsWith("store: set recommendation action: "));
  auto actions = store->RecommendationActions(cancelled, "u1");
  ASSERT_FALSE(actions.has_value());
  EXPECT_THAT(actions.error().message(), ::testing::StartsWith("store: recommendation actions: "));
  auto exposures = store->UserItemExposures(cancelled, "u1", since);
  ASSERT_FALSE(exposures.has_value());
  EXPECT_THAT(exposures.error().message(), ::testing::StartsWith("store: user item exposures: "));
}

}  // namespace
}  // namespace halvo::store
