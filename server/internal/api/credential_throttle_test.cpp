// One door's throttle: per address, per user name across addresses with the sources that signed
// in as it spared (what the store says of them, and what signed in here), attempts in flight,
// full tables that give up no limit, memory bounded in keys whatever the names, and refusals
// logged as one line per address and minute.
#include "api/credential_throttle.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/logcontext.h"
#include "platform/core/text.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CredentialThrottleTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point(1h);
  halvo::testing::LogCapture log;
  platform::Context ctx = platform::Context::background();
  // The stand-in store: what signed in as each user name (lower-cased), how often it was asked
  // about one name (lookups) and for the list of names (nameReads), and whether it answers.
  std::map<std::string, store::SignInSources> records;
  int lookups = 0;
  int nameReads = 0;
  bool storeDown = false;

  // A door's options with the test's clock and the stand-in store behind it.
  CredentialThrottle::Options withStore(CredentialThrottle::Options o = {}) {
    o.now = [this] { return now; };
    o.records.sources = [this](const platform::Context& c, std::string_view name,
                               int limit) -> platform::Result<store::SignInSources> {
      ++lookups;
      if (storeDown || c.done()) return platform::Fail("store: sign-in sources: no answer");
      auto it = records.find(platform::toLower(name));
      if (it == records.end()) return store::SignInSources{};
      store::SignInSources out = it->second;
      out.Addresses.resize(std::min<std::size_t>(out.Addresses.size(), limit));
      out.DeviceIDs.resize(std::min<std::size_t>(out.DeviceIDs.size(), limit));
      return out;
    };
    o.records.names = [this](const platform::Context& c,
                             int limit) -> platform::Result<std::vector<std::string>> {
      ++nameReads;
      if (storeDown || c.done()) return platform::Fail("store: sign-in names: no answer");
      std::vector<std::string> out;
      for (const auto& [name, _] : records) {
        if (static_cast<int>(out.size()) < limit) out.push_back(name);
      }
      return out;
    };
    return o;
  }

  // The i-th of up to 65,536 addresses, each of a network of its own (`net`.x.y.1: /24s).
  static std::string address(int net, int i) {
    return fmt::format("{}.{}.{}.1", net, i >> 8 & 0xff, i & 0xff);
  }

  // Without a store: only what signed in here is known.
  CredentialThrottle doors{
      "sign-in", "too many failed sign-ins", log.logger(), {.now = [this] { return now; }}};
  CredentialThrottle stored{"sign-in", "too many failed sign-ins", log.logger(), withStore()};
  // The door the helpers below knock at.
  CredentialThrottle* door = &doors;

  // An attempt whose credential proves wrong (it stays counted); whether it was refused.
  bool fail(std::string_view ip, std::string_view user, std::string_view device = {}) {
    const auto a = door->attempt(ctx, ip, user, device, log.logger());
    door->judgedWrong(a);
    return a.refused().has_value();
  }
  // An attempt with the right credential; whether it was refused.
  bool signIn(std::string_view ip, std::string_view user, std::string_view device = {}) {
    const auto a = door->attempt(ctx, ip, user, device, log.logger());
    if (a.refused()) return true;
    door->signedIn(a);
    return false;
  }
  // A token door's judgement of the right token; how much longer its address is refused.
  std::optional<Clock::duration> rightToken(CredentialThrottle& tokens, std::string_view ip) {
    return tokens
        .judgeToken(
            ctx, ip, [] { return true; }, [this] { return log.logger(); })
        .refused;
  }
  std::size_t warnings() {
    std::size_t n = 0;
    for (const auto& line : log.lines())
      n += line.find("too many failed sign-ins") != std::string::npos;
    return n;
  }
};

TEST_F(CredentialThrottleTest, AnAddressHasTenAMinuteWhateverItTries) {
  // Ten wrong passwords a minute from one address, for four minutes: that address is held off
  // each minute, its right password included, while alice's own television elsewhere is not.
  for (int minute = 0; minute < 4; ++minute) {
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("203.0.113.66", "alice")) << minute << " " << i;
    EXPECT_TRUE(fail("203.0.113.66", "bob")) << minute;
    EXPECT_TRUE(signIn("203.0.113.66", "alice")) << minute;
    EXPECT_FALSE(signIn("192.168.1.20", "ALICE ")) << minute;
    now += 60s;
  }
  // An IPv6 client is its /64: new host halves and zones are the same client.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("2001:db8:5:6::" + std::to_string(i + 1), ""));
  EXPECT_TRUE(fail("2001:db8:5:6:ffff::1", ""));
  EXPECT_FALSE(fail("2001:db8:5:7::1", ""));
  // A link-local host is itself whatever its zone, and its neighbours are not it; a NAT64
  // address is the IPv4 client it carries.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("fe80::1%eth" + std::to_string(i), ""));
  EXPECT_TRUE(fail("fe80::1%99", ""));
  EXPECT_FALSE(fail("fe80::2%eth1", ""));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("64:ff9b::198.51.100.7", ""));
  EXPECT_TRUE(fail("198.51.100.7", ""));
  EXPECT_FALSE(fail("64:ff9b::198.51.100.8", ""));
}

TEST_F(CredentialThrottleTest, GuessingAtANameFromManyAddressesIsBoundedAndSparesItsOwn) {
  // Alice's television signed in from home before.
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  // 300 addresses guess once each: 30 are tried, every later one is refused that name for the
  // rest of the minute (not other names), however many addresses there are.
  int tried = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string ip = "198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    tried += !fail(ip, i % 2 == 0 ? "alice" : "Alice");
    now += 100ms;
  }
  EXPECT_EQ(tried, 30);
  EXPECT_TRUE(fail("203.0.113.9", "alice"));
  EXPECT_FALSE(fail("203.0.113.9", "carol"));
  // Her own television is never refused by the name's count, and its own slips do not add to it.
  EXPECT_FALSE(fail("192.168.1.20", "alice"));
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  EXPECT_EQ(warnings(), 1u);  // alice reaching the limit, once
  // A new address that signs in is known from then on; after the minute everybody may try.
  now += 30s;
  EXPECT_FALSE(fail("203.0.113.10", "alice"));
  EXPECT_FALSE(signIn("203.0.113.11", "bob"));
}

