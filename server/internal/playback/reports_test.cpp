// Watched share, the automatic-follow threshold, log seconds and the title memory.
#include "playback/reports.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace halvo::playback {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(WatchedPercent, Cases) {
  struct Case {
    std::int64_t position, duration;
    const char* want;
  };
  // The percentage is cut, not rounded: 89,999 of 90,000 is 99%. In the last row the position
  // times 100 exceeds 64 bits, which the wider multiplication has to carry.
  const Case cases[] = {
      {45000, 90000, "50%"}, {100000, 90000, "100%"}, {1, 0, "unknown"},   {1, -5, "unknown"},
      {-50, 90000, "0%"},    {89999, 90000, "99%"},   {kMax, kMax, "100%"}, {kMax - 1, kMax, "99%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchedPercent(c.position, c.duration), c.want) << c.position << "/" << c.duration;
  }
}

TEST(ShouldAutoFollowShow, HalfTheDurationRoundedUp) {
  struct Case {
    const char* phase;
    std::int64_t position, duration;
    bool want;
  };
  // "started" refuses even a position at the very end. kMax is odd, so its rounded-up half is kMax
  // / 2 + 1, one more than the row that fails.
  const Case cases[] = {
      {"progress", 450, 901, false}, {"progress", 451, 901, true}, {"stopped", 450, 900, true},
      {"started", 900, 900, false},  {"stopped", 100, 0, false},   {"stopped", -1, 1, false},
      {"stopped", kMax / 2, kMax, false}, {"stopped", kMax / 2 + 1, kMax, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldAutoFollowShow(c.phase, c.position, c.duration), c.want)
        << c.phase << " " << c.position << "/" << c.duration;
  }
}

TEST(RoundedSeconds, HalfUpNegativeZeroSaturating) {
  EXPECT_EQ(roundedSeconds(1499), std::chrono::seconds(1));
  EXPECT_EQ(roundedSeconds(1500), std::chrono::seconds(2));
  EXPECT_EQ(roundedSeconds(-3000), platform::Duration::zero());
  // A lower bound of 200 years is enough to tell saturation from a value that wrapped round to
  // something negative or small.
  EXPECT_GT(roundedSeconds(kMax), std::chrono::hours(24 * 365 * 200));
}

TEST(PlaybackTitles, RemembersAtMost256AndForgetsTheOldest) {
  PlaybackTitles titles;
  titles.remember("", "ignored");
  titles.remember("x", "");
  EXPECT_EQ(titles.name("x"), "x");
  // Fills the memory exactly to its capacity, so nothing has been evicted yet.
  for (int i = 1; i <= 256; ++i) titles.remember("id" + std::to_string(i), "T" + std::to_string(i));
  // A known id gets its new title and keeps its place.
  titles.remember("id2", "Renamed");
  EXPECT_EQ(titles.name("id1"), "T1");
  titles.remember("id257", "T257");
  EXPECT_EQ(titles.name("id1"), "id1");  // evicted: the id itself
  EXPECT_EQ(titles.name("id2"), "Renamed");
  EXPECT_EQ(titles.name("id257"), "T257");
  // Evicts "id2" although it was renamed recently: a new title does not renew its place.
  titles.remember("id258", "T258");
  EXPECT_EQ(titles.name("id2"), "id2");
}

TEST(PlaybackTitles, SafeFromManyThreads) {
  PlaybackTitles titles;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The threads use separate number ranges (0 to 499, 1000 to 1499 and so on), which makes
        // 2,000 different ids.
        titles.remember(std::to_string(t * 1000 + i), "T");
        (void)titles.name(std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whichever thread finished last, exactly the capacity is still known.
  int known = 0;
  // An evicted id comes back as its own digits and never as "T", so this counts the titles still
  // held.
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 500; ++i) known += titles.name(std::to_string(t * 1000 + i)) == "T";
  }
  EXPECT_EQ(known, static_cast<int>(PlaybackTitles::kCapacity));
}

}  // namespace
}  // namespace halvo::playback
