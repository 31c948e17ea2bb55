// GET /v1/items/{id}/ratings and the three-level lookup, against the stand-in Emby and MDBList.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "api/personal/ratings_area.h"
#include "api/personal/ratings_test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using testing::serve;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RatingsPage : public testing::RatingsTest {
 protected:
  void SetUp() override {
    RatingsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The token must match the Bearer header that ratingsOf sends.
    store::Session s = sessionFor("tok-1");
    s.EmbyUserID = fakeEmby.userID("alice");
    s.EmbyToken = fakeEmby.signIn("alice");
    signIn(s);
    movie = fakeEmby.ids("Movie").at(0);
    movieTmdb = providerId(movie, "Tmdb");
    ASSERT_FALSE(movieTmdb.empty());
    mdb.setRatings("tmdb", "movie", movieTmdb,
                   R"([{"source":"imdb","value":7.1},{"source":"tomatoes","value":81}])");
  }

  // A member of the item's ProviderIds as the stand-in Emby serves it.
  std::string providerId(std::string_view itemId, std::string_view name) {
    auto doc = platform::json::parse(fakeEmby.itemJSON(itemId, "alice").value());
    auto v = doc->root().find("ProviderIds")->find(name);
    // A name the item lacks gives an empty string; callers assert against that before they use the
    // id in a key.
    return v ? std::string(*v->asString()) : std::string();
  }
  platform::http::ResponseRecorder ratingsOf(std::string_view itemId) {
    return serve(routes(), "GET", "/v1/items/" + std::string(itemId) + "/ratings",
                 {{"Authorization", "Bearer tok-1"}});
  }
  std::string cached(const store::RatingKey& key) {
    return redisClient().get(ctx, ratingsCacheKey(key)).value_or("<none>");
  }

  std::string movie;
  std::string movieTmdb;
};

TEST_F(RatingsPage, AMovieIsFetchedOnceThenServedFromRedis) {
  // Three cases in one list: popcorn is not among the sources configured below, metacritic's value
  // comes as a string, and 7.85 has more decimals than are shown. Tomatoes is configured but has
  // no value here, so it is left out of the answer.
  mdb.setRatings("tmdb", "movie", movieTmdb,
                 R"([{"source":"popcorn","value":9},{"source":"metacritic","value":"64"},)"
                 R"({"source":"imdb","value":7.85}])");
  configure(true, mdb.apiKey(), {"metacritic", "imdb", "tomatoes"});
  const std::string want =
      R"({"ratings":[{"source":"metacritic","name":"Metacritic","score":"64","scale":"/100"},)"
      R"({"source":"imdb","name":"IMDb","score":"7.8","scale":"/10"}]})"
      "\n";
  auto first = ratingsOf(movie);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(first.body(), want);
  // The item is read with just the two fields the lookup needs; %2C is the encoded comma.
  EXPECT_EQ(fakeEmby.requests().back().rawQuery, "Fields=ProviderIds%2CSeriesId");

  const store::RatingKey key{"movie", "tmdb", movieTmdb};
  // Redis keeps the list from before the choice of sources: popcorn is still there, "64" has
  // become a number and 7.85 is not rounded.
  EXPECT_EQ(cached(key), R"([{"source":"popcorn","value":9},{"source":"metacritic","value":64},)"
                         R"({"source":"imdb","value":7.85}])");
  auto ttl = redisClient().command(ctx, {"TTL", ratingsCacheKey(key)});
  // TTL answers in seconds, so the entry must have more than 82,800 left.
  EXPECT_GT(ttl->integer, 23 * 3600);
  // The store returns the same list in another text form, with spaces and "value" before "source",
  // so it can't be compared with the Redis text.
  EXPECT_EQ(store->MediaRatings(ctx, key).value().Ratings,
            R"([{"value": 9, "source": "popcorn"}, {"value": 64, "source": "metacritic"}, )"
            R"({"value": 7.85, "source": "imdb"}])");
  // The link from item to rating key is written in the background, so reading it before this wait
  // would be a race.
  gateway->waitBackground();
  const std::vector<std::string> ids = {movie};
  EXPECT_EQ(store->ItemRatingRefs(ctx, ids).value().at(movie), key);

  EXPECT_EQ(ratingsOf(movie).body(), want);
  EXPECT_EQ(mdb.lookups("tmdb", "movie", movieTmdb), 1u);
}