TEST_F(CredentialThrottleTest, AttemptsUnderWayAtOnceCannotPassTheLimitTogether) {
  // Ten sign-ins of one address in flight at once (Emby has judged none yet): the eleventh is
  // refused, counting nothing.
  std::vector<CredentialThrottle::Attempt> inFlight;
  for (int i = 0; i < 10; ++i) {
    inFlight.push_back(
        doors.attempt(ctx, "203.0.113.66", "guess" + std::to_string(i), log.logger()));
    EXPECT_FALSE(inFlight.back().refused()) << i;
  }
  const auto refused = doors.attempt(ctx, "203.0.113.66", "alice", log.logger());
  ASSERT_TRUE(refused.refused().has_value());
  EXPECT_EQ(*refused.refused(), 60s);
  doors.forgive(refused);  // gives back nothing: nothing was counted
  EXPECT_TRUE(fail("203.0.113.66", "alice"));
  // One of them proved right: given back, one more may try.
  doors.signedIn(inFlight[3]);
  EXPECT_FALSE(fail("203.0.113.66", "alice"));
  EXPECT_TRUE(fail("203.0.113.66", "alice"));
  // The same for a name's count: 30 strangers in flight fill it.
  for (int i = 0; i < 30; ++i)
    inFlight.push_back(doors.attempt(ctx, "198.51.100." + std::to_string(i), "bob", log.logger()));
  EXPECT_TRUE(fail("198.51.100.200", "bob"));
  doors.forgive(inFlight.back());
  EXPECT_FALSE(fail("198.51.100.200", "bob"));
}

TEST_F(CredentialThrottleTest, AnAttemptGivenBackAfterItsMinuteEndedFreesNothingInTheNext) {
  // A right password still being checked when its address's minute ends, then ten wrong ones
  // in the next minute: the right one, given back once judged, frees no room among them.
  const auto slow = doors.attempt(ctx, "203.0.113.66", "alice", log.logger());
  ASSERT_FALSE(slow.refused());
  now += 61s;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("203.0.113.66", "guess" + std::to_string(i)));
  doors.signedIn(slow);
  EXPECT_TRUE(fail("203.0.113.66", "guess"));
  // Nor does one given back unjudged, for a name's count.
  const auto unjudged = doors.attempt(ctx, "198.51.100.1", "bob", log.logger());
  now += 61s;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail("198.51.101." + std::to_string(i), "bob"));
  doors.forgive(unjudged);
  EXPECT_TRUE(fail("198.51.101.200", "bob"));
}

TEST_F(CredentialThrottleTest, WhatTheStoreKnowsOfANameSparesItsSourcesFromStrangers) {
  // A new throttle (a restart, or another gateway) with the sign-in records behind it: alice
  // signed in from home, from her IPv6 network and on her lounge television.
  records["alice"] = {.Addresses = {"192.168.1.20", "2001:db8:1:2::7", "unknown"},
                      .DeviceIDs = {"lounge"}};
  door = &stored;
  // Thirty strangers' wrong passwords fill her name's count: every stranger is refused her name
  // for the rest of the minute, whatever device id it sends.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail(fmt::format("203.0.113.{}", i), "alice")) << i;
  EXPECT_TRUE(fail("203.0.113.99", "Alice"));
  EXPECT_TRUE(fail("203.0.113.99", "alice", "den"));
  EXPECT_TRUE(fail("unknown", "alice"));  // an address nobody could name is nobody's
  // Her home and her network are never refused by it, and add nothing to it: each address has
  // its own ten.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("192.168.1.20", "alice")) << i;
  EXPECT_TRUE(signIn("192.168.1.20", "alice"));
  EXPECT_FALSE(signIn("2001:db8:1:2::99", "ALICE"));
  // Her television at a new address (her provider handed out another) is known by its device
  // id, and the new address is hers from then on.
  EXPECT_FALSE(signIn("198.51.100.5", "alice", "lounge"));
  // A device id is no secret: sent from elsewhere, it has ten a minute for her name in all,
  // after which everyone sending it from elsewhere is held off with the guessers.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(fail(fmt::format("198.51.100.{}", 10 + i), "alice", "lounge")) << i;
  }
  EXPECT_TRUE(fail("198.51.100.30", "alice", "lounge"));
  EXPECT_TRUE(signIn("198.51.100.31", "alice", "lounge"));
  EXPECT_FALSE(signIn("198.51.100.5", "alice", "lounge"));
  // Each limit reached is said once; the store was read once for the whole minute.
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("username=alice"), HasSubstr("ip=192.168.1.20"),
                          AllOf(HasSubstr("username=alice"), HasSubstr("device_id=lounge"))));
  EXPECT_EQ(lookups, 1);
}

TEST_F(CredentialThrottleTest, TheStoreIsAskedOnlyWhereItCanChangeTheAnswer) {
  records["alice"] = {.Addresses = {"192.168.1.20"}};
  records["bob"] = {.Addresses = {"192.168.1.30"}};
  door = &stored;
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(nameReads, 1);
  // Names nothing ever signed in as (a flood's) are not asked about, nor is any name for an
  // address at its limit.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("203.0.113.66", fmt::format("guess{}", i)));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(fail("203.0.113.66", "bob"));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(nameReads, 1);

  // A minute on, the store stops answering. What it said of alice stays known...
  now += 1min;
  storeDown = true;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail(fmt::format("198.51.100.{}", i), "alice")) << i;
  EXPECT_TRUE(fail("198.51.100.99", "alice"));
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  // ...and a name it was not asked about before knows nothing: its sources count as strangers,
  // and the limits hold.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail(fmt::format("198.51.101.{}", i), "bob")) << i;
  EXPECT_TRUE(fail("192.168.1.30", "bob"));
  // The list's read failed, and the store was then left alone for the pause, whatever the
  // name; said at WARN once.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(nameReads, 2);
  std::size_t said = 0;
  for (const auto& line : log.lines())
    said += line.starts_with("WARN  sign-in sources lookup failed");
  EXPECT_EQ(said, 1u);
  // A reader that went away says nothing of the store: the next one asks at once.
  storeDown = false;
  now += 5s;
  {
    auto gone = ctx.withCancel();
    gone.cancel();
    EXPECT_TRUE(door->attempt(gone, "198.51.102.1", "bob", {}, log.logger()).refused());
  }
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(nameReads, 3);
  EXPECT_FALSE(signIn("192.168.1.30", "bob"));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(nameReads, 4);
}

