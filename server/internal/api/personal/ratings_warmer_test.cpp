// The ratings warmer: its queue, budget and pause on their own, then its fetches through the
// server against the stand-in MDBList. No test waits for the pace: it is counted.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/personal/ratings_area.h"
#include "api/personal/ratings_test_support.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

store::RatingKey key(int i) { return {"movie", "tmdb", std::to_string(i)}; }

TEST(RatingsWarmerBudget, FourHundredPerWindowAndNoneWhilePaused) {
  RatingsWarmer warmer([](const store::RatingKey&, const platform::Context&) {});
  const Time start = Time::unix(1'700'000'000);
  for (int i = 0; i < RatingsWarmer::kBudget; ++i) ASSERT_TRUE(warmer.claim(start.add(1s * i)));
  EXPECT_FALSE(warmer.claim(start.add(23h)));
  // The window is 24 hours from its first claim, then the first claim after it opens a new one.
  EXPECT_TRUE(warmer.claim(start.add(24h)));
  for (int i = 1; i < RatingsWarmer::kBudget; ++i) ASSERT_TRUE(warmer.claim(start.add(25h)));
  EXPECT_FALSE(warmer.claim(start.add(25h)));

  RatingsWarmer paused([](const store::RatingKey&, const platform::Context&) {});
  paused.block(start.add(1h));
  EXPECT_FALSE(paused.claim(start));
  EXPECT_FALSE(paused.claim(start.add(59min)));
  // Paused claims spent nothing: the whole budget is still there.
  for (int i = 0; i < RatingsWarmer::kBudget; ++i) ASSERT_TRUE(paused.claim(start.add(1h)));
  EXPECT_FALSE(paused.claim(start.add(1h)));
}

// A warm function that keeps the key it was given until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<store::RatingKey> taken;
  bool open = false;

  void warm(const store::RatingKey& k, const platform::Context& life) {
    std::unique_lock lock(mu);
    taken.push_back(k);
    cv.notify_all();
    while (!open && !life.done()) cv.wait_for(lock, 10ms);
  }
  void waitTaken(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return taken.size() >= n; }));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RatingsWarmerQueue, HoldsAtMost512WaitingKeysEachOnce) {
  Gate gate;
  std::atomic<int> paced{0};
  RatingsWarmer warmer([&](const store::RatingKey& k, const platform::Context& life) {
    gate.warm(k, life);
  });
  warmer.setPace([&](const platform::Context&, platform::Duration pace) {
    EXPECT_EQ(pace, 2s);
    ++paced;
  });
  EXPECT_FALSE(warmer.started());
  const std::vector<store::RatingKey> first = {key(0), {"movie", "tmdb", ""}};
  warmer.offer(first);
  EXPECT_TRUE(warmer.started());
  gate.waitTaken(1);

  // Key 0 is being fetched, so it may wait again at once; 1 to 511 fill the queue, the rest
  // and the repeat of 1 are dropped.
  std::vector<store::RatingKey> many = {key(0)};
  for (int i = 1; i <= 600; ++i) many.push_back(key(i));
  many.push_back(key(1));
  warmer.offer(many);
  EXPECT_EQ(warmer.waiting(), RatingsWarmer::kCapacity);
  const std::vector<store::RatingKey> more = {key(0), key(5), key(9999)};
  warmer.offer(more);  // 0 and 5 wait already; 9999 finds the queue full
  EXPECT_EQ(warmer.waiting(), RatingsWarmer::kCapacity);

  gate.release();
  gate.waitTaken(1 + RatingsWarmer::kCapacity);
  std::lock_guard lock(gate.mu);
  ASSERT_EQ(gate.taken.size(), 1 + RatingsWarmer::kCapacity);
  EXPECT_EQ(gate.taken[1], key(0));
  EXPECT_EQ(gate.taken[2], key(1));
  EXPECT_EQ(gate.taken.back(), key(511));
  EXPECT_EQ(std::count(gate.taken.begin(), gate.taken.end(), key(5)), 1);
  EXPECT_GE(paced.load(), static_cast<int>(RatingsWarmer::kCapacity));
}