TEST_F(RatingsPage, AnEpisodeShowsItsSeriesAndOtherKindsShowNothing) {
  const std::string episode = fakeEmby.ids("Episode").at(0);
  auto doc = platform::json::parse(fakeEmby.itemJSON(episode, "alice").value());
  const std::string series(*doc->root().find("SeriesId")->asString());
  const std::string seriesTmdb = providerId(series, "Tmdb");
  ASSERT_FALSE(seriesTmdb.empty());
  mdb.setRatings("tmdb", "show", seriesTmdb, R"([{"source":"imdb","value":8.1}])");
  EXPECT_EQ(ratingsOf(episode).body(),
            R"({"ratings":[{"source":"imdb","name":"IMDb","score":"8.1","scale":"/10"}]})"
            "\n");
  // Episode and series resolve to one key, so these three requests together make a single lookup.
  EXPECT_EQ(ratingsOf(series).body(), ratingsOf(episode).body());
  EXPECT_EQ(mdb.lookups("tmdb", "show", seriesTmdb), 1u);
  gateway->waitBackground();
  const std::vector<std::string> ids = {episode};
  // The link saved for the episode holds the series' key, with media type "show".
  EXPECT_EQ(store->ItemRatingRefs(ctx, ids).value().at(episode),
            (store::RatingKey{"show", "tmdb", seriesTmdb}));

  // Forgets the lookup above, so that the check after the loop counts only these kinds.
  mdb.clearRequests();
  for (const char* type : {"Season", "Person", "CollectionFolder"}) {
    auto r = ratingsOf(fakeEmby.ids(type).at(0));
    EXPECT_EQ(r.code(), 200) << type;
    EXPECT_EQ(r.body(), "{\"ratings\":[]}\n") << type;
  }
  EXPECT_TRUE(mdb.requests().empty());
}

TEST_F(RatingsPage, OnlyAnImdbIdIsLookedUpByIt) {
  // The Tmdb id is two spaces, which must count as no id and let the Imdb id be used.
  fakeEmby.addRawItem("Movie",
                      R"({"Id":"raw","Name":"Odd","Type":"Movie","ProviderIds":)"
                      R"({"Tmdb":"  ","Imdb":"tt0133093"}})");
  std::string raw;
  for (const std::string& id : fakeEmby.ids("Movie")) {
    if (id.starts_with("raw-")) raw = id;
  }
  mdb.setRatings("imdb", "movie", "tt0133093", R"([{"source":"letterboxd","value":3.9}])");
  EXPECT_EQ(ratingsOf(raw).body(),
            R"({"ratings":[{"source":"letterboxd","name":"Letterboxd","score":"3.9","scale":"/5"}]})"
            "\n");
}

TEST_F(RatingsPage, NothingIsAskedWhileRatingsAreOff) {
  // Ratings are off in two ways: switched off with a key present, and switched on without a key.
  for (const auto& [enabled, key] : {std::pair{false, mdb.apiKey()}, std::pair{true, std::string()}}) {
    configure(enabled, key);
    EXPECT_EQ(ratingsOf(movie).body(), "{\"ratings\":[]}\n");
  }
  EXPECT_TRUE(mdb.requests().empty());
  // Emby isn't asked for the item either, so the settings are checked before the item is read.
  EXPECT_TRUE(fakeEmby.requests("GET", "/Users/" + fakeEmby.userID("alice") + "/Items/" + movie)
                  .empty());
}