TEST_F(CredentialThrottleTest, AStoreThatDoesNotAnswerIsAskedOncePerPauseWhateverTheName) {
  records["alice"] = {.Addresses = {"192.168.1.20"}};
  door = &stored;
  storeDown = true;
  // Before the list of members was ever read: sign-ins under fifty names, each of which would
  // wait for the store, wait for it once in all until the pause is over.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(fail(address(198, i), fmt::format("m{}", i)));
  EXPECT_EQ(nameReads + lookups, 1);
  now += 4s;
  EXPECT_FALSE(fail("198.51.100.99", "alice"));
  EXPECT_EQ(nameReads + lookups, 1);
  now += 1s;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(fail(address(199, i), fmt::format("n{}", i)));
  EXPECT_EQ(nameReads + lookups, 2);
  // Meanwhile alice's name knows nothing, so her strangers' limit holds as any name's.
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(fail(fmt::format("203.0.113.{}", i), "alice")) << i;
  EXPECT_TRUE(fail("192.168.1.20", "alice"));
  // Once the store answers again, it is asked after the pause, and her home is hers again.
  storeDown = false;
  now += 5s;
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  EXPECT_EQ(lookups, 1);
}

TEST_F(CredentialThrottleTest, ASignInIsKnownAtOnceAndNoOtherMemberPushesItOut) {
  door = &stored;
  // Alice signs in from home; her record is not written yet, and is then.
  EXPECT_FALSE(signIn("192.168.1.20", "alice", "lounge"));
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail(fmt::format("203.0.113.{}", i), "alice")) << i;
  EXPECT_TRUE(fail("203.0.113.99", "alice"));
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  records["alice"] = {.Addresses = {"192.168.1.20"}, .DeviceIDs = {"lounge"}};
  // Bob signs in from 5,000 addresses, and 5,000 other members once each.
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(signIn(address(1, i), "bob")) << i;
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(signIn(address(2, i), fmt::format("m{}", i))) << i;
  // Her home and her television are hers all the same, while strangers are refused her name.
  EXPECT_TRUE(fail("203.0.113.98", "alice"));
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  EXPECT_FALSE(signIn("198.51.100.5", "alice", "lounge"));
}

TEST_F(CredentialThrottleTest, AFullTableGivesUpNoLimitReached) {
  records["alice"] = {.Addresses = {"192.168.1.20"}};
  door = &stored;
  // Alice's name reaches its limit, and one address its own.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(fail(fmt::format("203.0.113.{}", i), "alice")) << i;
  ASSERT_TRUE(fail("203.0.113.99", "alice"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("198.51.100.7", fmt::format("x{}", i))) << i;
  ASSERT_TRUE(fail("198.51.100.7", "y"));
  // Then a flood: the address table's whole size in new addresses, each with a new name, then
  // the name table's in new names (nine from each of those addresses). What finds no room is
  // refused; no window goes.
  constexpr int kKeys = 65536;
  int refused = 0;
  for (int i = 0; i < kKeys; ++i) refused += fail(address(1, i), fmt::format("flood{}", i));
  EXPECT_EQ(refused, 31);  // the addresses held before: alice's strangers and 198.51.100.7
  refused = 0;
  for (int i = 0; i < kKeys; ++i) refused += fail(address(1, i / 9), fmt::format("more{}", i));
  // Room for 20 more names: the table held alice's, the ten of 198.51.100.7 and the flood's.
  EXPECT_EQ(refused, kKeys - 20);
  // Within the minute every limit reached holds: the name's for strangers, the address's own.
  EXPECT_TRUE(fail(address(1, 100), "alice"));
  EXPECT_TRUE(fail("198.51.100.7", "flood100"));
  // A new stranger finds no room; alice at home does, in the room kept for known sources.
  const auto full = door->attempt(ctx, "203.0.113.200", "carol", {}, log.logger());
  ASSERT_TRUE(full.refused().has_value());
  EXPECT_LE(*full.refused(), 60s);
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
  EXPECT_FALSE(fail("192.168.1.20", "alice"));
  // When the minute is over, everything is let in again.
  now += 1min;
  EXPECT_FALSE(fail("203.0.113.200", "carol"));
  EXPECT_FALSE(fail("198.51.100.7", "alice"));
}

TEST_F(CredentialThrottleTest, AnAttemptRefusedForAFullNamesTableSaysNoLimitReached) {
  CredentialThrottle small{"sign-in",
                           "too many failed sign-ins",
                           log.logger(),
                           {.maxKeys = 4, .now = [this] { return now; }}};
  door = &small;
  // One address fills the names' table and stands one short of its own limit.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail("203.0.113.5", fmt::format("n{}", i))) << i;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fail("203.0.113.5", "")) << i;
  // New names find no room: refused, counting nothing, and the address has not reached its
  // limit however often it tries.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fail("203.0.113.5", fmt::format("new{}", i))) << i;
  EXPECT_EQ(warnings(), 0u);
  // Its tenth counted attempt reaches it, and says so once. The full table is said once, at
  // its first refusal; the others of the minute when it has ended.
  EXPECT_FALSE(fail("203.0.113.5", ""));
  EXPECT_TRUE(fail("203.0.113.5", "n0"));
  now += 1min;
  small.flushRefusals();
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          AllOf(StartsWith("WARN  throttle table full"), HasSubstr("door=sign-in refused=1")),
          HasSubstr("ip=203.0.113.5"), AllOf(HasSubstr("ip=203.0.113.5"), HasSubstr("refused=21")),
          AllOf(StartsWith("WARN  throttle table full"), HasSubstr("door=sign-in refused=19"))));
}

