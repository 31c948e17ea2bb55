// What a user name knows: read from the store when not known or no longer fresh, one reader at a
// time; sign-ins seen here known at once; a store that does not answer, left alone for a pause
// whatever the name; the bounds per name and in all.
#include "throttle/familiar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::throttle {
namespace {

using namespace std::chrono_literals;

Key address(std::string_view ip) { return Address::of(ip).key(); }

Familiarity::Source at(std::string_view ip, std::string_view device = {}) {
  Familiarity::Source s{.address = address(ip)};
  if (!device.empty()) s.device = deviceKey(device);
  return s;
}

class FamiliarityTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point(1h);
  Familiarity cache{{.maxNames = 3, .perName = 2, .maxKeys = 8}};
  const Key alice = nameKey("alice");

  // Reads the store for `name` when asked to, with what it holds; what is known then.
  Familiarity::Known ask(const Key& name, const Familiarity::Source& source,
                         const std::vector<std::string>& ips,
                         const std::vector<std::string>& devices = {}) {
    const auto c = cache.check(name, source, now);
    if (!c.load) return c.known;
    std::vector<Key> a, d;
    for (const auto& ip : ips) a.push_back(address(ip));
    for (const auto& id : devices) d.push_back(deviceKey(id));
    cache.loaded(name, a, d, now);
    return cache.known(name, source);
  }
};

TEST_F(FamiliarityTest, WhatTheStoreSaidIsUsedWhileFreshAndReadByOneAtATime) {
  // Nothing known yet: the store is asked, by one caller while the others know nothing.
  EXPECT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  const auto meanwhile = cache.check(alice, at("192.0.2.1"), now);
  EXPECT_FALSE(meanwhile.load);
  EXPECT_FALSE(meanwhile.known.address);
  cache.loaded(alice, {address("192.0.2.1")}, {deviceKey("lounge")}, now);
  const auto home = cache.known(alice, at("192.0.2.1", "lounge"));
  EXPECT_TRUE(home.address);
  EXPECT_TRUE(home.device);
  // An IPv6 client is known by its /64.
  cache.loaded(alice, {address("2001:db8:1:2::5")}, {}, now);
  EXPECT_TRUE(cache.check(alice, at("2001:db8:1:2:ffff::9"), now).known.address);
  EXPECT_FALSE(cache.check(alice, at("2001:db8:1:3::5"), now).known.address);
  // Fresh for a minute: nobody reads it again.
  now += 59s;
  EXPECT_FALSE(cache.check(alice, at("203.0.113.9"), now).load);
  // Then one caller reads while the others go on with what is known.
  now += 1s;
  const auto first = cache.check(alice, at("2001:db8:1:2::5"), now);
  EXPECT_TRUE(first.load);
  EXPECT_TRUE(first.known.address);
  const auto second = cache.check(alice, at("2001:db8:1:2::5"), now);
  EXPECT_FALSE(second.load);
  EXPECT_TRUE(second.known.address);
  // The store no longer has it (its records aged out): it is no longer known.
  cache.loaded(alice, {}, {}, now);
  EXPECT_FALSE(cache.check(alice, at("2001:db8:1:2::5"), now).known.address);
}

TEST_F(FamiliarityTest, ASignInSeenHereIsKnownAtOnceUntilTheStoreHasIt) {
  cache.signedIn(alice, at("192.0.2.1", "lounge"), now);
  const auto c = cache.check(alice, at("192.0.2.1", "lounge"), now);
  EXPECT_TRUE(c.known.address);
  EXPECT_TRUE(c.known.device);
  EXPECT_TRUE(c.load);  // what the store says is still to be read
  // The store has not written its record yet: it stays known all the same.
  cache.loaded(alice, {}, {}, now);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1")).address);
  // Once the store has it, it is the store's; one whose record never came goes in the end.
  cache.signedIn(alice, at("192.0.2.2"), now);
  now += 10min;
  cache.loaded(alice, {address("192.0.2.1")}, {deviceKey("lounge")}, now);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1", "lounge")).address);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1", "lounge")).device);
  EXPECT_FALSE(cache.known(alice, at("192.0.2.2")).address);
  // An unknown address is nobody's.
  EXPECT_FALSE(cache.known(alice, {.address = std::nullopt}).address);
}

