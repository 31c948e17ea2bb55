// Reasons (Why) and related titles (RelatedTo).
#include "recommend/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/timeutil.h"
#include "recommend/engine.h"
#include "recommend/shelves.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::docs;
using testsupport::FakeLibrary;
using testsupport::FakeSource;
using testsupport::item;
using testsupport::ItemSpec;
using testsupport::value;

// A fixed year keeps the recency cases from changing with the wall clock.
constexpr std::int64_t kYear = 2026;

// Runs each item through WhyInYear against one shared taste profile and compares the whole list,
// so a missing, extra or misplaced sentence fails the case.
TEST(WhyTest, Sentences) {
  Profile taste;
  // The weights sit on the edges of the rules: 0.34 is just under the 0.35 threshold, and the
  // genres at 0.5 produce ties that only the byte order of the item's spelling can settle.
  taste.GenreWeights = {{"Drama", 1.2},  {"Crime", 0.4},  {"Action", 0.5},
                        {"Zombie", 0.5}, {"action", 0.5}, {"Weak", 0.34}};
  // The producer outweighs Jane Doe by far, so a missing type filter would show up as the wrong
  // name or an extra sentence.
  taste.PersonWeights = {{"Jane Doe", 0.9}, {"Producer Pete", 5}};
  taste.StudioWeights = {{"A24", 0.4}};

  struct Case {
    std::string name;
    ItemSpec item;
    std::vector<std::string> reasons;
    int limit = 3;
  };
  // Where the limit cuts, the order of the sentences decides: item 7 also qualifies by its rating
  // of 8.25 and its year, but genre, person and studio have already filled the three places.
  const std::vector<Case> cases = {
      {"genre as the item writes it",
       {.id = "1", .name = "X", .genres = {"drama", "Crime"}},
       {"Because you watch drama"}},
      {"below 0.35 is no reason",
       {.id = "2", .name = "X", .genres = {"Weak"}},
       {"Weak from your library"}},
      {"trimmed",
       {.id = "3", .name = "X", .genres = {" Drama ", "Action"}},
       {"Because you watch Drama"}},
      {"a tie goes to the byte-wise first",
       {.id = "4", .name = "X", .genres = {"Zombie", "Action"}},
       {"Because you watch Action"}},
      {"capitals sort first",
       {.id = "4b", .name = "X", .genres = {"action", "Zombie"}},
       {"Because you watch Zombie"}},
      {"rating alone, no sentence 6",
       {.id = "5", .name = "X", .genres = {"Western"}, .rating = 9.04},
       {"Well rated (9.0)"}},
      {"people: actors, directors and writers only",
       {.id = "6",
        .name = "X",
        .people = {{"Producer Pete", "Producer"}, {" Jane Doe ", "Director"}}},
       {"You've watched Jane Doe before"}},
      {"four reasons, three kept",
       {.id = "7",
        .name = "X",
        .genres = {"Drama"},
        .studios = {"a24 "},
        .people = {{"Jane Doe"}},
        .rating = 8.25,
        .year = 2026},
       {"Because you watch Drama", "You've watched Jane Doe before", "More from a24"}},
      {"limit 1",
       {.id = "8", .name = "X", .genres = {"Drama"}, .rating = 8},
       {"Because you watch Drama"},
       1},
      {"limit 0 means 3",
       {.id = "9", .name = "X", .genres = {"Drama"}, .rating = 7.96, .year = 2025},
       {"Because you watch Drama", "Well rated (8.0)", "A recent release"},
       0},
      {"future years are recent", {.id = "10", .name = "X", .year = 2030}, {"A recent release"}},
      {"two years is not recent", {.id = "11", .name = "X", .year = 2024}, {}},
      {"10 and 7.5", {.id = "12", .name = "X", .rating = 10}, {"Well rated (10.0)"}},
      {"7.5 qualifies", {.id = "13", .name = "X", .rating = 7.5}, {"Well rated (7.5)"}},
      {"a blank first genre gives nothing",
       {.id = "14", .name = "X", .genres = {" ", "Drama2"}},
       {}},
  };
  // EXPECT_THAT does not stop the loop, so one run reports all failing cases, each by its name.
  for (const Case& c : cases) {
    EXPECT_THAT(WhyInYear(taste, item(c.item), c.limit, kYear), ElementsAreArray(c.reasons))
        << c.name;
  }
  // A new user and an unrated 2010 film.
  EXPECT_THAT(
      WhyInYear(Profile{},
                item({.id = "n", .name = "N", .genres = {"Thriller", "Crime"}, .year = 2010}), 3,
                kYear),
      ElementsAre("Thriller from your library"));
}