TEST_F(CredentialThrottleTest, MemoryIsBoundedInKeysWhateverTheNamesAndAddresses) {
  CredentialThrottle small{
      "sign-in", "too many failed sign-ins", log.logger(),
      withStore({.maxKeys = 8,
                 .reserveKeys = 2,
                 .familiar = {.maxNames = 4, .perName = 1, .maxKeys = 4, .maxMembers = 4}})};
  const std::string longName(8000, 'n');
  // Emby out of reach: every attempt is given back but for the address's window of attempts
  // never judged, which refuses all but ten; no other count stays (the store's list of the
  // names that signed in is kept, within its bound).
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto a = small.attempt(ctx, "203.0.113.5", longName + std::to_string(i), log.logger());
    refused += a.refused().has_value();
    small.forgive(a);
  }
  EXPECT_EQ(refused, 990);
  const auto sizes = small.sizes();
  EXPECT_EQ(sizes.addresses + sizes.names + sizes.devices, 0u);
  EXPECT_EQ(sizes.unjudged, 1u);
  EXPECT_EQ(sizes.refusals, 1u);
  EXPECT_LE(small.keys(), 4u + 2u);
  // Judged wrong from rotating addresses, refused and signed in, on known devices too: at most
  // the budget of each kind (address, name, (name, device) and unjudged counts with their
  // reserves, refusal tallies, proven addresses, the cache's names and keys, the names that
  // signed in), each a fixed-size entry.
  records["m1"] = {.DeviceIDs = {"tv"}};
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = "2001:db8:" + std::to_string(i) + "::1";
    for (int j = 0; j < 12; ++j) small.attempt(ctx, ip, longName + std::to_string(i), log.logger());
    small.attempt(ctx, "2001:db9:" + std::to_string(i) + "::1", "m1", "tv", log.logger());
    const auto a = small.attempt(ctx, "198.51.100." + std::to_string(i % 250),
                                 "m" + std::to_string(i), log.logger());
    if (!a.refused()) small.signedIn(a);
  }
  EXPECT_LE(small.keys(), 4 * (8u + 2u) + 8u + 2u + 4u + 4u + 4u);
}

TEST_F(CredentialThrottleTest, OneNetworkFillsNoTableAndEveryoneElseStillGetsIn) {
  // Wrong credentials from every /64 of one /48 (a hosting customer's, a tunnel's): 66,000
  // tokens at a token door, 100,000 sign-ins under new names at a sign-in door. The first 32
  // /64s count as themselves, the rest as the /48, sharing its ten; the 32 keep their own
  // windows when the /64s come round again.
  struct Case {
    const char* door;
    int attempts;
    bool names;
  };
  for (const Case c : {Case{"admin", 66000, false}, Case{"sign-in", 100000, true}}) {
    const auto from = static_cast<std::ptrdiff_t>(log.lines().size());
    CredentialThrottle d{c.door, "too many failed sign-ins", log.logger(), withStore()};
    door = &d;
    int judged = 0;
    for (int i = 0; i < c.attempts; ++i) {
      const std::string ip = fmt::format("2001:db8:1:{:x}::1", i & 0xffff);
      judged += !fail(ip, c.names ? fmt::format("new{}", i) : std::string());
    }
    EXPECT_EQ(judged, 32 + 10 + 32) << c.door;
    const auto sizes = d.sizes();
    EXPECT_EQ(sizes.addresses, 33u) << c.door;
    EXPECT_EQ(sizes.names, c.names ? 74u : 0u) << c.door;
    EXPECT_EQ(sizes.unjudged, 0u) << c.door;
    EXPECT_EQ(sizes.refusals, 33u) << c.door;
    EXPECT_LE(d.keys(), 200u) << c.door;
    // A new television at a new IPv4 address, and the /48's neighbour, get in at once.
    EXPECT_FALSE(signIn("198.51.100.5", c.names ? "alice" : "", "new-tv")) << c.door;
    EXPECT_FALSE(signIn("2001:db8:2:1::1", c.names ? "bob" : "")) << c.door;
    // The limit reached is said as the /48, and so are its refusals when their minute ends.
    now += 1min;
    d.flushRefusals();
    const auto all = log.lines();
    const std::vector<std::string> lines(all.begin() + from, all.end());
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ip=2001:db8:1::/48"), Not(HasSubstr("refused=")))))
        << c.door;
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ip=2001:db8:1::/48"),
                                      HasSubstr(fmt::format("refused={}", c.attempts - 74 - 64)))))
        << c.door;
    EXPECT_LE(lines.size(), 40u) << c.door;
  }
}

TEST_F(CredentialThrottleTest, AFullTableKeepsRoomForTheAddressesThatProvedTheToken) {
  CredentialThrottle admin{
      "admin", "too many wrong admin tokens", log.logger(), {.now = [this] { return now; }}};
  door = &admin;
  // The operator's right token from home, her console at the office.
  EXPECT_FALSE(signIn("192.0.2.10", ""));
  admin.proved("2001:db8:5:6::1");
  // A flood from 70,000 networks, one wrong token each: the table is full after 65,536 of them,
  // and stays full for the minute; no live count is given up.
  int refused = 0;
  for (int i = 0; i < 70000; ++i) refused += fail(address(1 + i / 65536, i % 65536), "");
  EXPECT_EQ(refused, 70000 - 65536);
  // A source the door does not know is refused, whatever it sends; the operator's token is
  // let in at home and at the office.
  EXPECT_TRUE(signIn("203.0.113.9", ""));
  EXPECT_FALSE(signIn("192.0.2.10", ""));
  EXPECT_FALSE(signIn("2001:db8:5:6::99", ""));
  EXPECT_FALSE(fail("192.0.2.10", ""));
  // The full table is said at its first refusal, then once when the minute has ended, with
  // the count of the others.
  const auto full = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.starts_with("WARN  throttle table full")) out.push_back(line);
    }
    return out;
  };
  EXPECT_THAT(full(), ElementsAre(HasSubstr("door=admin refused=1")));
  now += 1min;
  admin.flushRefusals();
  EXPECT_THAT(full(), ElementsAre(HasSubstr("door=admin refused=1"),
                                  HasSubstr(fmt::format("door=admin refused={}", refused))));
}

