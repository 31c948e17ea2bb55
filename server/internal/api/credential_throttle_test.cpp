// One door's throttle: per address, per user name across addresses with the addresses that
// signed in spared, attempts in flight, memory bounded in keys whatever the names, and refusals
// logged as one line per address and minute.
#include "api/credential_throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/logcontext.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CredentialThrottleTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point(1h);
  halvo::testing::LogCapture log;
  platform::Context ctx = platform::Context::background();
  CredentialThrottle doors{
      "too many failed sign-ins", log.logger(), {.now = [this] { return now; }}};

  // An attempt whose credential proves wrong (it stays counted); whether it was refused.
  bool fail(std::string_view ip, std::string_view user) {
    return doors.attempt(ctx, ip, user, log.logger()).refused().has_value();
  }
  // An attempt with the right credential; whether it was refused.
  bool signIn(std::string_view ip, std::string_view user) {
    const auto a = doors.attempt(ctx, ip, user, log.logger());
    if (a.refused()) return true;
    doors.signedIn(a);
    return false;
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
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fail("fe80::1%" + std::to_string(i), ""));
  EXPECT_TRUE(fail("fe80::1%99", ""));
  EXPECT_FALSE(fail("2001:db8:5:7::1", ""));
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
  // One of them was never judged: given back, one more may try.
  doors.forgive(inFlight[3]);
  EXPECT_FALSE(fail("203.0.113.66", "alice"));
  EXPECT_TRUE(fail("203.0.113.66", "alice"));
  // The same for a name's count: 30 strangers in flight fill it.
  for (int i = 0; i < 30; ++i)
    inFlight.push_back(doors.attempt(ctx, "198.51.100." + std::to_string(i), "bob", log.logger()));
  EXPECT_TRUE(fail("198.51.100.200", "bob"));
  doors.forgive(inFlight.back());
  EXPECT_FALSE(fail("198.51.100.200", "bob"));
}

TEST_F(CredentialThrottleTest, MemoryIsBoundedInKeysWhateverTheNamesAndAddresses) {
  CredentialThrottle small{"too many failed sign-ins",
                           log.logger(),
                           {.maxKeys = 8, .maxSignedIn = 4, .now = [this] { return now; }}};
  const std::string longName(8000, 'n');
  // Emby out of reach: every attempt is given back, and nothing stays.
  for (int i = 0; i < 1000; ++i) {
    const auto a = small.attempt(ctx, "203.0.113.5", longName + std::to_string(i), log.logger());
    ASSERT_FALSE(a.refused()) << i;
    small.forgive(a);
  }
  EXPECT_EQ(small.keys(), 0u);
  // Judged wrong from rotating addresses, refused and signed in: at most the budget of each
  // kind (address counts, name counts, refusal tallies, sign-ins), each a fixed-size entry.
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = "2001:db8:" + std::to_string(i) + "::1";
    for (int j = 0; j < 12; ++j) small.attempt(ctx, ip, longName + std::to_string(i), log.logger());
    const auto a = small.attempt(ctx, "198.51.100." + std::to_string(i % 250),
                                 "m" + std::to_string(i), log.logger());
    if (!a.refused()) small.signedIn(a);
  }
  EXPECT_LE(small.keys(), 3 * 8u + 4u);
}

TEST_F(CredentialThrottleTest, RefusalsAreOneLinePerAddressAndMinute) {
  auto door = std::make_unique<CredentialThrottle>(
      "too many wrong admin tokens", log.logger(),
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
      "too many failed sign-ins", log.logger(),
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
