#include "platform/http/cookie.h"

#include <gtest/gtest.h>

namespace halvo::platform::http {
namespace {

TEST(Cookie, ReadsWellFormedPairsOnly) {
  Header h;
  h.add("Cookie", " a=1; b=\"two\" ;c=; bad name=x; d=has\\backslash; =noname; e=x=y");
  h.add("Cookie", "a=second");
  const auto cs = readCookies(h);
  std::vector<std::string> got;
  for (const auto& c : cs) got.push_back(c.name + "=" + c.value + (c.quoted ? " (quoted)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=two (quoted)", "c=", "e=x=y", "a=second"}));
  EXPECT_EQ(cookieValue(h, "a"), "1");
  EXPECT_EQ(cookieValue(h, "c"), "");
  EXPECT_EQ(cookieValue(h, "zzz"), std::nullopt);
}

TEST(Cookie, OnlyTheFirstPairsOfAHugeHeaderAreRead) {
  // 1 MB of "a=b; " pairs: far more than any browser sends, cheap to send.
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "a=b; ";
  Header h;
  h.add("Cookie", line + "late=1");
  h.add("Cookie", "later=2");
  EXPECT_EQ(readCookies(h).size(), kMaxCookiePairs);
  EXPECT_EQ(cookieValue(h, "a"), "b");
  // Pairs beyond the bound are not looked at, in that header or the next.
  EXPECT_EQ(cookieValue(h, "late"), std::nullopt);
  EXPECT_EQ(cookieValue(h, "later"), std::nullopt);

  // Malformed pairs count too, so they cannot make the scan long either.
  Header bad;
  std::string junk;
  for (std::size_t i = 0; i < kMaxCookiePairs; ++i) junk += "bad name=x;";
  bad.add("Cookie", junk + "halvo_installer=v");
  EXPECT_EQ(cookieValue(bad, "halvo_installer"), std::nullopt);
  bad.set("Cookie", junk.substr(11) + "halvo_installer=v");
  EXPECT_EQ(cookieValue(bad, "halvo_installer"), "v");
}

TEST(Cookie, WritesSetCookie) {
  Cookie c;
  c.name = "halvo_installer";
  c.value = "abc.def";
  c.path = "/";
  c.maxAge = 1800;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = SameSite::kStrict;
  EXPECT_EQ(c.toString(), "halvo_installer=abc.def; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Strict");
  c.value.clear();
  c.maxAge = -1;
  c.secure = false;
  EXPECT_EQ(c.toString(), "halvo_installer=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  Cookie spaced{.name = "n", .value = "a b;\"c"};
  EXPECT_EQ(spaced.toString(), "n=\"a bc\"");
  EXPECT_EQ(Cookie{.name = "bad name"}.toString(), "");
}

}  // namespace
}  // namespace halvo::platform::http