TEST_F(CredentialThrottleTest,
       ARightTokenTakesNothingFromItsAddressesTenAndIsRefusedAsAWrongOneIs) {
  CredentialThrottle webhook{"webhook",
                             "too many wrong webhook tokens",
                             log.logger(),
                             {.maxKeys = 3, .reserveKeys = 2, .now = [this] { return now; }}};
  door = &webhook;
  // Radarr proves its token from home before anything else happens.
  EXPECT_EQ(rightToken(webhook, "192.0.2.10"), std::nullopt);
  // Nine wrong tokens from an address: its right one, sent any number of times (Radarr's calls
  // at once), takes nothing from the tenth.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(fail("203.0.113.5", ""));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rightToken(webhook, "203.0.113.5"), std::nullopt);
  EXPECT_FALSE(fail("203.0.113.5", ""));
  // Past the limit the right token is refused as a wrong one is, for as long.
  now += 10s;
  EXPECT_EQ(rightToken(webhook, "203.0.113.5"), 50s);
  EXPECT_TRUE(fail("203.0.113.5", ""));
  // A full table: a stranger's right token is refused as its wrong one would be; Radarr's home
  // keeps its room.
  EXPECT_FALSE(fail("198.51.100.1", ""));
  EXPECT_FALSE(fail("198.51.100.2", ""));
  EXPECT_EQ(rightToken(webhook, "192.0.2.77"), 50s);
  EXPECT_TRUE(fail("192.0.2.77", ""));
  EXPECT_EQ(rightToken(webhook, "192.0.2.10"), std::nullopt);
  EXPECT_EQ(webhook.sizes().addresses, 3u);
}

TEST_F(CredentialThrottleTest, ARefusedRightTokenGoesTheWayOfARefusedWrongOne) {
  // Wherever a token door refuses an address (past its limit, its network holding its share, a
  // full table), the right token and a wrong one are refused by the same steps: the token is
  // never compared, and each refusal is the same in its time left, its request line and its
  // tally. Where the address is not refused, the token is compared once.
  CredentialThrottle webhook{
      "webhook",
      "too many wrong webhook tokens",
      log.logger(),
      {.maxKeys = 34, .reserveKeys = 2, .perNetwork = 2, .now = [this] { return now; }}};
  auto request = platform::http::Request::make("POST", "/hooks/radarr");
  ASSERT_TRUE(request.has_value());
  int compared = 0;
  // The time left of the address's refusal, if any, and whether the request line was lowered
  // (the refusal tallied).
  const auto judge = [&](std::string_view ip, bool right) {
    auto r = *request;
    const auto id = withRequestIdentity(r);
    const auto judged = webhook.judgeToken(
        r.ctx(), ip,
        [&] {
          ++compared;
          return right;
        },
        [&] { return log.logger(); });
    EXPECT_EQ(judged.right, right && !judged.refused) << ip;
    return std::pair{judged.refused, id->tallied};
  };
  // Ten wrong tokens from one address; two addresses of another /24 fill its share; wrong tokens
  // from 30 other networks fill the table.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(judge("203.0.113.5", false).first, std::nullopt);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(judge(fmt::format("198.51.100.{}", i % 2 + 1), false).first, std::nullopt);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(judge("198.51.100.3", false).first, std::nullopt);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(judge(address(1, i), false).first, std::nullopt);
  ASSERT_EQ(webhook.sizes().addresses, 34u);
  EXPECT_EQ(compared, 60);
  now += 20s;
  const std::size_t linesBefore = log.lines().size();
  for (const char* ip : {"203.0.113.5", "198.51.100.77", "192.0.2.33"}) {
    SCOPED_TRACE(ip);
    // The first refusal of an address in its minute keeps its request line; each after it is
    // tallied. Right and wrong in both orders.
    const auto first = judge(ip, true);
    ASSERT_TRUE(first.first.has_value());
    EXPECT_FALSE(first.second);
    for (const bool right : {false, true, true, false}) {
      EXPECT_EQ(judge(ip, right), std::pair(first.first, true)) << right;
    }
  }
  EXPECT_EQ(compared, 60);
  // Nothing said but the full table's line, at its first refusal.
  const auto lines = log.lines();
  EXPECT_THAT(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              ElementsAre(AllOf(StartsWith("WARN  throttle table full"),
                                HasSubstr("door=webhook refused=1"))));
  EXPECT_EQ(webhook.sizes().addresses, 34u);
  EXPECT_EQ(webhook.sizes().proven, 0u);
  // The minute over, each address's five refusals are one line, whichever tokens they sent.
  now += 1min;
  webhook.flushRefusals();
  for (const char* ip : {"203.0.113.5", "198.51.100.77", "192.0.2.33"}) {
    EXPECT_THAT(log.lines(), Contains(HasSubstr(fmt::format("ip={} refused=5", ip))));
  }
  // Let in again, the token is compared once, and only the wrong one counted.
  EXPECT_EQ(judge("203.0.113.5", true).first, std::nullopt);
  EXPECT_EQ(judge("203.0.113.5", false).first, std::nullopt);
  EXPECT_EQ(compared, 62);
  EXPECT_EQ(webhook.sizes().addresses, 1u);
}