TEST(RatingsWarmerLife, GoingAwayEndsAFetchInFlight) {
  Gate gate;
  {
    RatingsWarmer warmer([&](const store::RatingKey& k, const platform::Context& life) {
      gate.warm(k, life);
    });
    const std::vector<store::RatingKey> one = {key(1)};
    warmer.offer(one);
    gate.waitTaken(1);
  }  // would hang here if the fetch in flight were not ended
  SUCCEED();
}

class Warming : public testing::RatingsTest {
 protected:
  void offer(std::vector<store::RatingKey> keys) { ratingsArea->warmRatings(keys); }
};

TEST_F(Warming, FetchesStoreAndCacheEachKeyAtItsPace) {
  offer({{"movie", "tmdb", "603"}, {"show", "imdb", "tt0944947"}});
  waitWarmed(2);
  EXPECT_THAT(paces, ElementsAre(2s, 2s));
  EXPECT_EQ(mdb.requests().size(), 2u);
  EXPECT_TRUE(store->MediaRatings(ctx, {"show", "imdb", "tt0944947"}).has_value());
  EXPECT_TRUE(redisClient().get(ctx, "mdblist:ratings:v2:movie:tmdb:603").has_value());
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("MDBList rating stored"),
                                          HasSubstr("component=ratings"), HasSubstr("id=603"))));
}

TEST_F(Warming, NothingIsFetchedWhileRatingsAreOff) {
  configure(false, mdb.apiKey());
  offer({{"movie", "tmdb", "603"}});
  waitWarmed(1);
  EXPECT_TRUE(mdb.requests().empty());
}

TEST_F(Warming, A429PausesWarmingForAnHourButNotTheViewer) {
  mdb.addFault({.status = 429, .body = "Too many requests"});
  offer({{"movie", "tmdb", "603"}});
  waitWarmed(1);
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("MDBList warm failed"),
                                          HasSubstr("mdblist: status 429"))));
  // Paused: taken keys are dropped unfetched (and cost no budget).
  offer({{"movie", "tmdb", "1"}});
  waitWarmed(2);
  EXPECT_EQ(mdb.requests().size(), 1u);

  // The request path does not pause.
  auto direct = ratingsArea->loadMDBListRatings(ctx, mdb.apiKey(), {"movie", "tmdb", "1"});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(mdb.requests().size(), 2u);

  advance(1h);
  offer({{"show", "imdb", "tt0944947"}});
  waitWarmed(3);
  EXPECT_EQ(mdb.lookups("imdb", "show", "tt0944947"), 1u);
}

TEST_F(Warming, A402PausesAndOtherFailuresOnlyCostTheirUnit) {
  mdb.addFault({.status = 500});
  offer({{"movie", "tmdb", "603"}});
  waitWarmed(1);
  offer({{"movie", "tmdb", "603"}});  // not paused: asked again
  waitWarmed(2);
  EXPECT_EQ(mdb.lookups("tmdb", "movie", "603"), 2u);

  mdb.addFault({.status = 402});
  offer({{"movie", "tmdb", "1"}});
  waitWarmed(3);
  offer({{"movie", "tmdb", "603"}});
  waitWarmed(4);
  EXPECT_EQ(mdb.requests().size(), 3u);
}

TEST_F(Warming, TheDailyBudgetRunsOut) {
  // Spend the day's budget (less one) without asking MDBList, then watch the last unit go.
  for (int i = 1; i < RatingsWarmer::kBudget; ++i)
    ASSERT_TRUE(ratingsArea->ratingsWarmer().claim(clockNow()));
  offer({{"movie", "tmdb", "603"}});
  waitWarmed(1);
  offer({{"movie", "tmdb", "1"}});
  waitWarmed(2);
  EXPECT_EQ(mdb.requests().size(), 1u);
  advance(24h);
  offer({{"movie", "tmdb", "1"}});
  waitWarmed(3);
  EXPECT_EQ(mdb.requests().size(), 2u);
}

}  // namespace
}  // namespace halvo::api
