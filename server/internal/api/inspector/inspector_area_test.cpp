// The ranking inspector against the real PostgreSQL and the stand-in Emby: contexts, shelves,
// the permission check as the member, and the read-only answer.
#include "api/inspector/inspector_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/test_support.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::serve;

// The ASSERT lines stop the test before an empty optional would be dereferenced.
TEST(PressureTest, ContextsAndTheirIntents) {
  ASSERT_TRUE(pressureTestIntent("default").has_value());
  EXPECT_EQ(pressureTestIntent("default")->ID, "admin:default");
  auto hidden = pressureTestIntent("hidden");
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE(hidden->HiddenLibrary && hidden->UnseenOnly);
  auto bedtime = pressureTestIntent("bedtime");
  ASSERT_TRUE(bedtime.has_value());
  EXPECT_TRUE(bedtime->PreferShort);
  EXPECT_EQ(bedtime->MaxRuntimeMins, 60);
  EXPECT_TRUE(pressureTestIntent("new-releases")->NewReleasesOnly);
  // Names are case sensitive, and an empty one is unknown at this level; only the handler turns it
  // into "default".
  EXPECT_FALSE(pressureTestIntent("Hidden").has_value());
  EXPECT_FALSE(pressureTestIntent("").has_value());
}

// The cases sit on the edges of each condition: compatibility 0.2 against 0.3, and runtimes of 14,
// 15, 50 and 51 minutes. Whole lists are compared, so shelf order is checked too.
TEST(PressureTest, ShelvesAnEntryQualifiesFor) {
  struct Case {
    const char* name;
    std::string kind, genre, source, type;
    double compatibility;
    std::int64_t minutes;
    std::vector<std::string> rows;
  } cases[] = {
      {"pick-up",
       "pick-up",
       "",
       "",
       "Series",
       0,
       90,
       {"Top picks for you", "Pick this show up again"}},
      {"everything",
       "because",
       "Drama",
       "Heat",
       "Series",
       0.3,
       50,
       {"Top picks for you", "Because you finished Heat", "More Drama for you",
        "Plays well on this TV", "One episode before bed", "Hidden in your library"}},
      {"a series of 51 minutes",
       "genre",
       "",
       "",
       "Series",
       0.2,
       51,
       {"Top picks for you", "Hidden in your library"}},
      {"a series of 14 minutes",
       "genre",
       "",
       "",
       "Series",
       0,
       14,
       {"Top picks for you", "Hidden in your library"}},
      {"a series of 15 minutes",
       "genre",
       "",
       "",
       "Series",
       0,
       15,
       {"Top picks for you", "One episode before bed", "Hidden in your library"}},
      {"a film never",
       "genre",
       "",
       "",
       "Movie",
       0,
       30,
       {"Top picks for you", "Hidden in your library"}},
  };
  for (const Case& c : cases) {
    store::PreparedForYouItem entry;
    entry.ReasonKind = c.kind;
    entry.ReasonGenre = c.genre;
    entry.ReasonSourceTitle = c.source;
    entry.CompatibilityScore = c.compatibility;
    entry.RuntimeMinutes = c.minutes;
    recommend::Item item;
    // Type is the only field of the item that eligibleRows reads; the rest comes from the entry.
    item.Type = c.type;
    EXPECT_EQ(eligibleRows(entry, item), c.rows) << c.name;
  }
}

// Each test starts with emptied recommendation tables and bob signed in, but without a pool. Tests
// that need one call poolOfFilms.
class Inspector : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "TRUNCATE library_items, recommendation_user_profiles, for_you_candidates, "
        "recommendation_actions, recommendation_onboarding CASCADE");
    // Must match the bearer token that get() sends.
    cfg.AdminToken = "admin-secret";
    rebuild();
    // Gives bob the active session without which the handler answers 409.
    session = signInAs("tok-1", "bob");
  }
  // The query is appended as it stands, so callers do their own percent encoding, as with
  // "userId=%20".
  platform::http::ResponseRecorder get(const std::string& query) {
    return serve(routes(), "GET", "/admin/api/recommendations?" + query,
                 {{"Authorization", "Bearer admin-secret"}});
  }
  // Imports the stand-in's films into the library and makes them bob's pool, in order.
  std::vector<std::string> poolOfFilms(std::size_t n) {
    std::vector<std::string> ids = fakeEmby.ids("Movie");
    // The minimum keeps resize from growing the list with empty ids.
    ids.resize(std::min(n, ids.size()));
    std::vector<store::LibraryItem> items;
    for (const std::string& id : ids) {
      store::LibraryItem li;
      li.ID = id;
      li.Type = "Movie";
      li.Name = "film " + id;
      li.Payload = *fakeEmby.itemJSON(id);
      items.push_back(li);
    }
    EXPECT_TRUE(store->UpsertLibraryItems(ctx, items, platform::Time::now()).has_value());
    store::RecommendationProfile profile;
    profile.EmbyUserID = session.EmbyUserID;
    profile.GenreAffinity = profile.TitleAffinity = profile.StudioAffinity = "{}";
    profile.ContextAffinity = profile.CodecOutcomes = profile.WeightedProfile = "{}";
    profile.AlgorithmVersion = "v-test";
    profile.BuiltAt = platform::Time::now();
    std::vector<store::ForYouCandidate> candidates;
    // Ranks start at 1 and scores fall by 0.1, so four films get 1.0, 0.9, 0.8 and 0.7. Only the
    // first is a pick-up with compatibility above 0.2, which sets its shelves apart from the
    // others.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      store::ForYouCandidate c;
      c.ItemID = ids[i];
      c.BaseRank = static_cast<std::int64_t>(i + 1);
      c.BaseScore = 1.0 - 0.1 * static_cast<double>(i);
      c.RuntimeMinutes = 100;
      c.CompatibilityScore = i == 0 ? 0.5 : 0;
      c.ReasonKind = i == 0 ? "pick-up" : "genre";
      candidates.push_back(c);
    }
    EXPECT_TRUE(store->ReplaceForYouPool(ctx, profile, candidates).has_value());
    return ids;
  }
  store::Session session;
};

