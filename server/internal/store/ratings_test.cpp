// The external ratings cache against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Exercises the rating lists, item references, library ids and counts of the store on real tables
// emptied before each test. Lists and references are written through the store's own methods,
// library items by plain SQL. Two fixed keys, which differ in all three parts, serve as the titles
// throughout. A context cancelled in advance shows which calls return without sending a statement.
const RatingKey kMatrix{"movie", "tmdb", "603"};
const RatingKey kShow{"show", "imdb", "tt0944947"};

class RatingsCache : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp can end in a skip or a fatal failure, and neither stops this function by
    // itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // CASCADE also empties tables that refer to these by foreign key; PostgreSQL refuses a plain
    // TRUNCATE of a referenced table.
    exec("TRUNCATE external_media_ratings, item_rating_refs, library_items CASCADE");
  }
  // A failed assertion here ends only the helper. The calling test goes on with the failure
  // recorded.
  void save(const RatingKey& key, std::string_view json) {
    auto st = store->SaveMediaRatings(ctx, key, json);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A context that is already over: any statement sent with it fails, so success proves that
  // nothing was sent.
  static platform::Context ended() {
    // Static, so the scope is still alive when the returned context is used after this function
    // has ended.
    static platform::CancelScope scope = platform::Context::background().withCancel();
    scope.cancel();
    return scope.ctx();
  }
};

TEST_F(RatingsCache, SavedListsReadBackSinglyAndInBatches) {
  auto missing = store->MediaRatings(ctx, kMatrix);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrMediaRatingsNotFound));

  save(kMatrix, R"([{"source":"imdb","value":8.7}])");
  save(kShow, "[]");
  auto one = store->MediaRatings(ctx, kMatrix);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // The jsonb form puts shorter member names first, so "value" comes before "source" whatever the
  // order saved.
  EXPECT_EQ(one->Ratings, R"([{"value": 8.7, "source": "imdb"}])");  // the database's text form
  EXPECT_FALSE(one->FetchedAt.isZero());

  // Four keys, one unknown and one repeated, must come back as two entries.
  const std::vector<RatingKey> keys = {kMatrix, {"movie", "tmdb", "1"}, kMatrix, kShow};
  auto batch = store->MediaRatingsBatch(ctx, keys);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at(kShow).Ratings, "[]");
  EXPECT_EQ(batch->at(kMatrix).Ratings, one->Ratings);
}

TEST_F(RatingsCache, NothingToAskSendsNoQuery) {
  // One key lacks its id and the other its media type: a single empty part is enough to leave a
  // key out.
  const std::vector<RatingKey> incomplete = {{"movie", "tmdb", ""}, {"", "imdb", "tt1"}};
  for (const auto& keys : {std::vector<RatingKey>{}, incomplete}) {
    auto batch = store->MediaRatingsBatch(ended(), keys);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    EXPECT_THAT(*batch, IsEmpty());
  }
  auto refs = store->ItemRatingRefs(ended(), {});
  ASSERT_TRUE(refs.has_value());
  EXPECT_THAT(*refs, IsEmpty());
  auto lib = store->LibraryProviderIDs(ended(), {});
  ASSERT_TRUE(lib.has_value());
  EXPECT_THAT(*lib, IsEmpty());
  EXPECT_TRUE(store->SaveItemRatingRef(ended(), "", kMatrix).has_value());
  EXPECT_TRUE(store->SaveItemRatingRef(ended(), "i1", {"movie", "tmdb", ""}).has_value());
  // The failures of a statement that did go out are wrapped.
  auto failed = store->MediaRatingsBatch(ended(), std::vector<RatingKey>{kMatrix});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("store: load media ratings batch: "));
}

