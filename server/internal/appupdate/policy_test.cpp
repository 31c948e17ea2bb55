/*
 * Pins the JSON text of policies and decisions character by character, and checks version ordering
 * and the update decision with tables. The two encoding helpers run the writers into a string, so
 * the expected texts also fix the order of the members. Decoding is checked by reading written
 * text back and by feeding it input that bends or breaks the expected shape.
 */
#include "appupdate/policy.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace halvo::appupdate {
namespace {

// A failed write is reported here, yet the text written so far is still returned, so the caller's
// comparison runs too. The streamed error() is evaluated only when the expectation fails.
std::string encoded(const Policy& p) {
  std::string out;
  platform::json::Writer w(out);
  auto st = writeJSON(w, p);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

TEST(Policy, EmptyOptionalMembersAreLeftOut) {
  // A default policy still writes its empty texts and its time; only the three members that may be
  // left out are missing. The zero time is the first instant of year 1.
  EXPECT_EQ(encoded(Policy{}),
            R"({"enabled":false,"latestVersion":"","minimumVersion":"","downloadUrl":"",)"
            R"("notes":"","updatedAt":"0001-01-01T00:00:00Z"})");

  Policy p;
  p.Enabled = true;
  p.LatestVersion = "2.0.0";
  p.MinimumVersion = "1.5.0";
  p.RetireBelowVersion = "1.0.0";
  p.DownloadURL = "https://example.test/a.apk?x=1&y=<2>";
  p.SHA256 = "ab";
  p.SizeBytes = 42;
  p.Notes = "New.";
  p.UpdatedAt = *platform::Time::parseRFC3339("2026-03-04T05:06:07Z");
  const std::string text = encoded(p);
  EXPECT_EQ(text, R"({"enabled":true,"latestVersion":"2.0.0","minimumVersion":"1.5.0",)"
                  R"("retireBelowVersion":"1.0.0","downloadUrl":"https://example.test/a.apk?x=1)"
                  R"(\u0026y=\u003c2\u003e","sha256":"ab","sizeBytes":42,"notes":"New.",)"
                  R"("updatedAt":"2026-03-04T05:06:07Z"})");

  Policy back;
  ASSERT_TRUE(decodeJSON(text, back).has_value());
  EXPECT_EQ(back.DownloadURL, p.DownloadURL);
  EXPECT_EQ(back.RetireBelowVersion, "1.0.0");
  EXPECT_EQ(back.SizeBytes, 42);
  EXPECT_EQ(back.UpdatedAt, p.UpdatedAt);
}

TEST(Policy, DecodingFollowsGoRules) {
  Policy p;
  // Member names match whatever their case, and the unknown "extra" is skipped although its value
  // is an array.
  ASSERT_TRUE(decodeJSON(R"({"Enabled": true, "LATESTVERSION": "3", "extra": [1]})", p));
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.LatestVersion, "3");

  auto st = decodeJSON(R"({"sizeBytes": "big"})", p);
  // Has to be an ASSERT: error() must not be read from a result that succeeded.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field Policy.sizeBytes of type int64");
}

TEST(Versions, CompareVersionsOrdersNumericallyPartByPart) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Some rows rest on where parsing stops. "1.2a.5" loses "2a" and all behind it and so equals
  // "1"; the twenty nines do not fit 64 bits, which leaves an empty list equal to "0".
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"v1.2", "1.2.0", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2a.5", "1", 0},
      {"2", "10", -1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"VV3", "3", 0},
      {"1 2", "1.2", 0},
      {"1\t2", "", 0},
      {" v2.0.0 ", "2", 0},
      {"1..2", "1.2", 0},
      {"1+build.7", "1.0", 0},
      {"99999999999999999999.1", "0", 0},
      {"2.0.1", "2.0.0", 1},
      {"0.9", "1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << "a=" << c.a << " b=" << c.b;
    // The swapped pair must give the opposite sign, so each row also checks that the order is
    // symmetric.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << "a=" << c.b << " b=" << c.a;
  }
  // Comparing with "" cannot tell an empty list from {0}, so the parsed lists are looked at
  // directly.
  EXPECT_TRUE(parseVersion("1\t2").empty());
  EXPECT_EQ(parseVersion("1.2a.5"), (std::vector<std::int64_t>{1}));
}

std::string encodedDecision(const Decision& d) {
  std::string out;
  platform::json::Writer w(out);
  EXPECT_TRUE(writeJSON(w, d).has_value());
  return out;
}

TEST(Versions, DecideTable) {
  Policy base;
  base.Enabled = true;
  base.LatestVersion = "2.0.0";
  base.MinimumVersion = "1.5.0";
  // The blanks around the address and the notes are there to show that an offer carries them
  // trimmed.
  base.DownloadURL = " https://example.test/halvo.apk ";
  base.Notes = " Faster home. ";

  struct Case {
    std::string name;
    Policy policy;
    std::string app;
    std::string wantStatus;
    std::string wantVersion;
  };
  Policy disabled = base;
  disabled.Enabled = false;
  Policy blankLatest = base;
  blankLatest.LatestVersion = "  ";
  Policy minimumAboveLatest = base;
  minimumAboveLatest.MinimumVersion = "3.0";
  Policy prefixedLatest = base;
  prefixedLatest.LatestVersion = "v2.0.0";
  Policy wordLatest = base;
  wordLatest.LatestVersion = "next";
  // The minimum must go as well: with 1.5.0 still in place, app 0.1 would be "mandatory" and the
  // comparison with the latest version would not be reached.
  wordLatest.MinimumVersion = "";

  // In "minimum above latest" the app at 2.5 is below 3.0 and is told to update, although the
  // version offered, 2.0.0, is lower than its own.
  const Case cases[] = {
      {"below minimum", base, "1.4.9", "mandatory", "2.0.0"},
      {"at minimum", base, "1.5", "optional", "2.0.0"},
      {"at latest", base, "2.0", "none", ""},
      {"above latest", base, "2.1", "none", ""},
      {"no version", base, "", "none", ""},
      {"word version", base, "beta", "none", ""},
      {"disabled", disabled, "1.0", "none", ""},
      {"blank latest", blankLatest, "1.0", "none", ""},
      {"minimum above latest", minimumAboveLatest, "2.5", "mandatory", "2.0.0"},
      {"latest written with v", prefixedLatest, "1.9", "optional", "2.0.0"},
      {"latest without a number", wordLatest, "0.1", "none", ""},
  };
  for (const auto& c : cases) {
    const Decision d = Decide(c.policy, c.app);
    EXPECT_EQ(d.Status, c.wantStatus) << c.name;
    EXPECT_EQ(d.Version, c.wantVersion) << c.name;
    if (d.Status == "none") {
      // The whole text is compared so that no note, address or hash of the policy shows in a
      // "none" answer.
      EXPECT_EQ(encodedDecision(d), R"({"status":"none","version":"","notes":"","downloadUrl":""})")
          << c.name;
    }
  }

  Policy hashed = base;
  // The hash must come out trimmed and in lower case.
  hashed.SHA256 = "  ABCDEF0123  ";
  hashed.SizeBytes = 1234;
  EXPECT_EQ(encodedDecision(Decide(hashed, "1.9")),
            R"({"status":"optional","version":"2.0.0","notes":"Faster home.",)"
            R"("downloadUrl":"https://example.test/halvo.apk","sha256":"abcdef0123",)"
            R"("sizeBytes":1234})");
}

}  // namespace
}  // namespace halvo::appupdate