// The last case needs a known user with an active session, because the context is checked only
// after those lookups. Bob has no pool here, and that alone does not cause a refusal.
TEST_F(Inspector, RefusalsInTheirOrder) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "userId is required"},
      {"userId=%20", 400, "userId is required"},
      {"userId=nobody", 404, "unknown user"},
      {"userId=" + session.EmbyUserID + "&context=Hidden", 400, "unknown pressure-test context"},
  };
  for (const Case& c : cases) {
    auto rec = get(c.query);
    EXPECT_EQ(rec.code(), c.status) << c.query;
    // Compares the whole body, including the trailing newline.
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.query;
  }
}

// Neither an empty pool nor an unreadable "at" is an error: both still give a full 200 answer.
TEST_F(Inspector, AMemberWithoutAPoolStillShowsProfileAndFeedback) {
  ASSERT_TRUE(store->SetRecommendationAction(ctx, session.EmbyUserID, "gone-item", "not_for_me"));
  auto rec = get("userId=" + session.EmbyUserID + "&at=not-a-time");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = platform::json::parse(rec.body());
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> members;
  // Members are collected in document order and ElementsAre compares in order, so this pins the
  // sequence of keys as well as their names.
  for (const auto& m : doc->root().members()) members.emplace_back(m.key);
  EXPECT_THAT(members, ElementsAre("user", "context", "generatedAt", "profile", "profileMeta",
                                   "actions", "poolCandidates", "permissionEligible", "items"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("context":"default")"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("poolCandidates":0,"permissionEligible":0,"items":[]})"));
  // Feedback on a title no longer in the library is listed without a title.
  EXPECT_THAT(rec.body(), HasSubstr(R"("actions":[{"itemId":"gone-item","action":"not_for_me",)"));
  // algorithmVersion directly follows sourceEvents, which shows that all three times are left out
  // when no profile is stored.
  EXPECT_THAT(rec.body(), HasSubstr(R"("profileMeta":{"sourceEvents":0,"algorithmVersion":""})"));
}

TEST_F(Inspector, RanksWhatTheMemberMaySeeAndWritesNothing) {
  const std::vector<std::string> ids = poolOfFilms(4);
  ASSERT_EQ(ids.size(), 4u);
  // Hides the fourth film from bob, while the next line spoils the third one's document. The first
  // two films are left to be ranked.
  fakeEmby.hideFromUser("bob", ids[3]);
  // An empty array is valid JSON but yields no item, so the entry falls out at the decoding step
  // and not at the permission filter.
  exec("UPDATE library_items SET payload = '[]'::jsonb WHERE id = $1", {ids[2]});
  const auto before = scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates");

  // limit=0 does not mean an empty list: the shelves expected below still come back. The fixed
  // moment makes generatedAt predictable.
  auto rec = get("userId=" + session.EmbyUserID + "&limit=0&at=2026-01-02T20:00:00Z");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("generatedAt":"2026-01-02T20:00:00Z")"));
  // Four in the pool; one hidden from bob at Emby, one whose document no longer decodes.
  EXPECT_THAT(rec.body(), HasSubstr(R"("poolCandidates":4,"permissionEligible":2,)"));
  // The closing bracket is part of the match, so it also proves that "Hidden in your library" does
  // not follow for the pick-up title.
  EXPECT_THAT(rec.body(),
              HasSubstr(R"("eligibleRows":["Top picks for you","Pick this show up again",)"
                        R"("Plays well on this TV"])"));
  // No exposures were recorded, so the default value is written: zero counts and a year 1
  // timestamp.
  EXPECT_THAT(rec.body(), HasSubstr(R"("exposure":{"impressions":0,"focuses":0,"selects":0,)"
                                    R"("lastShown":"0001-01-01T00:00:00Z"})"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("profileMeta":{"sourceEvents":0,"builtAt":)"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("algorithmVersion":"v-test"})"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates"), before);

  // When Emby cannot answer, nothing is eligible.
  fakeEmby.addFault({.path = "/Users/*", .times = 0, .status = 500});
  // The answer stays 200 and still counts four pool entries, since those come from the store; only
  // the eligible count and the items drop to nothing.
  auto closed = get("userId=" + session.EmbyUserID);
  EXPECT_EQ(closed.code(), 200);
  EXPECT_THAT(closed.body(), HasSubstr(R"("poolCandidates":4,"permissionEligible":0,"items":[]})"));
}

}  // namespace
}  // namespace halvo::api
