// The installer's credential rules on their own: sessions, renewal, destinations and the
// release name patterns.
#include "api/install/installer.h"

#include <gtest/gtest.h>

#include "api/install/test_support.h"
#include "platform/core/crypto.h"

namespace halvo::api::install {
namespace {

using testing::kPublishToken;
using testing::kTestNow;

platform::Time at(std::int64_t unix) { return platform::Time::unix(unix); }

TEST(Installer, KeyAndMAC) {
  EXPECT_EQ(installerKey(""), "");
  const std::string key = installerKey(kPublishToken);
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, installerKey("another"));
  // The purpose and the data are kept apart by a zero byte.
  EXPECT_NE(installerMAC(key, "session", "x"), installerMAC(key, "sessio", "nx"));
  // The length 9 keeps the zero inside the literal; without it the string would end after "admin".
  // This pins the exact byte layout of the message.
  EXPECT_EQ(installerMAC(key, "admin", "tok"),
            platform::hmacSha256(key, std::string("admin\0tok", 9)));
}

TEST(Installer, SessionValidation) {
  const std::string key = installerKey(kPublishToken);
  const std::string good = testing::sessionCookie(600);
  // 24 payload bytes encode to 32 characters and the 32-byte MAC to 43 without padding; with the
  // dot that is 76. A wrong length stops the test before the fixed offsets below are used.
  ASSERT_EQ(good.size(), 76u);
  EXPECT_EQ(good[32], '.');
  EXPECT_EQ(sessionExpiry(key, good, at(kTestNow)), kTestNow + 600);

  // Payloads of the wrong size, signed properly.
  auto signedPayload = [&](std::string payload) {
    // The MAC is right for whatever payload is given, so a refusal must come from the size check
    // and not from the signature.
    return platform::base64UrlEncode(payload) + "." +
           platform::base64UrlEncode(installerMAC(key, kPurposeSession, payload));
  };
  const std::string valid24 = platform::base64UrlDecode(good.substr(0, 32)).value();
  struct Case {
    const char* name;
    std::string value;
    std::int64_t now;
    std::optional<std::int64_t> want;
  };
  // Each refused row spoils one thing about a good cookie or its clock. The tampered row picks "C"
  // when the character is already "B", so the payload always changes. The last two rows show the
  // upper limit: 43260 seconds ahead passes, 43320 does not.
  const Case cases[] = {
      {"valid", good, kTestNow, kTestNow + 600},
      {"a second before the end", good, kTestNow + 599, kTestNow + 600},
      {"expiry equal to now", good, kTestNow + 600, std::nullopt},
      {"three parts", good + ".x", kTestNow, std::nullopt},
      {"no dot", good.substr(0, 32), kTestNow, std::nullopt},
      {"23-byte payload", signedPayload(valid24.substr(0, 23)), kTestNow, std::nullopt},
      {"25-byte payload", signedPayload(valid24 + "x"), kTestNow, std::nullopt},
      {"not base64", "!!!." + good.substr(33), kTestNow, std::nullopt},
      {"padded base64", good + "=", kTestNow, std::nullopt},
      {"tampered payload", good.substr(0, 20) + (good[20] == 'B' ? "C" : "B") + good.substr(21), kTestNow,
       std::nullopt},
      {"other key", testing::sessionCookie(600, "other"), kTestNow, std::nullopt},
      {"12 hours and 1 minute ahead", testing::sessionCookie(43260), kTestNow, kTestNow + 43260},
      {"12 hours and 2 minutes ahead", testing::sessionCookie(43320), kTestNow, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionExpiry(key, c.value, at(c.now)), c.want) << c.name;
  }
  // The cookie is genuine here; the missing key alone makes it invalid.
  EXPECT_EQ(sessionExpiry("", good, at(kTestNow)), std::nullopt);
}

TEST(Installer, RenewalIsDueWithSixHoursOrLessLeft) {
  using namespace std::chrono_literals;
  const std::int64_t expiry = kTestNow + 6 * 3600;
  EXPECT_TRUE(renewalDue(expiry, at(kTestNow)));
  // One second more leaves 21601 seconds, just over the limit.
  EXPECT_FALSE(renewalDue(expiry + 1, at(kTestNow)));
  // Exactly 6 hours is the limit: a nanosecond more is not due.
  EXPECT_FALSE(renewalDue(expiry, at(kTestNow).add(-1ns)));
  // The same session a second later has exactly 21600 seconds left and becomes due.
  EXPECT_TRUE(renewalDue(expiry + 1, at(kTestNow).add(1s)));
}

TEST(Installer, Destinations) {
  // Covers trimming, the rewrite to the console's front page and the fallback. "/adminx" is
  // returned unchanged because only the six-character prefix is compared, while "/admi" is too
  // short to match.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/admin", "/admin/"},
      {"/admin/", "/admin/"},
      {"  /admin/accounts  ", "/admin/accounts"},
      {"/admin/accounts?tab=1", "/admin/accounts?tab=1"},
      {"/admin/api/events", "/admin/"},
      {"/adminx", "/adminx"},
      {"/install", "/install"},
      {"https://evil.example/admin/", "/install"},
      {"//evil.example/admin", "/install"},
      {"/admin\\evil", "/install"},
      {"/admin/x\r\nSet-Cookie: a=b", "/install"},
      {"/admi", "/install"},
      {"", "/install"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanInstallerDestination(in), want) << in;
  EXPECT_TRUE(isConsoleDestination("/admin/"));
  // A path can pass the cleaning above and still not count as a console destination, because the
  // slash after "admin" is required here.
  EXPECT_FALSE(isConsoleDestination("/adminx"));
}

TEST(Installer, ReleaseNames) {
  // 9223372036854775807 is the largest signed 64-bit number and must pass; the refused list below
  // has the next one, ending in 808, as a middle part. It also has non-ASCII digits, whose bytes
  // fall outside '0' to '9'.
  for (auto v : {"0.1.54", "1.10.0", "10.0.123", "9223372036854775807.0.1"})
    EXPECT_TRUE(validReleaseVersion(v)) << v;
  // A number beyond 64 bits could not be ordered against the next release.
  for (auto v : {"", "1.2", "v1.2.3", "1.2.3.4", "1.2.3-rc1", "1..3", " 1.2.3", "1.2.x", "١.٢.٣",
                 "99999999999999999999.0.0", "1.9223372036854775808.0", "0.0.18446744073709551616"})
    EXPECT_FALSE(validReleaseVersion(v)) << v;
  EXPECT_TRUE(validReleaseFileName("halvo-2.0.1.apk"));
  // Matching is exact in letter case and covers the whole name, so a leading "../" or a trailing
  // ".bak" is enough to refuse it.
  for (auto n : {"halvo-2.0.apk", "halvo-2.0.1.apk.bak", "Halvo-2.0.1.apk", "halvo-2.0.1.APK",
                 "../halvo-2.0.1.apk", "halvo-2.0.1"})
    EXPECT_FALSE(validReleaseFileName(n)) << n;
}

}  // namespace
}  // namespace halvo::api::install