TEST_F(CredentialThrottleTest, ProvenAddressesAreWrittenOnceInTheBackgroundAndOutliveTheDoor) {
  // The stand-in store of the admin door's proven addresses, written on the runner's thread.
  std::mutex mu;
  std::vector<std::string> kept;  // most recent last
  std::size_t sent = 0;           // addresses handed to the store, however they were batched
  bool refuse = false;
  Bookkeeping runner(log.logger(), {.writers = 1});
  const auto options = [&](std::size_t maxKeys) {
    return CredentialThrottle::Options{
        .maxKeys = maxKeys,
        .reserveKeys = 8,
        .proofs = {
            .read = [&](const platform::Context&, std::string_view d,
                        int limit) -> platform::Result<std::vector<store::ProvenSource>> {
              EXPECT_EQ(d, "admin");
              EXPECT_EQ(limit, 8);
              std::lock_guard lock(mu);
              std::vector<store::ProvenSource> out;
              for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back({*it});
              return out;
            },
            .write = [&](const platform::Context&, std::string_view d,
                         std::span<const std::string> addresses, int keep) -> platform::Status {
              EXPECT_EQ(d, "admin");
              EXPECT_EQ(keep, 8);
              std::lock_guard lock(mu);
              sent += addresses.size();
              if (refuse) return platform::Fail("store: keep proven sources: no answer");
              kept.insert(kept.end(), addresses.begin(), addresses.end());
              return platform::Ok();
            },
            .writer = &runner},
        .now = [this] { return now; }};
  };
  const auto written = [&] {
    runner.flush();
    std::lock_guard lock(mu);
    return kept;
  };
  const auto handed = [&] {
    runner.flush();
    std::lock_guard lock(mu);
    return sent;
  };
  auto first = std::make_unique<CredentialThrottle>("admin", "too many wrong admin tokens",
                                                    log.logger(), options(65536));
  door = first.get();
  // The operator's token at home, twice, and her console at the office: each written once, in
  // the form the door counts it in.
  EXPECT_FALSE(signIn("192.0.2.10", ""));
  EXPECT_FALSE(signIn("192.0.2.10", ""));
  first->proved("2001:db8:5:6::1");
  EXPECT_THAT(written(), ::testing::UnorderedElementsAre("192.0.2.10", "2001:db8:5:6::/64"));
  // A write the store does not take is made again at the address's next proof.
  {
    std::lock_guard lock(mu);
    refuse = true;
  }
  first->proved("198.51.100.7");
  EXPECT_EQ(written().size(), 2u);
  {
    std::lock_guard lock(mu);
    refuse = false;
  }
  first->proved("198.51.100.7");
  first->proved("192.0.2.10");
  EXPECT_THAT(written(),
              ::testing::UnorderedElementsAre("192.0.2.10", "2001:db8:5:6::/64", "198.51.100.7"));
  EXPECT_EQ(handed(), 4u);
  first.reset();

  // The door made again (a restart) knows them once it has read the store: a flood that fills
  // its table refuses a new address, not the operator's.
  CredentialThrottle again{"admin", "too many wrong admin tokens", log.logger(), options(4)};
  door = &again;
  ASSERT_TRUE(again.loadProven(ctx).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail(address(1, i), "")) << i;
  EXPECT_TRUE(signIn("203.0.113.9", ""));
  EXPECT_FALSE(signIn("192.0.2.10", ""));
  EXPECT_FALSE(signIn("2001:db8:5:6::99", ""));
  EXPECT_FALSE(signIn("198.51.100.7", ""));
  // What it knew from the store is not written again.
  EXPECT_EQ(written().size(), 3u);
  EXPECT_EQ(handed(), 4u);
}

// The stand-in of the store's proven sources for one door: each address with the order of its
// last write, the `keep` most recently written kept, as the store trims.
struct ProvenStore {
  std::mutex mu;
  std::map<std::string, std::size_t> rows;  // address: its last write's serial
  std::size_t writes = 0;                   // addresses handed to it, however batched

  CredentialThrottle::Proofs proofs(Bookkeeping& runner) {
    return {
        .write = [this](const platform::Context&, std::string_view,
                        std::span<const std::string> addresses, int keep) -> platform::Status {
          std::lock_guard lock(mu);
          for (const std::string& a : addresses) rows[a] = ++writes;
          while (rows.size() > static_cast<std::size_t>(keep)) {
            rows.erase(std::ranges::min_element(rows, {}, [](const auto& r) { return r.second; }));
          }
          return platform::Ok();
        },
        .writer = &runner};
  }
  bool holds(std::string_view address) {
    std::lock_guard lock(mu);
    return rows.contains(std::string(address));
  }
};

// Radarr's door with the stand-in store of its proven sources behind it.
struct StoredHooks {
  StoredHooks(const logging::Logger& log, std::function<Clock::time_point()> now)
      : runner(log, {.writers = 1}),
        hooks("webhook", "too many wrong webhook tokens", log,
              {.proofs = kept.proofs(runner), .now = std::move(now)}) {}
  // The addresses handed to the store, once the writer has taken what waits.
  std::size_t written() {
    runner.flush();
    std::lock_guard lock(kept.mu);
    return kept.writes;
  }
  ProvenStore kept;
  Bookkeeping runner;
  CredentialThrottle hooks;
};

TEST_F(CredentialThrottleTest, TheStoreKeepsTheMostRecentlyProvenAsTheDoorDoes) {
  // The operator proves her token at home and keeps proving it while more addresses than the
  // door keeps prove it too; she proves it again a minute after her first proof.
  ProvenStore kept;
  Bookkeeping runner(log.logger(), {.writers = 1});
  CredentialThrottle admin{
      "admin",
      "too many wrong admin tokens",
      log.logger(),
      {.reserveKeys = 8, .proofs = kept.proofs(runner), .now = [this] { return now; }}};
  door = &admin;
  const std::string_view home = "192.0.2.10";
  EXPECT_FALSE(signIn(home, ""));
  for (int i = 0; i < 10; ++i) {
    now += i == 4 ? 60s : 1s;
    EXPECT_FALSE(signIn(address(1, i), "")) << i;
    EXPECT_FALSE(signIn(home, "")) << i;
    // The lane holds as many as the door keeps: let the writer take them as they come.
    runner.flush();
  }
  // Her proof was written again once the stored one was more than a minute old, and only then:
  // she is among the most recent the store keeps, as she is in memory.
  EXPECT_TRUE(kept.holds(home));
  EXPECT_FALSE(kept.holds(address(1, 0)));
  std::lock_guard lock(kept.mu);
  EXPECT_EQ(kept.writes, 12u);
}