// Joins a real Engine to a fake Emby source, a fake library and a log capture, so a test can set
// the answers and then inspect the titles, the calls made and the warnings written.
class RelatedTest : public ::testing::Test {
 protected:
  // The history holds two played titles without genres, so the profile gains no weight for Drama.
  // That is why the subject's reasons below come down to its rating.
  void SetUp() override {
    engine.Library = &library;
    source.itemsByFilter["IsResumable"] = {};
    source.itemsByFilter["IsFavorite"] = {};
    source.itemsByFilter["IsPlayed"] = {docs({{.id = "seen1", .name = "Seen 1", .played = true},
                                              {.id = "seen2", .name = "Seen 2", .played = true}})};
  }

  // Builds n titles s0, s1 and so on, of which the first `unseen` are unplayed and the rest
  // played; similar(24, 2) leaves just s0 and s1 unplayed.
  static std::vector<ItemSpec> similar(int n, int unseen) {
    std::vector<ItemSpec> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {.id = "s" + std::to_string(i), .name = "S", .genres = {"Drama"}, .played = i >= unseen});
    }
    return out;
  }

  // Members are initialised in declaration order, and engine takes source and log.logger(), so
  // both must stand above it.
  FakeSource source;
  FakeLibrary library;
  testing::LogCapture log;
  Engine engine{source, log.logger()};
  emby::Credentials cred{.UserID = "u1", .Token = "t"};
  Context ctx = Context::background();
  Item subject = item({.id = "subj", .name = "Subject", .genres = {"Drama"}, .rating = 8});
};

// With limit 0 the row size of 20 applies: 20 of the 30 unseen titles come back, and the query
// asks for 40.
TEST_F(RelatedTest, LimitZeroAsksTwiceTheRowSize) {
  source.similar["subj"] = {docs(similar(30, 30))};
  auto got = engine.RelatedTo(ctx, cred, subject, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Items.size(), 20u);
  auto calls = source.calls("Similar");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "subj");
  // The whole query is compared, so a parameter added to or removed from relatedCandidates must be
  // changed here too.
  EXPECT_EQ(calls[0].query, (Query{{"UserId", "u1"},
                                   {"Limit", "40"},
                                   {"Fields", std::string(kShelfFields)},
                                   {"ImageTypeLimit", "1"},
                                   {"EnableImages", "true"},
                                   {"EnableImageTypes", "Backdrop,Primary,Logo"},
                                   {"EnableUserData", "true"}}));
  // Drama weighs nothing in this profile, and "Drama from your library" is held back because the
  // rating already gave a reason.
  EXPECT_THAT(got->Reasons, ElementsAre("Well rated (8.0)"));
}

TEST_F(RelatedTest, FewUnseenFallsBackToTheWholeSimilarList) {
  // Two unseen titles fall short of the minimum row, while the unfiltered list has 24.
  source.similar["subj"] = {docs(similar(24, 2))};
  auto got = engine.RelatedTo(ctx, cred, subject, 12);
  ASSERT_TRUE(got);
  std::vector<std::string> first12;
  for (int i = 0; i < 12; ++i) first12.push_back("s" + std::to_string(i));
  EXPECT_THAT(testsupport::ids(got->Items), ElementsAreArray(first12));
  // The refilled list of 12 reaches the minimum, so the genre fallback must not run.
  EXPECT_TRUE(library.asked.empty());
}

