// The addresses that proved a door's credential: held up to the bound, the least recently proven
// going first, those the store holds apart from those past its bound of new rows; what the store
// says of them joins what was proven here; each is written when new (within the bound of new rows
// a window), again once the store's proof of it is more than a minute old, and again after its
// write failed.
#include "throttle/proven.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halvo::throttle {
namespace {

using namespace std::chrono_literals;
using Write = Proven::Write;

const Key home = Address::of("192.0.2.10").key();
const Key office = Address::of("2001:db8:1:2::7").key();
const Key hotel = Address::of("198.51.100.5").key();
const Key cafe = Address::of("203.0.113.9").key();
const Clock::time_point t0 = Clock::time_point(1h);

TEST(Proven, TheLeastRecentlyProvenGoesFirst) {
  Proven proven({.capacity = 2});
  proven.prove(home, t0);
  proven.prove(office, t0);
  proven.prove(home, t0);  // proved again: the most recent now
  proven.prove(hotel, t0);
  EXPECT_TRUE(proven.holds(home));
  EXPECT_FALSE(proven.holds(office));
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_EQ(proven.size(), 2u);
}

TEST(Proven, EachAddressIsWrittenOnceAMinuteAndAgainOnlyAfterItsWriteFailed) {
  Proven proven({.capacity = 4});
  EXPECT_EQ(proven.prove(home, t0), Write::kAdd);
  EXPECT_EQ(proven.prove(home, t0), Write::kNone);
  proven.unkept(cafe, Write::kAdd);  // cafe was never held: nothing to do
  EXPECT_FALSE(proven.holds(cafe));
  proven.unkept(home, Write::kAdd);
  EXPECT_EQ(proven.prove(home, t0), Write::kAdd);
  EXPECT_EQ(proven.prove(home, t0), Write::kNone);
  // What the store holds is not written again, whoever proved it first.
  proven.unkept(home, Write::kAdd);
  proven.load({{office}, {home}}, t0);
  EXPECT_EQ(proven.prove(home, t0), Write::kNone);
  EXPECT_EQ(proven.prove(office, t0), Write::kNone);
}

TEST(Proven, WhatTheStoreSaysCountsAsProvenBeforeWhatWasProvenHere) {
  Proven proven({.capacity = 3});
  proven.prove(home, t0);
  // Most recent first: office, then hotel, then cafe. Two find room, the oldest does not.
  proven.load({{office}, {home}, {hotel}, {cafe}}, t0);
  EXPECT_TRUE(proven.holds(office));
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_FALSE(proven.holds(cafe));
  // The next proof here pushes out the oldest the store named, then the next.
  const Key lounge = Address::of("192.0.2.77").key();
  proven.prove(lounge, t0);
  EXPECT_FALSE(proven.holds(hotel));
  EXPECT_TRUE(proven.holds(office));
  proven.prove(cafe, t0);
  EXPECT_FALSE(proven.holds(office));
  EXPECT_TRUE(proven.holds(home));
  EXPECT_TRUE(proven.holds(lounge));
}

TEST(Proven, AStoredProofIsWrittenAgainOnceItIsMoreThanAMinuteOld) {
  // Each step proves `address` at t0 + `at`, after loading `stored` when given (with the age the
  // store gives its proof), and says what is to be written.
  struct Step {
    Clock::duration at;
    Key address;
    Write want;
    std::vector<Proven::Stored> stored = {};
  };
  const Step steps[] = {
      {0s, home, Write::kAdd},
      {30s, home, Write::kNone},
      {60s, home, Write::kNone},  // a minute old: not more
      {60s + 1ns, home, Write::kRefresh},
      {90s, home, Write::kNone},  // counted from the refresh
      {121s, home, Write::kRefresh},
      // Known from the store with its proof's age: due a minute after that proof.
      {121s, office, Write::kNone, {{office, 45s}}},
      {136s, office, Write::kNone},
      {136s + 1ns, office, Write::kRefresh},
      // A proof of a day ago is due at once.
      {140s, hotel, Write::kRefresh, {{hotel, 24h}}},
      // Another gateway wrote home since its refresh here: the newer proof counts.
      {150s, home, Write::kNone, {{home, 5s}}},
      {181s + 1ns, home, Write::kNone},
      {205s + 1ns, home, Write::kRefresh},
  };
  Proven proven({.capacity = 8});
  for (const Step& s : steps) {
    if (!s.stored.empty()) proven.load(s.stored, t0 + s.at);
    EXPECT_EQ(proven.prove(s.address, t0 + s.at), s.want) << s.at.count() << " ns";
  }
}

TEST(Proven, NewRowsAreBoundedPerWindowTheRestWrittenAtALaterProof) {
  Proven proven({.capacity = 8, .newPerWindow = 2});
  const Key lounge = Address::of("192.0.2.77").key();
  EXPECT_EQ(proven.prove(home, t0), Write::kAdd);
  EXPECT_EQ(proven.prove(office, t0 + 10s), Write::kAdd);
  // Past the bound: held (its room is kept) but not written, nor at a proof within the window.
  EXPECT_EQ(proven.prove(hotel, t0 + 20s), Write::kNone);
  EXPECT_TRUE(proven.holds(hotel));
  EXPECT_EQ(proven.prove(hotel, t0 + 59s), Write::kNone);
  // A failed write gives nothing back to the window; the store's row stays its own, so a failed
  // refresh is made again at the next proof, past the bound as refreshes are.
  proven.unkept(office, Write::kAdd);
  EXPECT_EQ(proven.prove(office, t0 + 59s), Write::kNone);
  EXPECT_EQ(proven.prove(home, t0 + 61s), Write::kRefresh);
  proven.unkept(home, Write::kRefresh);
  // The window ended: the next proofs of those waiting are written, within the new bound.
  EXPECT_EQ(proven.prove(hotel, t0 + 62s), Write::kAdd);
  EXPECT_EQ(proven.prove(cafe, t0 + 63s), Write::kAdd);
  EXPECT_EQ(proven.prove(office, t0 + 64s), Write::kNone);
  EXPECT_EQ(proven.prove(lounge, t0 + 65s), Write::kNone);
  EXPECT_EQ(proven.prove(home, t0 + 66s), Write::kRefresh);
  EXPECT_EQ(proven.prove(office, t0 + 123s), Write::kAdd);
  EXPECT_EQ(proven.prove(lounge, t0 + 124s), Write::kAdd);
}

TEST(Proven, ProofsPastTheBoundOfNewRowsPushOutOnlyEachOther) {
  // home and office are written; then a burst of proofs from 1,000 new networks, past the bound
  // of new rows: the last `capacity` of the burst are held beside them, pushing out only each
  // other.
  Proven proven({.capacity = 3, .newPerWindow = 2});
  const auto network = [](int i) {
    return Address::of("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1")
        .key();
  };
  EXPECT_EQ(proven.prove(home, t0), Write::kAdd);
  EXPECT_EQ(proven.prove(office, t0), Write::kAdd);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(proven.prove(network(i), t0 + 1s), Write::kNone) << i;
  EXPECT_TRUE(proven.holds(home));
  EXPECT_TRUE(proven.holds(office));
  EXPECT_FALSE(proven.holds(network(996)));
  EXPECT_TRUE(proven.holds(network(997)));
  EXPECT_EQ(proven.size(), 5u);
  // The next window writes two of them, which join the stored, pushing out their least
  // recently proven as the store does (home proved again meanwhile, and refreshed).
  EXPECT_EQ(proven.prove(home, t0 + 61s), Write::kRefresh);
  EXPECT_EQ(proven.prove(network(998), t0 + 62s), Write::kAdd);
  EXPECT_EQ(proven.prove(network(999), t0 + 62s), Write::kAdd);
  EXPECT_TRUE(proven.holds(home));
  EXPECT_FALSE(proven.holds(office));
  EXPECT_EQ(proven.size(), 4u);
  // A write the store did not take leaves the stored for those held apart: it pushes out the
  // least recently proven of them, not a stored one.
  EXPECT_EQ(proven.prove(network(1), t0 + 63s), Write::kNone);
  EXPECT_EQ(proven.prove(network(2), t0 + 63s), Write::kNone);
  proven.unkept(network(999), Write::kAdd);
  EXPECT_FALSE(proven.holds(network(997)));
  EXPECT_TRUE(proven.holds(network(999)));
  EXPECT_TRUE(proven.holds(home));
  EXPECT_TRUE(proven.holds(network(998)));
  EXPECT_EQ(proven.size(), 5u);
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
