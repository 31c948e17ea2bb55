// The addresses that proved a door's credential: held up to the bound, the least recently proven
// going first.
#include "throttle/proven.h"

#include <gtest/gtest.h>

namespace halvo::throttle {
namespace {

TEST(Proven, TheLeastRecentlyProvenGoesFirst) {
  Proven proven(2);
  const Key home = Address::of("192.0.2.10").key();
  const Key office = Address::of("2001:db8:1:2::7").key();
  const Key hotel = Address::of("198.51.100.5").key();
  proven.prove(home);
  proven.prove(office);
  proven.prove(home);  // proved again: the most recent now
  proven.prove(hotel);
  EXPECT_TRUE(proven.holds(home));
  EXPECT_FALSE(proven.holds(office));
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_EQ(proven.size(), 2u);
}

}  // namespace
}  // namespace halvo::throttle
