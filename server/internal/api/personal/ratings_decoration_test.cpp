// Ratings on item lists: the pure steps, then whole decorations against the real store.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/personal/ratings_area.h"
#include "api/personal/ratings_test_support.h"
#include "api/recommend_sources.h"
#include "platform/json/json.h"
#include "recommend/engine.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The display form that a stored {"source":"imdb","value":7.8} takes. The score is text with one
// decimal, so a stored 5 appears as "5.0" in the stale-title test below.
const std::vector<mdblist::MovieRating> kImdb = {{"imdb", "IMDb", "7.8", "/10"}};
// Compared byte for byte, so member order and the absence of spaces matter. It is passed to
// fmt::format as an argument, which is why its braces are not doubled as those of the format
// strings are.
constexpr std::string_view kImdbJSON =
    R"([{"source":"imdb","name":"IMDb","score":"7.8","scale":"/10"}])";

// A result of nullopt tells the decorator to leave the item's own bytes in the list, so the
// refusals matter as much as the re-encoding.
TEST(InjectItemRatings, ReencodesOnlyWhatItDecorates) {
  struct Case {
    std::string item;
    std::optional<std::string> want;
  };
  // In the first case the spaces inside Tags vanish, < > & become escapes, and Id moves ahead of
  // Name. In the second, upper case sorts before lower case (H, Z, a, b) and b keeps 3, not 1. The
  // last three are a null, an array and a truncated object, which have no members to add to.
  const std::vector<Case> cases = {
      {R"({"Name":"A <b> & c","Id":"1", "Tags" : [ 1, 2 ]})",
       fmt::format(R"({{"HalvoRatings":{},"Id":"1","Name":"A \u003cb\u003e \u0026 c","Tags":[1,2]}})",
                   kImdbJSON)},
      // A member of that name is replaced; of repeated names the last survives; byte order.
      {R"({"b":1,"HalvoRatings":[],"a":2,"b":3,"Z":"\u2028"})",
       fmt::format(R"({{"HalvoRatings":{},"Z":"\u2028","a":2,"b":3}})", kImdbJSON)},
      {"null", std::nullopt},
      {R"(["Id"])", std::nullopt},
      {R"({"Id":)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(injectItemRatings(c.item, kImdb), c.want) << c.item;
  // An empty display list is refused before the item is parsed, so even a valid object is not
  // re-encoded and gains no empty "HalvoRatings".
  EXPECT_EQ(injectItemRatings(R"({"Id":"1"})", {}), std::nullopt);
}

TEST(ItemIDs, FirstDistinctIdsInListOrder) {
  // Of these six items two ids survive. The number 3, the bare string and the empty id are
  // skipped, and "ID":"1" matches ignoring case but repeats the first item's id.
  std::vector<std::string> a = {R"({"Name":"x","Id":"1"})", R"({"id":"2"})", R"({"Id":3})",
                                R"("not an object")", R"({"ID":"1"})", R"({"Id":""})"};
  std::vector<recommend::RawJSON> b = {recommend::RawJSON(R"({"Id":"4"})"),
                                       recommend::RawJSON(R"({"Id":"5"})")};
  // One list of each kind RatedItems can point to, so both branches of the visit are walked and
  // share one set of seen ids.
  const std::vector<RatedItems> lists = {&a, &b};
  EXPECT_THAT(itemIDsIn(lists, 600), ElementsAre("1", "2", "4", "5"));
  // The limit counts accepted ids, not items: the first list fills two places, "4" takes the third
  // and "5" is refused.
  EXPECT_THAT(itemIDsIn(lists, 3), ElementsAre("1", "2", "4"));
  // Both names match when case is ignored, and the later member wins, in line with
  // injectItemRatings keeping the last of repeated names.
  EXPECT_EQ(itemIDOf(R"({"Id":"a","id":"b"})"), "b");
}

TEST(RatingKeyFor, TypeDecidesTheMediaAndTmdbComesFirst) {
  // Map order puts "Imdb" before "Tmdb", so a key with "tmdb" shows that the choice follows
  // provider preference and not the order of the map.
  const std::map<std::string, std::string> both = {{"Imdb", "tt1"}, {"Tmdb", "7"}};
  const std::map<std::string, std::string> imdb = {{"IMDB", "tt2"}};
  EXPECT_EQ(ratingKeyFor("movie", both), (store::RatingKey{"movie", "tmdb", "7"}));
  EXPECT_EQ(ratingKeyFor("Series", imdb), (store::RatingKey{"show", "imdb", "tt2"}));
  // The ids are used exactly as handed in, so whoever asks about an episode must pass the series'
  // ids; the key itself cannot tell them apart.
  EXPECT_EQ(ratingKeyFor("Episode", both), (store::RatingKey{"show", "tmdb", "7"}));
  // The type is judged first: usable ids do not help a type that has no media type.
  EXPECT_EQ(ratingKeyFor("Season", both), std::nullopt);
  EXPECT_EQ(ratingKeyFor("Movie", {}), std::nullopt);
}

class Decoration : public testing::RatingsTest {
 protected:
  // Name comes before Id on purpose of comparison: re-encoding would sort the members, so an item
  // still equal to this text was not rewritten.
  static std::string item(std::string_view id, std::string_view name = "Title") {
    return fmt::format(R"({{"Name":"{}","Id":"{}","Type":"Movie"}})", name, id);
  }
  // The same item after injectItemRatings: members in byte order, HalvoRatings, Id, Name, Type.
  static std::string rated(std::string_view id, std::string_view ratings,
                           std::string_view name = "Title") {
    return fmt::format(R"({{"HalvoRatings":{},"Id":"{}","Name":"{}","Type":"Movie"}})", ratings,
                       id, name);
  }
  // Writes straight to the store instead of through rememberRatingRef, whose write happens in the
  // background, so a decoration can read the reference at once. A failed ASSERT here leaves only
  // this helper; the test carries on.
  void remember(std::string_view itemId, const store::RatingKey& key) {
    ASSERT_TRUE(store->SaveItemRatingRef(ctx, itemId, key).has_value());
  }
};

// Four outcomes in one pass: m1 has something to show, m2 has a stored row but an empty display
// list, m3 has a key without a stored row, and m9 has no key at all, so it is neither decorated
// nor queued.
TEST_F(Decoration, ItemsWithStoredRatingsCarryThemAndTheOthersKeepTheirBytes) {
  const store::RatingKey matrix{"movie", "tmdb", "603"};
  remember("m1", matrix);
  remember("m2", {"movie", "tmdb", "604"});  // stored, but nothing of the chosen sources
  remember("m3", {"movie", "tmdb", "605"});  // never fetched
  storeRatings(matrix, R"([{"source":"imdb","value":7.8}])");
  storeRatings({"movie", "tmdb", "604"}, R"([{"source":"popcorn","value":99}])");
  // This is MDBList's answer, not a stored rating, so it can reach a list only after the warmer
  // has fetched and stored it.
  mdb.setRatings("tmdb", "movie", "605", R"([{"source":"imdb","value":6.5}])");

  // The odd spacing of m9 would be lost in a re-encoding, so finding it again shows the item was
  // left alone.
  std::vector<std::string> row1 = {item("m1"), item("m2"), item("m3"), R"({"Id": "m9" })"};
  // m1 again with another name: its id is looked up once, but each copy is re-encoded from its own
  // members.
  std::vector<std::string> row2 = {item("m1", "Again")};
  ratingsArea->decorateItemRatings(ctx, {&row1, &row2});
  EXPECT_THAT(row1, ElementsAre(rated("m1", kImdbJSON), item("m2"), item("m3"),
                                R"({"Id": "m9" })"));
  EXPECT_THAT(row2, ElementsAre(rated("m1", kImdbJSON, "Again")));

  // Only the title never fetched goes to the warmer; once it is stored, it shows.
  waitWarmed(1);
  EXPECT_EQ(mdb.lookups("tmdb", "movie", "605"), 1u);
  EXPECT_EQ(mdb.requests().size(), 1u);
  std::vector<std::string> again = {item("m3")};
  ratingsArea->decorateItemRatings(ctx, {&again});
  EXPECT_THAT(again, ElementsAre(rated(
                         "m3", R"([{"source":"imdb","name":"IMDb","score":"6.5","scale":"/10"}])")));
}

TEST_F(Decoration, TheViewerNeverWaitsOnMDBList) {
  // MDBList holds every answer: the list comes back at once, undecorated, while the warmer's
  // fetch of the unknown title waits in the background.
  mdb.addFault({.times = 0, .hold = true});
  mdb.setRatings("tmdb", "movie", "605", R"([{"source":"imdb","value":6.5}])");
  remember("m3", {"movie", "tmdb", "605"});
  std::vector<std::string> list = {item("m3")};
  ratingsArea->decorateItemRatings(ctx, {&list});
  EXPECT_THAT(list, ElementsAre(item("m3")));
  while (mdb.held() == 0) std::this_thread::yield();
  // The held request shows that the warmer has already taken the key off its queue, so this second
  // offer is accepted instead of being dropped as a duplicate.
  std::vector<std::string> again = {item("m3")};
  ratingsArea->decorateItemRatings(ctx, {&again});
  EXPECT_THAT(again, ElementsAre(item("m3")));
  // A key taken by the warmer may be queued again while it is in flight.
  EXPECT_EQ(ratingsArea->ratingsWarmer().waiting(), 1u);
  mdb.release();
  waitWarmed(2);
  // Two offers, two fetches: the queue drops a key only while it is waiting, not while it is being
  // fetched.
  EXPECT_EQ(mdb.lookups("tmdb", "movie", "605"), 2u);
}

TEST_F(Decoration, NothingIsReadOrQueuedWhileRatingsAreOff) {
  remember("m1", {"movie", "tmdb", "605"});
  // The key stays configured and only the switch is off, which is enough to make the settings
  // unusable and end the decoration before any id is collected.
  configure(false, mdb.apiKey());
  std::vector<std::string> list = {item("m1")};
  ratingsArea->decorateItemRatings(ctx, {&list});
  EXPECT_THAT(list, ElementsAre(item("m1")));
  // The first offer starts the loop thread, so a thread that never started means nothing was
  // offered, although m1's title has no stored ratings and would otherwise be queued.
  EXPECT_FALSE(ratingsArea->ratingsWarmer().started());
}

TEST_F(Decoration, TheLibraryGivesKeysOfItemsWithoutAReference) {
  // e1 must take its key from series s1, not from its own "tt-episode". s1 has no TMDb id, so its
  // IMDb id is used. The series of e2 has no row here, so e2 gets no key.
  exec(R"(INSERT INTO library_items (id, type, series_id, payload) VALUES
    ('s1', 'Series', '', '{"ProviderIds":{"Tvdb":"1","Imdb":"tt0944947"}}'),
    ('e1', 'Episode', 's1', '{"ProviderIds":{"Imdb":"tt-episode"}}'),
    ('e2', 'Episode', 'not-imported', '{}'))");
  storeRatings({"show", "imdb", "tt0944947"}, R"([{"source":"tomatoes","value":89}])");
  std::vector<std::string> continueWatching = {R"({"Id":"e1","Type":"Episode"})",
                                               R"({"Id":"e2","Type":"Episode"})"};
  ratingsArea->decorateItemRatings(ctx, {&continueWatching});
  EXPECT_THAT(continueWatching,
              ElementsAre(R"({"HalvoRatings":[{"source":"tomatoes","name":"Rotten Tomatoes",)"
                          R"("score":"89","scale":"%"}],"Id":"e1","Type":"Episode"})",
                          R"({"Id":"e2","Type":"Episode"})"));
  // Learnt for this list only.
  const std::vector<std::string> ids = {"e1"};
  // Keys found through the library are merged into the decoration's own map; saving references is
  // left to rememberRatingRef.
  EXPECT_TRUE(store->ItemRatingRefs(ctx, ids).value().empty());
}

TEST_F(Decoration, OnlyTheFirst600IdsAreLookedUp) {
  // generate_series includes both ends, giving 700 items, m0 to m699, each with its own title and
  // a stored rating. Anything left undecorated is therefore due to the cap alone.
  exec("INSERT INTO item_rating_refs (item_id, media_type, provider, provider_id) "
       "SELECT 'm' || i, 'movie', 'tmdb', 'm' || i FROM generate_series(0, 699) i");
  exec("INSERT INTO external_media_ratings (media_type, provider, provider_id, ratings) "
       "SELECT 'movie', 'tmdb', 'm' || i, '[{\"source\":\"imdb\",\"value\":7.8}]' "
       "FROM generate_series(0, 699) i");
  std::vector<std::string> list;
  for (int i = 0; i < 700; ++i) list.push_back(item(fmt::format("m{}", i)));
  list.push_back(item("m5"));  // met again after the cap: decorated all the same
  ratingsArea->decorateItemRatings(ctx, {&list});
  // Index 599 holds the 600th distinct id, the last one that fits kMaxRatedItemIDs; m600 is the
  // first left out.
  EXPECT_EQ(list[599], rated("m599", kImdbJSON));
  EXPECT_EQ(list[600], item("m600"));
  EXPECT_EQ(list[699], item("m699"));
  // The cap limits which ids are looked up, not which items are changed: m5's key is already
  // known, so the second pass finds it here too.
  EXPECT_EQ(list[700], rated("m5", kImdbJSON));
}

TEST_F(Decoration, StaleTitlesAreQueuedOnceAndServedMeanwhile) {
  // m1 and m2 point to the same title, so the batch read and the warmer see one key while both
  // items are decorated.
  remember("m1", {"movie", "tmdb", "603"});
  remember("m2", {"movie", "tmdb", "603"});
  remember("m3", {"movie", "tmdb", "1"});
  // Thirty days is old enough for a refresh, yet the old ratings are still shown: staleness and
  // display are decided separately for each key.
  storeRatings({"movie", "tmdb", "603"}, R"([{"source":"imdb","value":5}])", 30 * 24h);
  storeRatings({"movie", "tmdb", "1"}, "[]", 71h);  // empty, but not old enough
  std::vector<recommend::Row> rows(2);
  rows[0].Items = {recommend::RawJSON(item("m1")), recommend::RawJSON(item("m3"))};
  rows[1].Items = {recommend::RawJSON(item("m2"))};
  ratingsArea->decorateRowRatings(ctx, rows);
  const std::string five = R"([{"source":"imdb","name":"IMDb","score":"5.0","scale":"/10"}])";
  EXPECT_EQ(rows[0].Items[0].bytes(), rated("m1", five));
  EXPECT_EQ(rows[0].Items[1].bytes(), item("m3"));
  EXPECT_EQ(rows[1].Items[0].bytes(), rated("m2", five));
  waitWarmed(1);
  // One request in total also shows that title "1", empty for 71 hours, was not offered.
  EXPECT_EQ(mdb.requests().size(), 1u);
  EXPECT_EQ(mdb.lookups("tmdb", "movie", "603"), 1u);
}

// The first visit claims the item's slot and queues a write. A visit that finds the slot taken
// just replaces the key waiting in it, and writeRatingRefs queues that key once its write is done.
TEST_F(Decoration, TheLastRememberedReferenceOfAnItemWins) {
  // Visits crowding one item share its writes; the key of the last one is what stays.
  for (int i = 0; i < 50; ++i)
    ratingsArea->rememberRatingRef(ctx, "m1", {"movie", "tmdb", std::to_string(i)});
  ratingsArea->rememberRatingRef(ctx, "m2", {"show", "imdb", "tt1"});
  // An empty item id is dropped at once, which the size of 2 below confirms.
  ratingsArea->rememberRatingRef(ctx, "", {"show", "imdb", "tt2"});
  // References are written in the background, so reading them before this wait could find an
  // earlier key or none.
  gateway->waitBackground();
  const std::vector<std::string> ids = {"m1", "m2"};
  auto refs = store->ItemRatingRefs(ctx, ids);
  ASSERT_TRUE(refs.has_value()) << refs.error().message();
  EXPECT_EQ(refs->at("m1"), (store::RatingKey{"movie", "tmdb", "49"}));
  EXPECT_EQ(refs->at("m2"), (store::RatingKey{"show", "imdb", "tt1"}));
  EXPECT_EQ(refs->size(), 2u);
  // Nothing is left waiting: the next visit writes again.
  ratingsArea->rememberRatingRef(ctx, "m1", {"movie", "tmdb", "603"});
  // A finished item's slot is erased. Were it left behind, this visit would only park its key
  // there and no write would follow.
  gateway->waitBackground();
  EXPECT_EQ(store->ItemRatingRefs(ctx, ids)->at("m1"), (store::RatingKey{"movie", "tmdb", "603"}));
}

// The order decides whose ids count first towards the 600 looked up: rows, continue watching, next
// up, favorites, latest movies. The lists here are far below that, so m1 is decorated wherever it
// appears.
TEST_F(Decoration, HomeListsAreTakenRowsFirst) {
  remember("m1", {"movie", "tmdb", "603"});
  storeRatings({"movie", "tmdb", "603"}, R"([{"source":"imdb","value":7.8}])");
  std::vector<recommend::Row> rows(1);
  rows[0].Items = {recommend::RawJSON(item("m1"))};
  // nextUp stays empty to show that an empty list is harmless, and "x" has neither a reference nor
  // a library row, so it keeps its bytes.
  std::vector<std::string> continueWatching = {item("m1")}, nextUp, favorites = {item("x")},
                           latest = {item("m1")};
  ratingsArea->decorateHomeRatings(ctx, rows, continueWatching, nextUp, favorites, latest);
  EXPECT_EQ(rows[0].Items[0].bytes(), rated("m1", kImdbJSON));
  EXPECT_THAT(continueWatching, ElementsAre(rated("m1", kImdbJSON)));
  EXPECT_THAT(favorites, ElementsAre(item("x")));
  EXPECT_THAT(latest, ElementsAre(rated("m1", kImdbJSON)));
}

// GET /v1/recommendations: the shelves carry their stored ratings whether they came from the
// row cache or from a build.
class RecommendationRatings : public testing::RatingsTest {
 protected:
  void SetUp() override {
    RatingsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked before its embyClient is used.
    if (IsSkipped() || HasFatalFailure()) return;
    source = std::make_unique<EmbyItemSource>(*embyClient);
    engine = std::make_unique<recommend::Engine>(*source, log.logger());
    cfg.RecommendTTL = std::chrono::hours(24);
    cfg.RecommendTimeout = std::chrono::minutes(1);
    // Comes after the engine and the cfg changes, so that the rebuilt server is given both.
    rebuildServer();
    alice = signInAs("tok-a", "alice");
  }
  Deps deps() override {
    Deps d = RatingsTest::deps();
    // Null until SetUp has built the engine, so dependencies taken earlier carry no recommender.
    d.Recommender = engine.get();
    return d;
  }
  platform::http::ResponseRecorder recommendations(std::string_view target) {
    return testing::serve(routes(), "GET", target, {{"Authorization", "Bearer tok-a"}});
  }
  // Of the answer's items, how many are rated titles, failing for each one without its ratings.
  std::size_t ratedItems(const std::string& body, const std::set<std::string>& rated) {
    // A function that returns a value cannot use ASSERT, so a body that does not parse is reported
    // and then counted as 0.
    auto doc = platform::json::parse(body);
    EXPECT_TRUE(doc.has_value()) << body;
    if (!doc) return 0;
    std::size_t n = 0;
    for (const auto row : doc->root().find("rows")->elements()) {
      for (const auto item : row.find("items")->elements()) {
        const auto id = item.find("Id");
        // Items outside the rated set are passed over without a check, so callers must also test
        // the count: a body with no rated title would otherwise pass unnoticed.
        if (!id || !id->isString() || !rated.contains(std::string(*id->asString()))) continue;
        ++n;
        EXPECT_EQ(item.find("HalvoRatings")->raw(), kImdbJSON) << *id->asString();
      }
    }
    return n;
  }

  // Declared before the engine built on it, so it is destroyed after the engine.
  std::unique_ptr<EmbyItemSource> source;
  std::unique_ptr<recommend::Engine> engine;
  store::Session alice;
};

TEST_F(RecommendationRatings, HitAndMissAreBothDecorated) {
  // One key serves every movie and series id below, so a single stored row rates them all. A
  // stored reference is used as it stands; the item's own type is not compared with its media
  // type.
  const store::RatingKey key{"movie", "tmdb", "603"};
  std::set<std::string> rated;
  for (const char* type : {"Movie", "Series"}) {
    for (const std::string& id : fakeEmby.ids(type)) {
      ASSERT_TRUE(store->SaveItemRatingRef(ctx, id, key).has_value());
      rated.insert(id);
    }
  }
  storeRatings(key, R"([{"source":"imdb","value":7.8}])");

  auto miss = recommendations("/v1/recommendations");
  ASSERT_EQ(miss.code(), 200) << miss.body();
  EXPECT_EQ(miss.sentHeader().get("X-Halvo-Cache"), "miss");
  // Without at least one rated title, the per-item checks inside ratedItems would have run on
  // nothing.
  EXPECT_GT(ratedItems(miss.body(), rated), 0u);
  // The row cache keeps the engine's shelves undecorated.
  auto cached = cache->Get(ctx, cache::RecommendationsKey(alice.EmbyUserID));
  ASSERT_TRUE(cached.has_value());
  EXPECT_THAT(*cached, Not(HasSubstr("HalvoRatings")));

  // A cached shelf: the title the viewer may not see is gone, the other carries its ratings.
  const std::string shown = fakeEmby.ids("Movie").at(0), hidden = fakeEmby.ids("Movie").at(1);
  fakeEmby.hideFromUser("alice", hidden);
  // The cache entry is the bare array of rows, whereas the answer wraps them in an object under
  // "rows".
  std::string shelf;
  platform::json::Writer w(shelf);
  w.beginArray();
  recommend::writeJSON(w, recommend::Row{"curated:mine", "Mine", "curated",
                                         {recommend::RawJSON(*fakeEmby.itemJSON(shown, "alice")),
                                          recommend::RawJSON(*fakeEmby.itemJSON(hidden, "alice"))}});
  w.endArray();
  // Replaces what the first request cached under the same key, so the next answer must come from
  // this hand-made shelf.
  ASSERT_TRUE(cache->Set(ctx, cache::RecommendationsKey(alice.EmbyUserID), shelf,
                         std::chrono::hours(1)));
  auto hit = recommendations("/v1/recommendations");
  ASSERT_EQ(hit.code(), 200) << hit.body();
  EXPECT_EQ(hit.sentHeader().get("X-Halvo-Cache"), "hit");
  // Both titles on the shelf are in the rated set, so a count of 1 means the hidden one was
  // removed and the other was decorated.
  EXPECT_EQ(ratedItems(hit.body(), rated), 1u);
  EXPECT_THAT(hit.body(), Not(HasSubstr(hidden)));
}

}  // namespace
}  // namespace halvo::api
