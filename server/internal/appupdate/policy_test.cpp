#include "appupdate/policy.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace halvo::appupdate {
namespace {

std::string encoded(const Policy& p) {
  std::string out;
  platform::json::Writer w(out);
  auto st = writeJSON(w, p);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

TEST(Policy, EmptyOptionalMembersAreLeftOut) {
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
  ASSERT_TRUE(decodeJSON(R"({"Enabled": true, "LATESTVERSION": "3", "extra": [1]})", p));
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.LatestVersion, "3");

  auto st = decodeJSON(R"({"sizeBytes": "big"})", p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field Policy.sizeBytes of type int64");
}

}  // namespace
}  // namespace halvo::appupdate