TEST_F(RelatedTest, ShortSimilarListTriesTheLibrary) {
  // The subject itself in Emby's list is removed first.
  auto three = similar(3, 3);
  // Placed second, not first or last, so removal from inside the list is covered, with the order
  // of the others kept.
  three.insert(three.begin() + 1, {.id = "subj", .name = "Subject"});
  source.similar["subj"] = {docs(three)};

  // Seven documents lose the subject and seen1, leaving five, which beats the three similar
  // titles. seen1 carries no played flag here, so it has to be recognised through the history in
  // the profile.
  library.candidates = {docs({{.id = "subj", .name = "Subject", .genres = {"Drama"}},
                              {.id = "seen1", .name = "Seen 1", .genres = {"Drama"}},
                              {.id = "l1", .name = "L1"},
                              {.id = "l2", .name = "L2"},
                              {.id = "l3", .name = "L3"},
                              {.id = "l4", .name = "L4"},
                              {.id = "l5", .name = "L5"}})};
  auto got = engine.RelatedTo(ctx, cred, subject, 12);
  ASSERT_TRUE(got);
  EXPECT_THAT(testsupport::ids(got->Items), ElementsAre("l1", "l2", "l3", "l4", "l5"));
  ASSERT_EQ(library.asked.size(), 1u);
  EXPECT_THAT(library.asked[0].first, ElementsAre("Drama"));
  // Six times the limit of 12.
  EXPECT_EQ(library.asked[0].second, 72);

  // Only two unseen library titles: the three Emby titles stay.
  library.candidates = {docs({{.id = "l1", .name = "L1"}, {.id = "l2", .name = "L2"}})};
  got = engine.RelatedTo(ctx, cred, subject, 12);
  ASSERT_TRUE(got);
  EXPECT_THAT(testsupport::ids(got->Items), ElementsAre("s0", "s1", "s2"));

  // Every library title seen: they still count, unfiltered, when there are more of them.
  source.similar["subj"] = {};
  // Filtering leaves nothing of these two, so genreNeighbours returns them unfiltered, and two is
  // more than the empty similar list.
  library.candidates = {
      docs({{.id = "seen1", .name = "Seen 1"}, {.id = "seen2", .name = "Seen 2"}})};
  got = engine.RelatedTo(ctx, cred, subject, 12);
  ASSERT_TRUE(got);
  EXPECT_THAT(testsupport::ids(got->Items), ElementsAre("seen1", "seen2"));
}

TEST_F(RelatedTest, FailuresAreLoggedAndAnsweredAround) {
  // The history, the similar titles and the library all fail at once. The call must still succeed,
  // with a reason that needs no profile and one warning text for each failure.
  source.itemsByFilter["IsPlayed"] = {{}, "emby: status 500: history down"};
  source.similar["subj"] = {{}, "emby: status 502: similar down"};
  library.candidates = {{}, "store: library candidates: down"};
  auto got = engine.RelatedTo(ctx, cred, subject, 12);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Items, IsEmpty());
  EXPECT_THAT(got->Reasons, ElementsAre("Well rated (8.0)"));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("related profile unavailable; answering without one"));
  EXPECT_THAT(text, HasSubstr("related lookup failed"));
  EXPECT_THAT(text, HasSubstr("related genre fallback failed"));
  EXPECT_THAT(text, HasSubstr("item=subj"));

  // No genres: no library read at all.
  library.asked.clear();
  // Without genres genreNeighbours returns before it touches the library, even though the similar
  // list gave nothing.
  auto bare = engine.RelatedTo(ctx, cred, item({.id = "b", .name = "B", .year = 2010}), 12);
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->Items, IsEmpty());
  EXPECT_TRUE(library.asked.empty());
}

// Covers both moments of cancellation: before the call, which is an error, and during the
// similarity read, which still gives an answer.
TEST_F(RelatedTest, AnEndedContext) {
  auto scope = ctx.withCancel();
  scope.cancel();
  auto got = engine.RelatedTo(scope.ctx(), cred, subject, 12);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(platform::ErrCanceled));
  // The context is checked before the first read, so the source sees no call at all.
  EXPECT_TRUE(source.calls().empty());

  // Cancelled during the similarity read: the reasons, no titles, no fallback, nothing logged.
  class CancellingSource : public FakeSource {
   public:
    // Must be set before Similar is called, which dereferences it without a check.
    const platform::CancelScope* scope = nullptr;
    Result<emby::ItemsResult> Similar(const Context& c, const emby::Credentials&, std::string_view,
                                      const Query&) const override {
      // Cancelling first is what gives c.err() a value to dereference on the next line.
      scope->cancel();
      return platform::Fail(*c.err());
    }
  } cancelling;
  // The signal reads need their usual answers, so that the call gets past the profile and is
  // cancelled in Similar.
  cancelling.itemsByFilter = source.itemsByFilter;
  Engine e(cancelling, log.logger());
  e.Library = &library;
  // A title is on offer, so an untouched library shows that the fallback was skipped and not
  // merely empty.
  library.candidates = {docs({{.id = "l1", .name = "L1"}})};
  auto during = ctx.withCancel();
  cancelling.scope = &during;
  got = e.RelatedTo(during.ctx(), cred, subject, 12);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Reasons, ElementsAre("Well rated (8.0)"));
  EXPECT_THAT(got->Items, IsEmpty());
  EXPECT_TRUE(library.asked.empty());
  // Cancellation is not reported as a failure, neither by the first call nor by this one.
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace halvo::recommend