TEST_F(FamiliarityTest, AStoreThatDoesNotAnswerLeavesWhatWasKnownAndIsLeftAloneForAPause) {
  const Key bob = nameKey("bob");
  const Key carol = nameKey("carol");
  // Nothing known, and the store does not answer: nothing is known, and the store is not asked
  // again for a while, about this name or any other, nor for the list of members.
  EXPECT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  cache.failed(alice, now);
  for (const Key& name : {alice, bob, carol})
    EXPECT_FALSE(cache.check(name, at("192.0.2.1"), now + 4s).load);
  EXPECT_FALSE(cache.membersDue(now + 4s));
  now += 5s;
  ASSERT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  cache.loaded(alice, {address("192.0.2.1")}, {}, now);
  // Later it fails again: what it said before is still known.
  now += 1min;
  ASSERT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  cache.failed(alice, now);
  const auto c = cache.check(alice, at("192.0.2.1"), now);
  EXPECT_TRUE(c.known.address);
  EXPECT_FALSE(c.load);
  // A failed read of the list holds off the names' reads as well.
  now += 5s;
  ASSERT_TRUE(cache.membersDue(now));
  cache.membersFailed(now);
  EXPECT_FALSE(cache.check(bob, at("198.51.100.1"), now + 4s).load);
  EXPECT_FALSE(cache.check(alice, at("192.0.2.1"), now + 4s).load);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1")).address);
  // A reader that went away says nothing of the store: the next one reads at once.
  now += 5s;
  ASSERT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  cache.abandoned(alice);
  EXPECT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  EXPECT_TRUE(cache.membersDue(now));
}

TEST_F(FamiliarityTest, ANameOutsideTheWholeListOfMembersIsNotReadAbout) {
  const Key guess = nameKey("guess");
  // Until the list is read, every name is read about; one reader of the list at a time.
  EXPECT_TRUE(cache.membersDue(now));
  EXPECT_FALSE(cache.membersDue(now));
  EXPECT_TRUE(cache.check(guess, at("203.0.113.9"), now).load);
  cache.abandoned(guess);
  cache.membersLoaded({alice}, true, now);
  EXPECT_FALSE(cache.check(guess, at("203.0.113.9"), now).load);
  EXPECT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
  EXPECT_EQ(cache.names(), 0u);  // and no entry is kept for either
  // A list that is not whole tells nothing.
  cache.membersLoaded({alice}, false, now);
  EXPECT_TRUE(cache.check(guess, at("203.0.113.9"), now).load);
  // Read again when a minute old; after a failed read, again after the pause; after a reader
  // went away, at once.
  EXPECT_FALSE(cache.membersDue(now + 59s));
  now += 1min;
  ASSERT_TRUE(cache.membersDue(now));
  cache.membersFailed(now);
  EXPECT_FALSE(cache.membersDue(now + 4s));
  now += 5s;
  ASSERT_TRUE(cache.membersDue(now));
  cache.membersAbandoned();
  EXPECT_TRUE(cache.membersDue(now));
}

TEST_F(FamiliarityTest, BoundedPerNameAndInAllWithoutOneNamePushingOutAnother) {
  // Per name, the most recent: what the store lists first, and the sign-ins seen here.
  ask(alice, {}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1")).address);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.2")).address);
  EXPECT_FALSE(cache.known(alice, at("192.0.2.3")).address);
  cache.signedIn(alice, at("192.0.2.9"), now);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.9")).address);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.1")).address);
  EXPECT_FALSE(cache.known(alice, at("192.0.2.2")).address);
  // Another member signing in from many places fills only his own entry.
  const Key bob = nameKey("bob");
  for (int i = 0; i < 1000; ++i)
    cache.signedIn(bob, at("198.51.100." + std::to_string(i % 250)), now);
  EXPECT_TRUE(cache.known(alice, at("192.0.2.9")).address);
  EXPECT_LE(cache.keys(), 8u);
  // Names beyond the bound push out the least recently used, to be read again when asked.
  for (const char* name : {"carol", "dave", "erin"}) ask(nameKey(name), {}, {"203.0.113.1"});
  EXPECT_EQ(cache.names(), 3u);
  EXPECT_FALSE(cache.known(alice, at("192.0.2.1")).address);
  EXPECT_TRUE(cache.check(alice, at("192.0.2.1"), now).load);
}

}  // namespace
}  // namespace halvo::throttle
