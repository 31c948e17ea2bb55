// The tally of refusals per address: the first of an interval to log at once, the rest counted
// and handed back when the interval ends, a bound on the addresses tallied.
#include "throttle/refusals.h"

#include <gtest/gtest.h>

namespace halvo::throttle {
namespace {

using namespace std::chrono_literals;

bool note(RefusalTally& tally, std::string_view ip, Clock::time_point now,
          std::vector<RefusalTally::Tally>& ended) {
  const Address address = Address::of(ip);
  return tally.note(address.key(), address, now, ended);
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

}  // namespace
}  // namespace halvo::throttle