TEST_F(RatingsPage, FailuresGiveAnEmptyListAndAreNotCached) {
  // First failure: Emby can't give the item, so the request ends before MDBList is asked.
  fakeEmby.addFault({.path = "/Users/*", .status = 404});
  auto gone = ratingsOf(movie);
  EXPECT_EQ(gone.code(), 200);
  EXPECT_EQ(gone.body(), "{\"ratings\":[]}\n");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("DEBUG MDBList movie identifiers unavailable"),
                                          HasSubstr("item=" + movie))));

  // Second failure: MDBList itself refuses. The fault is used up by one call, which lets the last
  // request succeed.
  mdb.addFault({.status = 429, .body = "slow down"});
  EXPECT_EQ(ratingsOf(movie).body(), "{\"ratings\":[]}\n");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("DEBUG MDBList ratings unavailable"),
                                          HasSubstr("mdblist: status 429: slow down"))));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(mdb.apiKey())));
  const store::RatingKey key{"movie", "tmdb", movieTmdb};
  // Neither level may keep the failure, or later viewers would get an empty list without a new
  // call.
  EXPECT_EQ(cached(key), "<none>");
  EXPECT_TRUE(store->MediaRatings(ctx, key).error().is(store::ErrMediaRatingsNotFound));

  // Not paused either: the next request asks again.
  EXPECT_THAT(ratingsOf(movie).body(), HasSubstr("IMDb"));
  // The refused call and the successful one; the request that failed at Emby added none.
  EXPECT_EQ(mdb.lookups("tmdb", "movie", movieTmdb), 2u);
}

TEST_F(RatingsPage, AnEmptyAnswerIsKeptLikeAnyOther) {
  mdb.setRatings("tmdb", "movie", movieTmdb, "[]");
  EXPECT_EQ(ratingsOf(movie).body(), "{\"ratings\":[]}\n");
  const store::RatingKey key{"movie", "tmdb", movieTmdb};
  EXPECT_EQ(cached(key), "[]");
  EXPECT_EQ(store->MediaRatings(ctx, key).value().Ratings, "[]");
  // Gone from Redis, still in the store: the store answers, with no call and nothing to warm.
  ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{ratingsCacheKey(key)}).has_value());
  EXPECT_EQ(ratingsOf(movie).body(), "{\"ratings\":[]}\n");
  EXPECT_EQ(mdb.lookups("tmdb", "movie", movieTmdb), 1u);
  // The warmer's thread starts with the first offer, so a warmer that has not started was offered
  // nothing.
  EXPECT_FALSE(ratingsArea->ratingsWarmer().started());
}

TEST_F(RatingsPage, AStaleStoredListIsServedWhileTheWarmerRefreshesIt) {
  const store::RatingKey key{"movie", "tmdb", movieTmdb};
  // Only the store is filled, 31 days back on the test clock; Redis is empty, so the request has
  // to reach the stored list.
  storeRatings(key, R"([{"source":"imdb","value":5}])", 31 * 24h);
  mdb.setRatings("tmdb", "movie", movieTmdb, R"([{"source":"imdb","value":6}])");
  EXPECT_THAT(ratingsOf(movie).body(), HasSubstr(R"("score":"5.0")"));
  // The pace is counted after the warm function returns, so the new list is already saved when
  // this wait ends.
  waitWarmed(1);
  EXPECT_EQ(paces.at(0), RatingsWarmer::kPace);
  EXPECT_EQ(mdb.lookups("tmdb", "movie", movieTmdb), 1u);
  EXPECT_EQ(cached(key), R"([{"source":"imdb","value":6}])");
  EXPECT_THAT(ratingsOf(movie).body(), HasSubstr(R"("score":"6.0")"));
}

TEST_F(RatingsPage, TenSimultaneousMissesMakeOneCall) {
  mdb.addFault({.times = 0, .hold = true});
  routes();  // built before the viewers share it
  // One slot for each thread, sized beforehand, so the threads write without a lock.
  std::vector<std::string> bodies(10);
  std::vector<std::jthread> viewers;
  std::latch started(10);
  for (int i = 0; i < 10; ++i) {
    viewers.emplace_back([&, i] {
      started.count_down();
      bodies[static_cast<std::size_t>(i)] = ratingsOf(movie).body();
    });
  }
  // This proves only that the threads run. The loop below waits for a call to be held at MDBList;
  // a viewer arriving later still must not cause a second one.
  started.wait();
  while (mdb.held() == 0) std::this_thread::yield();
  mdb.release();
  // Destroying the jthreads joins them, so the bodies are complete before they are read.
  viewers.clear();
  for (const std::string& body : bodies) EXPECT_THAT(body, HasSubstr("Rotten Tomatoes")) << body;
  EXPECT_EQ(mdb.lookups("tmdb", "movie", movieTmdb), 1u);
}

}  // namespace
}  // namespace halvo::api
