// The recommendation engine over its real sources: the Emby client against the stand-in Emby
// and the store holding the stand-in's imported library.
#include "api/recommend_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "api/engine_test_support.h"
#include "api/test_support.h"
#include "platform/json/json.h"
#include "recommend/explain.h"

namespace halvo::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives each test an engine built over the real client and store, plus credentials for the viewer
// "alice". SetUp has to run in order: the base fixture, an emptied library, the engine, then the
// sign-in.
class RecommendSourcesTest : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this one by itself, so it returns
    // before touching a database or client that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Clears rows left by earlier tests, so the shelves do not depend on what ran before.
    exec("TRUNCATE library_items, sync_runs CASCADE");
    ASSERT_NO_FATAL_FAILURE(recs.build(ctx, *embyClient, *store, fakeEmby, log.logger()));
    cred = {.UserID = fakeEmby.userID("alice"), .Token = fakeEmby.signIn("alice")};
  }

  // The ids of a row's documents.
  static std::vector<std::string> ids(const recommend::Row& row) {
    std::vector<std::string> out;
    // Decode works on a list of document texts, so the lambda first copies each item's raw bytes
    // into strings.
    for (const auto& item : recommend::Decode([&] {
           std::vector<std::string> docs;
           for (const auto& raw : row.Items) docs.emplace_back(raw.bytes());
           return docs;
         }())) {
      out.push_back(item.ID);
    }
    return out;
  }

  testing::EngineOverLibrary recs;
  emby::Credentials cred;
};

// Checks the shape of the home rows rather than exact titles: sizes, no repeats among curated
// shelves, unseen titles in the similar shelves, and which kinds appear.
TEST_F(RecommendSourcesTest, AViewerWithHistoryGetsEveryKindOfShelf) {
  auto rows = recs.engine->BuildRowsForUser(ctx, cred, "alice");
  ASSERT_TRUE(rows) << rows.error().message();
  // A built result alone does not prove that all went well, so the log must also be free of
  // warnings.
  EXPECT_THAT(log.text(), Not(HasSubstr("WARN"))) << log.text();

  std::vector<std::string> kinds;
  // Shared by all the curated rows: insert reports false in second when an id was already taken,
  // so a title on two curated shelves fails the test.
  std::set<std::string> curatedItems;
  for (const auto& row : *rows) {
    kinds.push_back(row.Kind);
    const auto items = ids(row);
    EXPECT_GE(items.size(), 4u) << row.ID;
    EXPECT_LE(items.size(), 20u) << row.ID;
    if (row.ID.starts_with("curated:")) {
      for (const auto& id : items) EXPECT_TRUE(curatedItems.insert(id).second) << id;
    }
    if (row.ID.starts_with("similar:")) {
      EXPECT_THAT(row.Title, ::testing::StartsWith("Because you watched "));
      // Only titles the viewer has neither finished nor started.
      for (const auto& id : items) {
        auto data = fakeEmby.userData("alice", id);
        // A saved position above zero counts as started, even when the title is not marked as
        // played.
        EXPECT_FALSE(data.played || data.positionTicks > 0) << id;
      }
    }
  }
  EXPECT_THAT(kinds, Contains("similar"));
  EXPECT_THAT(kinds, Contains("recommended"));
  EXPECT_THAT(kinds, Contains("movies"));

  // The three history reads went to Emby as the viewer.
  auto reads = fakeEmby.requests("GET", "/Users/" + cred.UserID + "/Items");
  std::set<std::string> filters;
  // Collected in a set, so neither the order of the reads nor further reads with other filters
  // matter to the checks below.
  for (const auto& r : reads) filters.insert(std::string(r.query.get("Filters")));
  EXPECT_THAT(filters, Contains("IsResumable"));
  EXPECT_THAT(filters, Contains("IsPlayed"));
  EXPECT_THAT(filters, Contains("IsFavorite"));
}

TEST_F(RecommendSourcesTest, RelatedTitlesOfAMovie) {
  // Genres, people and studios are requested by name so that the subject document can carry them
  // into the engine.
  auto doc = embyClient->Item(ctx, cred, fakeEmby.ids("Movie").at(20), "Genres,People,Studios");
  ASSERT_TRUE(doc) << doc.error().message();
  auto subject = recommend::Decode({*doc});
  ASSERT_EQ(subject.size(), 1u);
  auto related = recs.engine->RelatedTo(ctx, cred, subject[0], 12);
  ASSERT_TRUE(related) << related.error().message();
  EXPECT_THAT(related->Reasons, Not(IsEmpty()));
  EXPECT_GE(related->Items.size(), 4u);
  EXPECT_LE(related->Items.size(), 12u);
  // The subject must not be offered as related to itself.
  for (const auto& item : related->Items) EXPECT_NE(item.ID, subject[0].ID);
  auto similar = fakeEmby.requests("GET", "/Items/" + subject[0].ID + "/Similar");
  // Exactly one request is expected; the size is asserted first because the next lines index the
  // first element.
  ASSERT_EQ(similar.size(), 1u);
  // Emby is asked for 24 titles, twice the 12 requested from RelatedTo, whose own answer is still
  // held to 12.
  EXPECT_EQ(similar[0].query.get("Limit"), "24");
  EXPECT_EQ(similar[0].query.get("UserId"), cred.UserID);
}

}  // namespace
}  // namespace halvo::api
