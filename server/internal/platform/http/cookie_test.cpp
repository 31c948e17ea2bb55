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

// A megabyte of "a=b; " pairs: only the first kMaxCookiePairs are read, whatever comes after.
TEST(Cookie, ReadsAtMostTheCapOfPairs) {
  std::string line;
  for (std::size_t i = 0; i + 1 < kMaxCookiePairs; ++i) line += "a=b; ";
  line += "last=in; ";
  for (int i = 0; i < 200'000; ++i) line += "a=b; ";
  line += "beyond=out";
  Header h;
  h.add("Cookie", line);
  EXPECT_EQ(readCookies(h).size(), kMaxCookiePairs);
  EXPECT_EQ(readCookies(h).back().name, "last");
  EXPECT_EQ(cookieValue(h, "last"), "in");
  EXPECT_EQ(cookieValue(h, "beyond"), std::nullopt);
  // Pairs count across the header lines.
  Header two;
  two.add("Cookie", line.substr(0, line.find("last=")) + "x=y");
  two.add("Cookie", "second=line");
  EXPECT_EQ(cookieValue(two, "second"), std::nullopt);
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