TEST_F(CredentialThrottleTest, RowsNewToTheStoreAreBoundedPerMinuteTheRestWrittenAtALaterProof) {
  // A holder of the token proves it from ever-new networks: every one is held at once, but the
  // store takes 64 new rows a minute.
  StoredHooks door(log.logger(), [this] { return now; });
  ProvenStore& kept = door.kept;
  CredentialThrottle& hooks = door.hooks;
  const auto written = [&] { return door.written(); };
  for (int i = 0; i < 100; ++i) hooks.proved(address(1, i));
  EXPECT_EQ(written(), 64u);
  EXPECT_EQ(hooks.sizes().proven, 100u);
  EXPECT_FALSE(kept.holds(address(1, 64)));
  // Within the minute, proving again writes nothing; in the next, the rest are written.
  now += 59s;
  for (int i = 64; i < 100; ++i) hooks.proved(address(1, i));
  EXPECT_EQ(written(), 64u);
  now += 2s;
  for (int i = 64; i < 100; ++i) hooks.proved(address(1, i));
  EXPECT_EQ(written(), 100u);
  EXPECT_TRUE(kept.holds(address(1, 99)));
}

TEST_F(CredentialThrottleTest, ABurstOfProofsFromNewNetworksPushesOutNoSourceTheStoreKeeps) {
  // Radarr proves its token at its usual address. Then its token is proven from 20,000 new
  // networks within a minute (more than the door keeps), and wrong tokens from 70,000 others
  // fill the table: Radarr at its usual address is let in throughout, and after a minute more of
  // proofs from new networks too.
  StoredHooks stored(log.logger(), [this] { return now; });
  CredentialThrottle& hooks = stored.hooks;
  door = &hooks;
  const std::string_view usual = "192.0.2.10";
  EXPECT_EQ(rightToken(hooks, usual), std::nullopt);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(rightToken(hooks, address(100 + i / 65536, i % 65536)), std::nullopt) << i;
  }
  int refused = 0;
  for (int i = 0; i < 70000; ++i) refused += fail(address(1 + i / 65536, i % 65536), "");
  EXPECT_EQ(refused, 70000 - 65536);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rightToken(hooks, usual), std::nullopt) << i;
  // A stranger's right token finds no room.
  EXPECT_EQ(rightToken(hooks, "203.0.113.9"), 60s);
  // Memory holds what the store holds, and as many again proven past its bound of new rows.
  EXPECT_EQ(stored.written(), 64u);
  EXPECT_TRUE(stored.kept.holds(usual));
  EXPECT_EQ(hooks.sizes().proven, 64u + 4096u);
  // A minute on, proofs from new networks again: the next 64 are written and held as the store
  // holds them, pushing out none of its 4,096.
  now += 61s;
  for (int i = 20000; i < 40000; ++i) {
    ASSERT_EQ(rightToken(hooks, address(100 + i / 65536, i % 65536)), std::nullopt) << i;
  }
  EXPECT_EQ(rightToken(hooks, usual), std::nullopt);
  EXPECT_EQ(stored.written(), 129u);  // its own proof renewed
  EXPECT_TRUE(stored.kept.holds(usual));
  EXPECT_EQ(hooks.sizes().proven, 128u + 4096u);
}

TEST_F(CredentialThrottleTest, AFullNamesTableTellsNoMemberFromAMadeUpName) {
  CredentialThrottle small{"sign-in", "too many failed sign-ins", log.logger(),
                           withStore({.maxKeys = 64, .reserveKeys = 4})};
  door = &small;
  records["alice"] = {.Addresses = {"192.168.1.20"}};
  // Made-up names from seven networks fill the names' table.
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(fail(address(1, i / 10), fmt::format("m{}", i))) << i;
  // A stranger finds no room for a made-up name, nor for a member's: judging one and refusing
  // the other would list the members to whoever fills the table. The member's own address still
  // finds room.
  EXPECT_TRUE(fail("198.51.100.5", "made-up"));
  EXPECT_TRUE(fail("198.51.100.6", "alice"));
  EXPECT_FALSE(signIn("192.168.1.20", "alice"));
}

TEST_F(CredentialThrottleTest, WhatEmbyNeverJudgedIsBoundedPerAddress) {
  // Emby out of reach: each attempt is given back as a guess, but ten a minute per address at
  // most go on to ask Emby; the rest are refused up front, for the rest of the minute.
  const auto unjudged = [&](std::string_view ip) {
    const auto a = doors.attempt(ctx, ip, "alice", "lounge", log.logger());
    doors.forgive(a);
    return a.refused();
  };
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(unjudged("203.0.113.5")) << i;
  now += 20s;
  const auto past = unjudged("203.0.113.5");
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, 40s);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unjudged("203.0.113.5")) << i;
  // Judged attempts, right or wrong, do not fill the window: another address signs in and
  // guesses as before.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(signIn("203.0.113.6", "bob")) << i;
    EXPECT_FALSE(fail("203.0.113.6", "carol")) << i;
  }
  // The window counts per address through the network bound: a /48's /64s share one window
  // beyond its first 32.
  int asked = 0;
  for (int i = 0; i < 1000; ++i) asked += !unjudged(fmt::format("2001:db8:1:{:x}::1", i));
  EXPECT_EQ(asked, 32 + 10);
  // So does a device id the name knows, sent from elsewhere: it is no secret, so it keeps its
  // room, but within its network's share like any other address, and so are its refusals
  // tallied (33 tallies a /48, beside the one of 203.0.113.5).
  EXPECT_FALSE(signIn("192.0.2.30", "alice", "lounge"));
  asked = 0;
  for (int i = 0; i < 1000; ++i) asked += !unjudged(fmt::format("2001:db8:2:{:x}::1", i));
  EXPECT_EQ(asked, 32 + 10);
  EXPECT_EQ(doors.sizes().refusals, 1u + 33u + 33u);
  // The minute over: what Emby never judged spent none of the address's guesses, which has its
  // ten wrong passwords besides.
  now += 40s;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(unjudged("203.0.113.5")) << i;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("203.0.113.5", "dave")) << i;
  EXPECT_TRUE(fail("203.0.113.5", "dave"));
  // Refused like the others: tallied, one line for the address's minute.
  now += 20s;
  doors.flushRefusals();
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("ip=203.0.113.5"), HasSubstr("refused=102"))));
}