TEST_F(RatingsCache, SavingAgainReplacesTheListAndMovesTheTime) {
  save(kMatrix, R"([{"source":"imdb","value":8.7}])");
  // Moving the time back 40 days makes the later comparison independent of how fast the two saves
  // follow each other.
  exec("UPDATE external_media_ratings SET fetched_at = now() - interval '40 days'");
  const Time old = store->MediaRatings(ctx, kMatrix)->FetchedAt;

  auto bad = store->SaveMediaRatings(ctx, kMatrix, "[{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "store: save media ratings: invalid JSON");
  // The unchanged time shows that the refused save did not touch the row.
  EXPECT_EQ(store->MediaRatings(ctx, kMatrix)->FetchedAt, old);

  save(kMatrix, "[]");
  auto now = store->MediaRatings(ctx, kMatrix);
  EXPECT_EQ(now->Ratings, "[]");
  EXPECT_GT(now->FetchedAt, old);
}

TEST_F(RatingsCache, ItemReferencesAreReplacedAndIncompleteOnesIgnored) {
  ASSERT_TRUE(store->SaveItemRatingRef(ctx, "i1", kMatrix).has_value());
  ASSERT_TRUE(store->SaveItemRatingRef(ctx, "i2", kShow).has_value());
  ASSERT_TRUE(store->SaveItemRatingRef(ctx, "i2", kMatrix).has_value());
  // The missing provider makes this a successful call that stores nothing.
  ASSERT_TRUE(store->SaveItemRatingRef(ctx, "i3", {"show", "", "x"}).has_value());
  const std::vector<std::string> ids = {"i1", "i2", "i3", "nope"};
  auto refs = store->ItemRatingRefs(ctx, ids);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  // "i3" was never stored and "nope" never given, so both are absent rather than present with
  // empty keys.
  EXPECT_THAT(*refs, ElementsAre(Pair("i1", kMatrix), Pair("i2", kMatrix)));
}

TEST_F(RatingsCache, ABatchOfItemReferencesKeepsEachItemsLastKey) {
  // "i1" comes twice and must end with its later key. The last two entries lack a provider and an
  // item id and are dropped without failing the batch.
  const std::vector<ItemRatingRef> refs = {
      {"i1", kShow}, {"i2", kShow}, {"i1", kMatrix}, {"i3", {"show", "", "x"}}, {"", kMatrix},
  };
  ASSERT_TRUE(store->SaveItemRatingRefs(ctx, refs).has_value());
  ASSERT_TRUE(store->SaveItemRatingRefs(ctx, {}).has_value());
  const std::vector<std::string> ids = {"i1", "i2", "i3"};
  auto got = store->ItemRatingRefs(ctx, ids);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(Pair("i1", kMatrix), Pair("i2", kShow)));
}

TEST_F(RatingsCache, LibraryIdsOfAnEpisodeAreItsSeries) {
  // Both episodes carry ids of their own, so a wrong fallback to them would show. The series of
  // "e2" does not exist, "Odd" is a number, and the box set has a text where an object belongs.
  exec(R"(INSERT INTO library_items (id, type, series_id, payload) VALUES
    ('m1', 'Movie', '', '{"ProviderIds":{"Tmdb":"603","Imdb":"tt0133093","Odd":7}}'),
    ('s1', 'Series', '', '{"ProviderIds":{"Imdb":"tt0944947"}}'),
    ('e1', 'Episode', 's1', '{"ProviderIds":{"Imdb":"tt-episode"}}'),
    ('e2', 'Episode', 'gone', '{"ProviderIds":{"Imdb":"tt-orphan"}}'),
    ('b1', 'BoxSet', '', '{"ProviderIds":"not an object"}'))");
  const std::vector<std::string> ids = {"m1", "e1", "e2", "b1", "unknown"};
  auto refs = store->LibraryProviderIDs(ctx, ids);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  // Five ids are asked for and only "unknown" is left out. Items without usable ids still have an
  // entry.
  ASSERT_EQ(refs->size(), 4u);
  EXPECT_EQ(refs->at("m1").Type, "Movie");
  EXPECT_THAT(refs->at("m1").ProviderIDs,
              ElementsAre(Pair("Imdb", "tt0133093"), Pair("Odd", ""), Pair("Tmdb", "603")));
  EXPECT_EQ(refs->at("e1").Type, "Episode");
  // The id comes from the series "s1", not from the episode's own payload.
  EXPECT_THAT(refs->at("e1").ProviderIDs, ElementsAre(Pair("Imdb", "tt0944947")));
  EXPECT_EQ(refs->at("e2").Type, "Episode");
  EXPECT_THAT(refs->at("e2").ProviderIDs, IsEmpty());
  EXPECT_THAT(refs->at("b1").ProviderIDs, IsEmpty());
}

TEST_F(RatingsCache, StatsCountRowsFetchedBeforeTheCutoff) {
  save(kMatrix, "[]");
  save(kShow, "[]");
  // No list was fetched before 1970, so the total is counted regardless of the cutoff.
  auto before = store->MediaRatingsStats(ctx, Time::unix(0));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->Total, 2);
  EXPECT_EQ(before->Before, 0);
  // The rows carry the database's time and the cutoff the test's own. An hour's margin keeps a
  // small difference between the clocks from changing the count.
  auto after = store->MediaRatingsStats(ctx, Time::now().add(std::chrono::hours(1)));
  EXPECT_EQ(after->Total, 2);
  EXPECT_EQ(after->Before, 2);
}

}  // namespace
}  // namespace halvo::store
