// The addresses that proved a door's credential: held up to the bound, the least recently proven
// going first; what the store says of them joins what was proven here; each is to be written
// once, and again only after its write failed.
#include "throttle/proven.h"

#include <gtest/gtest.h>

namespace halvo::throttle {
namespace {

const Key home = Address::of("192.0.2.10").key();
const Key office = Address::of("2001:db8:1:2::7").key();
const Key hotel = Address::of("198.51.100.5").key();
const Key cafe = Address::of("203.0.113.9").key();

TEST(Proven, TheLeastRecentlyProvenGoesFirst) {
  Proven proven(2);
  proven.prove(home);
  proven.prove(office);
  proven.prove(home);  // proved again: the most recent now
  proven.prove(hotel);
  EXPECT_TRUE(proven.holds(home));
  EXPECT_FALSE(proven.holds(office));
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_EQ(proven.size(), 2u);
}

TEST(Proven, EachAddressIsWrittenOnceAndAgainOnlyAfterItsWriteFailed) {
  Proven proven(4);
  EXPECT_TRUE(proven.prove(home));
  EXPECT_FALSE(proven.prove(home));
  proven.unkept({home, cafe});  // cafe was never held: nothing to do
  EXPECT_FALSE(proven.holds(cafe));
  EXPECT_TRUE(proven.prove(home));
  EXPECT_FALSE(proven.prove(home));
  // What the store holds is not written again, whoever proved it first.
  proven.unkept({home});
  proven.load({office, home});
  EXPECT_FALSE(proven.prove(home));
  EXPECT_FALSE(proven.prove(office));
}

TEST(Proven, WhatTheStoreSaysCountsAsProvenBeforeWhatWasProvenHere) {
  Proven proven(3);
  proven.prove(home);
  // Most recent first: office, then hotel, then cafe. Two find room, the oldest does not.
  proven.load({office, home, hotel, cafe});
  EXPECT_TRUE(proven.holds(office));
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_FALSE(proven.holds(cafe));
  // The next proof here pushes out the oldest the store named, then the next.
  const Key lounge = Address::of("192.0.2.77").key();
  proven.prove(lounge);
  EXPECT_FALSE(proven.holds(hotel));
  EXPECT_TRUE(proven.holds(office));
  proven.prove(cafe);
  EXPECT_FALSE(proven.holds(office));
  EXPECT_TRUE(proven.holds(home));
  EXPECT_TRUE(proven.holds(lounge));
}

TEST(Proven, StoredTextsReadBackAsTheKeysTheyWereWrittenFrom) {
  struct Case {
    const char* text;
    const char* client;  // the client whose address it is; none when it is no key
  };
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2::/64", "2001:db8:1:2:aaaa::1"},
      {"2001:db8:1:2::", nullptr},      // a /64 is written with its length
      {"2001:db8:1:2::5/64", nullptr},  // never written with host bits
      {"203.0.113.0/24", nullptr},      // a network names no client
      {"2001:db8:1::/48", nullptr},
      {"203.0.113.5/64", nullptr},
      {"unknown", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto key = provenKey(c.text);
    if (c.client == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.text;
    } else {
      ASSERT_TRUE(key.has_value()) << c.text;
      EXPECT_EQ(*key, Client::of(c.client).key()) << c.text;
      EXPECT_EQ(Client::of(c.client).address().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace halvo::throttle