TEST_F(CredentialThrottleTest, ALimitReachedByAttemptsGivenBackIsSaidOnceAMinute) {
  EXPECT_FALSE(signIn("192.168.1.20", "alice", "lounge"));
  // Emby out of reach, or clients that hang up: attempts under way at once reach a count's limit
  // and are given back, round after round (alice's device id sent from elsewhere, strangers at
  // bob's name). The limit is said once a minute all the same.
  struct Case {
    const char* user;
    const char* device;
    int limit;
    const char* said;
  };
  int n = 0;
  for (const Case c :
       {Case{"alice", "lounge", 10, "device_id=lounge"}, Case{"bob", "", 30, "username=bob"}}) {
    const auto said = [&] {
      const auto lines = log.lines();
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(c.said) != l.npos; });
    };
    const auto rounds = [&](int count) {
      for (int round = 0; round < count; ++round) {
        std::vector<CredentialThrottle::Attempt> inFlight;
        for (int i = 0; i < c.limit; ++i) {
          inFlight.push_back(doors.attempt(ctx, address(3, n++), c.user, c.device, log.logger()));
          EXPECT_FALSE(inFlight.back().refused()) << c.user << round << " " << i;
        }
        for (const auto& a : inFlight) doors.forgive(a);
      }
    };
    rounds(20);
    EXPECT_EQ(said(), 1) << c.user;
    now += 1min;
    rounds(5);
    EXPECT_EQ(said(), 2) << c.user;
  }
}

TEST_F(CredentialThrottleTest, SignInsNeverJudgedTakeNoRoomKeptForAMembersHome) {
  CredentialThrottle small{"sign-in",
                           "too many failed sign-ins",
                           log.logger(),
                           {.maxKeys = 8, .reserveKeys = 2, .now = [this] { return now; }}};
  door = &small;
  EXPECT_FALSE(signIn("192.168.1.20", "alice", "lounge"));
  // Sign-ins Emby never judges (the clients hang up before it answers) sending alice's device
  // id, no secret, from a dozen networks fill the window of attempts never judged, but not the
  // room kept there for her home.
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    const auto a = small.attempt(ctx, address(1, i), "alice", "lounge", log.logger());
    refused += a.refused().has_value();
    small.forgive(a);
  }
  EXPECT_EQ(refused, 4);
  EXPECT_FALSE(signIn("192.168.1.20", "alice", "lounge"));
}

TEST_F(CredentialThrottleTest, RefusalsAreOneLinePerAddressAndMinute) {
  auto door = std::make_unique<CredentialThrottle>(
      "admin", "too many wrong admin tokens", log.logger(),
      CredentialThrottle::Options{.now = [this] { return now; }});
  auto request = platform::http::Request::make("GET", "/admin/api/status");
  ASSERT_TRUE(request.has_value());
  // Whether a refused attempt, with its own request, has its request line lowered.
  const auto refuse = [&] {
    auto r = *request;
    const auto id = withRequestIdentity(r);
    EXPECT_TRUE(door->attempt(r.ctx(), "203.0.113.5", "", log.logger()).refused().has_value());
    return id->tallied;
  };
  const auto guess = [&] {
    for (int i = 0; i < 10; ++i) door->attempt(ctx, "203.0.113.5", "", log.logger());
  };
  guess();
  // The first refusal keeps its line; 499 more within the minute are only counted.
  EXPECT_FALSE(refuse());
  for (int i = 0; i < 499; ++i) {
    now += 100ms;
    EXPECT_TRUE(refuse()) << i;
  }
  door->flushRefusals();
  EXPECT_EQ(log.lines().size(), 1u);  // only the address reaching the limit so far
  now = Clock::time_point(1h) + 60s;
  door->flushRefusals();
  // The next minute: again the limit, the first refusal said at once, and the tally still
  // open when the throttle goes is said then.
  guess();
  EXPECT_FALSE(refuse());
  EXPECT_TRUE(refuse());
  EXPECT_TRUE(refuse());
  door.reset();
  EXPECT_THAT(
      log.lines(),
      ElementsAre(AllOf(HasSubstr("too many wrong admin tokens"), HasSubstr("ip=203.0.113.5")),
                  AllOf(HasSubstr("too many wrong admin tokens"), HasSubstr("ip=203.0.113.5"),
                        HasSubstr("refused=500"), HasSubstr("over=49.9s")),
                  AllOf(HasSubstr("too many wrong admin tokens"), HasSubstr("ip=203.0.113.5")),
                  AllOf(HasSubstr("too many wrong admin tokens"), HasSubstr("ip=203.0.113.5"),
                        HasSubstr("refused=3"), HasSubstr("over=0s"))));
}

TEST_F(CredentialThrottleTest, AFloodFromManyAddressesIsSaidInBoundedLines) {
  auto door = std::make_unique<CredentialThrottle>(
      "sign-in", "too many failed sign-ins", log.logger(),
      CredentialThrottle::Options{
          .nameLimit = 1, .linesPerWindow = 3, .now = [this] { return now; }});
  auto request = platform::http::Request::make("POST", "/v1/auth/login");
  ASSERT_TRUE(request.has_value());
  door->attempt(ctx, "198.51.100.1", "alice", log.logger());  // the name's one failure
  // 200 addresses each refused once for alice: only the first 3 keep their request lines.
  int lowered = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = *request;
    const auto id = withRequestIdentity(r);
    const std::string ip = "2001:db8:" + std::to_string(i) + "::1";
    EXPECT_TRUE(door->attempt(r.ctx(), ip, "alice", log.logger()).refused().has_value()) << ip;
    lowered += id->tallied;
  }
  EXPECT_EQ(lowered, 197);
  // When their minute ends, the next window's 3 lines go to addresses not yet said, and the
  // rest are summed in one line when that window ends: every refusal is said, in 5 lines.
  now += 60s;
  door->flushRefusals();
  now += 60s;
  door->flushRefusals();
  door.reset();
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("username=alice"),
                          AllOf(HasSubstr("ip=2001:db8:3::"), HasSubstr("refused=1")),
                          AllOf(HasSubstr("ip=2001:db8:4::"), HasSubstr("refused=1")),
                          AllOf(HasSubstr("ip=2001:db8:5::"), HasSubstr("refused=1")),
                          AllOf(HasSubstr("too many failed sign-ins"), HasSubstr("addresses=194"),
                                HasSubstr("refused=194"))));
}

}  // namespace
}  // namespace halvo::api
