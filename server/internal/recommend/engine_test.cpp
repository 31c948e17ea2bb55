// The engine's defaults and curated catalogue, the weights overlay, and the signal reads.
#include "recommend/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Answer;
using testsupport::docs;
using testsupport::FakeSource;
using testsupport::ItemSpec;
using testsupport::value;

TEST(EngineTest, NewEngineDefaults) {
  FakeSource source;
  // The engine borrows the source, so `source` is declared first and destroyed last.
  Engine e(source, logging::Logger());
  EXPECT_EQ(e.MinRowItems, 4);
  EXPECT_EQ(e.MaxSimilarRows, 3);
  EXPECT_EQ(e.SeedPool, 12);
  EXPECT_EQ(e.RowSize, 20);
  EXPECT_EQ(e.WeightedConfig, DefaultWeightedConfig());
  EXPECT_EQ(e.Library, nullptr);
  EXPECT_EQ(e.Behavior, nullptr);
  EXPECT_FALSE(e.Location);
  EXPECT_FALSE(e.Now);

  // An assertion rather than an expectation, because the fixed indexes below would run past the
  // end of a shorter list.
  ASSERT_EQ(e.CuratedRows.size(), 27u);
  EXPECT_EQ(e.CuratedRows.front().ID, "curated:apple-tv");
  EXPECT_EQ(e.CuratedRows.back().ID, "curated:movies:studio:studio-ghibli");
  for (std::size_t i = 0; i < e.CuratedRows.size(); ++i) {
    // The four show shelves at 0 to 3 need no affinity; every movie shelf from index 4 on does.
    // The index is printed on failure to show which shelf broke the rule.
    EXPECT_EQ(e.CuratedRows[i].RequireAffinity, i >= 4) << i;
    EXPECT_TRUE(e.CuratedRows[i].ID.starts_with("curated:"));
  }
  // Index 16 is the thirteenth movie genre: 4 show shelves and 12 genres come before it. Comparing
  // the whole struct checks every field the genre builder sets.
  const CuratedRow& scifi = e.CuratedRows[16];
  EXPECT_EQ(scifi, (CuratedRow{"curated:movies:genre:science-fiction",
                               "Science Fiction Movies",
                               "movies",
                               {"Movie"},
                               {"Science Fiction"},
                               {},
                               true}));
  // Studio shelves begin at 4 + 14 = 18, so 20 is the third of them and 24 the seventh.
  EXPECT_EQ(e.CuratedRows[20].Title, "More from Marvel Studios");
  EXPECT_EQ(e.CuratedRows[24].Title, "More from Universal");
  EXPECT_THAT(e.CuratedRows[24].Studios, ElementsAre("Universal Pictures", "Universal Studios"));
  EXPECT_EQ(e.CuratedRows[0].Kind, "shows");
  EXPECT_THAT(e.CuratedRows[0].ItemTypes, ElementsAre("Series"));

  // The lambda holds `fixed` by reference, so now() may be called only while this local is alive.
  const platform::Time fixed = platform::Time::unix(1'700'000'000);
  e.Now = [&] { return fixed; };
  EXPECT_EQ(e.now(), fixed);
}

TEST(WeightedConfigTest, OverlayNamesFieldsInAnyCase) {
  WeightedConfig defaults = DefaultWeightedConfig();
  EXPECT_EQ(defaults.MinimumEvidence, 2);
  EXPECT_EQ(defaults.ExplicitNegativeScore, -1000);

  // An all-lower-case key still reaches ExplorationRate. Comparing whole structs also proves that
  // no other field moved.
  WeightedConfig only = OverlayWeightedConfig(R"({"explorationrate":0.15})");
  WeightedConfig expected = defaults;
  expected.ExplorationRate = 0.15;
  EXPECT_EQ(only, expected);

  // Wrong types leave their fields at the default; the rest still apply.
  WeightedConfig mixed = OverlayWeightedConfig(
      R"({"MinimumEvidence":2.5,"MAXLEADPERSON":5,"IgnoredPenalty":"0.3","unknown":1,)"
      R"("ContextWeight":null,"CompletionWeight":1e400,"NewReleaseDays":90})");
  // Only two of the seven keys take effect. A fraction for a whole-number field, a number in
  // quotes, null, and 1e400, which is too large for a double, each leave the default, and the
  // unknown key is ignored.
  expected = defaults;
  expected.MaxLeadPerson = 5;
  expected.NewReleaseDays = 90;
  EXPECT_EQ(mixed, expected);

  // Text that does not parse and valid JSON that is not an object both give the plain defaults.
  // The fourth text lacks its closing brace, so its complete first pair must not be applied
  // either.
  for (std::string_view text : {"", "not json", "[1,2]", R"({"ExplorationRate":0.5)", "null"}) {
    EXPECT_EQ(OverlayWeightedConfig(text), defaults) << text;
  }
}

// The three history reads: what is asked, the order of the results, failures.
class SignalsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and `engine` takes both `source` and `log`, so it has
  // to stay below them.
  FakeSource source;
  testing::LogCapture log;
  Engine engine{source, log.logger()};
  emby::Credentials cred{.UserID = "u1", .Token = "t"};
  Context ctx = Context::background();
};

