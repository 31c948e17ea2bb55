#include "api/credential_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

class CredentialThrottleTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point(1h);
  halvo::testing::LogCapture log;
  CredentialThrottle doors{"too many failed sign-ins",
                           {.now = [this] { return now; }}};

  // Attempts whose credential proves wrong (they stay counted).
  void fail(std::string_view ip, std::string_view user, int times = 1) {
    for (int i = 0; i < times; ++i) doors.attempt(ip, user, log.logger());
  }
  bool refused(std::string_view ip, std::string_view user = {}) {
    return doors.refusedFor(ip, user).has_value();
  }
};

TEST_F(CredentialThrottleTest, AGuesserNeverRefusesAnotherAddressTheRightPassword) {
  // Ten wrong passwords a minute for alice from one address, for four minutes: that address is
  // held off each minute, while alice's own television at another address is never refused.
  for (int minute = 0; minute < 4; ++minute) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(refused("203.0.113.66", "alice")) << minute << " " << i;
      fail("203.0.113.66", "alice");
    }
    EXPECT_TRUE(refused("203.0.113.66", "alice")) << minute;
    EXPECT_TRUE(refused("203.0.113.66")) << minute;  // the address, whatever it tries
    EXPECT_FALSE(refused("192.168.1.20", "alice")) << minute;
    EXPECT_FALSE(refused("192.168.1.20", "ALICE ")) << minute;
    now += 60s;
  }
}

TEST_F(CredentialThrottleTest, AUserNameUnderAttackHoldsOffOnlyTheAddressesThatFailedForIt) {
  // Ten addresses guess once each at bob: bob's count is full.
  for (int i = 0; i < 10; ++i) fail("198.51.100." + std::to_string(i), "bob");
  now += 20s;
  for (int i = 0; i < 10; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(refused(ip, "Bob")) << ip;
    EXPECT_FALSE(refused(ip, "carol")) << ip;  // other names, and the address itself, are free
    EXPECT_FALSE(refused(ip)) << ip;
  }
  // For the rest of bob's minute (40 s more).
  EXPECT_EQ(std::chrono::ceil<std::chrono::seconds>(*doors.refusedFor("198.51.100.0", "bob")), 40s);
  // A new address gets one guess at bob; a miss holds it off too.
  EXPECT_FALSE(refused("198.51.100.77", "bob"));
  fail("198.51.100.77", "bob");
  EXPECT_TRUE(refused("198.51.100.77", "bob"));
  // Before bob's count is full, a miss holds off nobody.
  fail("192.0.2.1", "carol", 9);
  EXPECT_FALSE(refused("192.0.2.1", "carol"));
  // Once bob's minute is over, everybody may try again.
  now += 40s;
  EXPECT_FALSE(refused("198.51.100.0", "bob"));
  EXPECT_FALSE(refused("198.51.100.77", "bob"));
}

TEST_F(CredentialThrottleTest, AttemptsUnderWayAtOnceCannotPassTheLimitTogether) {
  // Ten sign-ins of one address in flight at once (Emby has judged none yet): the eleventh is
  // refused, counting nothing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(doors.attempt("203.0.113.66", "guess" + std::to_string(i), log.logger())) << i;
  }
  const auto refusedNow = doors.attempt("203.0.113.66", "alice", log.logger());
  ASSERT_TRUE(refusedNow.has_value());
  EXPECT_EQ(*refusedNow, 60s);
  // One of them proves right (or Emby could not judge it): given back, one more may try.
  doors.forgive("203.0.113.66", "guess3");
  EXPECT_FALSE(doors.attempt("203.0.113.66", "alice", log.logger()));
  EXPECT_TRUE(doors.attempt("203.0.113.66", "alice", log.logger()));
  // A user name's right password takes nothing from its count.
  fail("198.51.100.1", "bob", 9);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(doors.attempt("192.168.1.20", "bob", log.logger())) << i;
    doors.forgive("192.168.1.20", "bob");
  }
  EXPECT_FALSE(refused("198.51.100.1", "bob"));
  EXPECT_FALSE(refused("192.168.1.20", "bob"));
}

TEST_F(CredentialThrottleTest, TheMomentAKeyReachesTheLimitIsLoggedOnce) {
  fail("203.0.113.5", "", 25);
  fail("198.51.100.1", "alice", 3);
  for (int i = 0; i < 20; ++i) fail("192.0.2." + std::to_string(i), "alice");
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.find("too many failed sign-ins") != std::string::npos;
  EXPECT_EQ(warnings, 2u);  // the address, then alice
}

}  // namespace
}  // namespace halvo::api
