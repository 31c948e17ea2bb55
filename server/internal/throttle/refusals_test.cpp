// The tally of refusals per address: the first of an interval to log at once, the rest counted
// and handed back when the interval ends, a bound on the addresses tallied.
#include "throttle/refusals.h"

#include <gtest/gtest.h>

namespace halvo::throttle {
namespace {

using namespace std::chrono_literals;

bool note(RefusalTally& tally, std::string_view ip, Clock::time_point now,
          std::vector<RefusalTally::Tally>& ended) {
  return tally.note(Client::of(ip), false, now, ended).has_value();
}

TEST(RefusalTally, OneLineAtOnceThenTheCountWhenTheIntervalEnds) {
  RefusalTally tally({.interval = 1min, .maxKeys = 2});
  const Clock::time_point t0{1h};
  std::vector<RefusalTally::Tally> ended;
  const char* guesser = "203.0.113.5";
  EXPECT_TRUE(note(tally, guesser, t0, ended));
  for (int i = 1; i < 500; ++i) EXPECT_FALSE(note(tally, guesser, t0 + i * 100ms, ended)) << i;
  // Another host of the same IPv6 network is the same client.
  EXPECT_TRUE(note(tally, "2001:db8::1", t0 + 10s, ended));
  EXPECT_FALSE(note(tally, "2001:db8::2", t0 + 11s, ended));
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(tally.nextEnd(), t0 + 1min);

  EXPECT_TRUE(tally.takeEnded(t0 + 59s).empty());
  auto first = tally.takeEnded(t0 + 1min);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].address.text(), "203.0.113.5");
  EXPECT_EQ(first[0].refused, 500);
  EXPECT_EQ(first[0].last - first[0].first, 49900ms);
  EXPECT_EQ(tally.nextEnd(), t0 + 70s);

  // A refusal after its interval opens the next one; one whose interval ended unflushed is
  // handed back as it goes.
  EXPECT_TRUE(note(tally, "2001:db8::3", t0 + 71s, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address.text(), "2001:db8::/64");
  EXPECT_EQ(ended[0].refused, 2);
  ended.clear();

  // Past the bound the oldest tally is handed back early.
  EXPECT_TRUE(note(tally, guesser, t0 + 72s, ended));
  EXPECT_TRUE(note(tally, "198.51.100.1", t0 + 73s, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address.text(), "2001:db8::/64");
  EXPECT_EQ(tally.size(), 2u);
  EXPECT_EQ(tally.takeAll().size(), 2u);
  EXPECT_EQ(tally.size(), 0u);
  EXPECT_FALSE(tally.nextEnd().has_value());
}

TEST(RefusalTally, OneNetworksFurtherAddressesAreTalliedAsTheNetwork) {
  RefusalTally tally({.interval = 1min, .maxKeys = 100, .perNetwork = 2});
  const Clock::time_point t0{1h};
  std::vector<RefusalTally::Tally> ended;
  // Two /64s of one /48 have tallies of their own; the others are one tally, said as the /48,
  // whose first refusal is said at once. An address counted as itself (a known source) keeps
  // its own whatever the network holds.
  EXPECT_TRUE(note(tally, "2001:db8:1:1::1", t0, ended));
  EXPECT_TRUE(note(tally, "2001:db8:1:2::1", t0, ended));
  EXPECT_TRUE(note(tally, "2001:db8:1:3::1", t0 + 1s, ended));
  for (int i = 4; i < 100; ++i) {
    EXPECT_FALSE(note(tally, "2001:db8:1:" + std::to_string(i) + "::1", t0 + 2s, ended)) << i;
  }
  EXPECT_FALSE(note(tally, "2001:db8:1:1::9", t0 + 3s, ended));
  EXPECT_TRUE(tally.note(Client::of("2001:db8:1:aa::1"), true, t0 + 3s, ended).has_value());
  EXPECT_TRUE(note(tally, "2001:db8:2::1", t0 + 4s, ended));
  EXPECT_EQ(tally.size(), 5u);
  EXPECT_EQ(tally.networks(), 2u);
  const auto all = tally.takeEnded(t0 + 63s);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].address.text(), "2001:db8:1:1::/64");
  EXPECT_EQ(all[0].refused, 2);
  EXPECT_EQ(all[2].address.text(), "2001:db8:1::/48");
  EXPECT_EQ(all[2].refused, 97);
  // The census follows the tallies: with theirs ended, the network's addresses have their own
  // again.
  EXPECT_EQ(tally.networks(), 1u);
  EXPECT_EQ(tally.takeEnded(t0 + 64s).size(), 1u);
  EXPECT_EQ(tally.networks(), 0u);
  EXPECT_TRUE(note(tally, "2001:db8:1:5::1", t0 + 65s, ended));
  EXPECT_TRUE(note(tally, "2001:db8:1:6::1", t0 + 65s, ended));
  EXPECT_TRUE(note(tally, "2001:db8:1:7::1", t0 + 65s, ended));
  EXPECT_EQ(tally.takeAll().back().address.text(), "2001:db8:1::/48");
}

TEST(RefusalTally, ANetworksEndedTallyIsHandedBackBeforeANewRefusalJoinsIt) {
  // Nobody took the ended tallies: the network's interval is over all the same, so its next
  // refusal opens a new one (said at once) and hands the old one back with its count, rather
  // than stretching one tally over two minutes and saying nothing of the second.
  RefusalTally tally({.interval = 1min, .maxKeys = 100, .perNetwork = 1});
  const Clock::time_point t0{1h};
  std::vector<RefusalTally::Tally> ended;
  EXPECT_TRUE(note(tally, "203.0.113.1", t0, ended));
  EXPECT_TRUE(note(tally, "203.0.113.2", t0 + 1s, ended));
  EXPECT_FALSE(note(tally, "203.0.113.3", t0 + 2s, ended));
  ASSERT_TRUE(ended.empty());
  // 203.0.113.1's tally, ended but not taken, still holds the network's share.
  EXPECT_TRUE(note(tally, "203.0.113.4", t0 + 62s, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address.text(), "203.0.113.0/24");
  EXPECT_EQ(ended[0].refused, 2);
  EXPECT_EQ(ended[0].last, t0 + 2s);
  const auto rest = tally.takeAll();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].address.text(), "203.0.113.0/24");
  EXPECT_EQ(rest[1].refused, 1);
  EXPECT_EQ(rest[1].first, t0 + 62s);
}

}  // namespace
}  // namespace halvo::throttle