TEST_F(SignalsTest, AsksThreeQueriesAndJoinsTheHistory) {
  source.itemsByFilter["IsResumable"] = {
      docs({{.id = "r1", .name = "R1"}, {.id = "r2", .name = "R2"}})};
  // Three documents go in and one comes out: the second is not JSON and the third has an empty Id.
  // Neither makes the read fail.
  source.itemsByFilter["IsPlayed"] = {
      {testsupport::itemJSON({.id = "p1", .name = "P1"}), "not json", R"({"Id":""})"}};
  source.itemsByFilter["IsFavorite"] = {docs({{.id = "f1", .name = "F1"}})};

  auto got = engine.gatherSignals(ctx, cred);
  ASSERT_TRUE(got) << got.error().message();
  // In-progress titles come before played ones whichever read finishes first.
  EXPECT_THAT(testsupport::ids(got->History), ElementsAre("r1", "r2", "p1"));
  EXPECT_THAT(testsupport::ids(got->Favourites), ElementsAre("f1"));

  // The reads run side by side, so the order of the recorded calls is not fixed; keying them by
  // Filters makes the checks independent of it.
  auto calls = source.calls("Items");
  ASSERT_EQ(calls.size(), 3u);
  std::map<std::string, Query> byFilter;
  for (auto& c : calls) byFilter[value(c.query, "Filters")] = c.query;
  const std::string fields =
      "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,SeriesName,"
      "ProductionYear,PremiereDate,RunTimeTicks";
  // Query is a vector of pairs, so this equality pins the order of the parameters as well as their
  // values.
  EXPECT_EQ(byFilter["IsResumable"], (Query{{"Recursive", "true"},
                                            {"Fields", fields},
                                            {"EnableUserData", "true"},
                                            {"EnableImages", "false"},
                                            {"Filters", "IsResumable"},
                                            {"IncludeItemTypes", "Movie,Episode"},
                                            {"SortBy", "DatePlayed"},
                                            {"SortOrder", "Descending"},
                                            {"Limit", "5000"}}));
  EXPECT_EQ(value(byFilter["IsPlayed"], "IncludeItemTypes"), "Movie,Episode,Series");
  EXPECT_EQ(value(byFilter["IsPlayed"], "Limit"), "5000");
  EXPECT_EQ(value(byFilter["IsFavorite"], "IncludeItemTypes"), "Movie,Series");
  EXPECT_EQ(value(byFilter["IsFavorite"], "SortBy"), "SortName");
  // Favourites are sorted by name with no SortOrder sent at all, unlike the in-progress read.
  EXPECT_EQ(value(byFilter["IsFavorite"], "SortOrder"), "<absent>");
  EXPECT_EQ(value(byFilter["IsFavorite"], "Limit"), "40");
}

// No answers are set up for any filter, so all three reads succeed with nothing in them.
TEST_F(SignalsTest, NothingWatchedIsNoError) {
  auto got = engine.gatherSignals(ctx, cred);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->History.empty() && got->Favourites.empty());
}

// A source whose played read fails while the other two are still running: they wait for it.
class SlowSource : public FakeSource {
 public:
  // Items is const, so the state it changes has to be mutable; the counter is atomic because two
  // reads may finish at the same moment.
  mutable std::atomic<int> finished{0};
  mutable std::promise<void> failing;
  // Shared because two reads wait on it. It is taken from `failing`, which must therefore be
  // declared first.
  std::shared_future<void> failed = failing.get_future().share();
  Result<emby::ItemsResult> Items(const Context& ctx, const emby::Credentials& cred,
                                  const Query& query) const override {
    if (value(query, "Filters") == "IsPlayed") {
      // Releases the two waiting reads. A promise can be set only once, so one SlowSource serves a
      // single gatherSignals call.
      failing.set_value();
      return platform::Fail("emby: status 500: boom");
    }
    // Blocks until the played read has begun to fail, so this test would hang if the reads ran one
    // after another with a different one first.
    failed.wait();
    auto r = FakeSource::Items(ctx, cred, query);
    finished++;
    return r;
  }
};

TEST_F(SignalsTest, OneFailedReadFailsTheWholeAfterTheOthersFinish) {
  SlowSource slow;
  Engine e(slow, log.logger());
  auto got = e.gatherSignals(ctx, cred);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "emby: status 500: boom");
  // Both other reads were complete when gatherSignals returned. Had it returned early, they could
  // still be using `slow` and `ctx` after the test had destroyed them.
  EXPECT_EQ(slow.finished.load(), 2);
}

TEST_F(SignalsTest, BrowsingAddsTasteOnlyFromTheLastThirtyDays) {
  class Behaviour : public BehaviorSource {
   public:
    // Record the arguments of the last call from inside a const method, so the test can check the
    // window and the limit.
    mutable platform::Time since;
    mutable int limit = 0;
    bool fail = false;
    Result<std::vector<std::string>> BrowsingCandidates(const Context&, std::string_view user,
                                                        const platform::Time& s,
                                                        int l) const override {
      since = s;
      limit = l;
      if (fail) return platform::Fail("store: browsing candidates: down");
      std::vector<std::string> out;
      // Eleven items give indexes 0 to 10. Each has its own genre and studio, so no weights add up
      // and G10 shows the decay of the last position alone.
      for (int i = 0; i < 11; ++i) {
        out.push_back(testsupport::itemJSON({.id = std::string(user) + std::to_string(i),
                                             .name = "B",
                                             .genres = {"G" + std::to_string(i)},
                                             .studios = {"S" + std::to_string(i)}}));
      }
      return out;
    }
  } behaviour;
  engine.Behavior = &behaviour;
  Profile p;
  // The step reads the wall clock itself, so the test brackets the call: `since` must lie between
  // these two times, each moved back 720 hours, which is 30 days.
  const platform::Time before = platform::Time::now();
  auto browsed = engine.applyBrowsingSignals(ctx, p, "u1", 40, "browsing signals unavailable");
  const platform::Time after = platform::Time::now();
  EXPECT_EQ(browsed.size(), 11u);
  EXPECT_EQ(behaviour.limit, 40);
  EXPECT_GE(behaviour.since, before.add(-std::chrono::hours(720)));
  EXPECT_LE(behaviour.since, after.add(-std::chrono::hours(720)));
  EXPECT_NEAR(p.GenreWeights.at("G10"), 0.2389, 1e-4);  // 0.55 x 0.92^10
  // A studio gains 0.4 of what the genre gains: 0.4 x 0.2389 is about 0.0956.
  EXPECT_NEAR(p.StudioWeights.at("S10"), 0.4 * 0.2389, 1e-4);
  EXPECT_TRUE(p.Seen.empty());  // browsing is taste, not viewing

  // A fresh profile shows that a failed read adds no taste; `p` already holds weights from the
  // first call.
  behaviour.fail = true;
  Profile q;
  EXPECT_TRUE(
      engine.applyBrowsingSignals(ctx, q, "u1", 40, "browsing signals unavailable").empty());
  EXPECT_TRUE(q.GenreWeights.empty());
  // The log must carry both the caller's message and the source's own error, since the empty
  // result alone does not reveal a failure.
  EXPECT_THAT(log.text(), HasSubstr("browsing signals unavailable"));
  EXPECT_THAT(log.text(), HasSubstr("store: browsing candidates: down"));
}

}  // namespace
}  // namespace halvo::recommend
