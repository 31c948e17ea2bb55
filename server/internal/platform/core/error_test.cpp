/*
 * Checks that errors keep both their exact text and their causes as layers wrap them. A cause is
 * looked up by sentinel identity and by detail type, and its wrapped text is compared whole.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

// Defined once and compared by node, so the tests must wrap this very object for is() to find it.
const Error ErrGone = Error::sentinel("store: session not found");

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
  std::string message() const override { return "emby: status " + std::to_string(code) + ": no"; }
};

TEST(Error, WrappedSentinelIsFoundThroughTwoLayers) {
  Error e = Error::wrap("api: login", Error::wrap("store: find session", ErrGone));
  EXPECT_EQ(e.message(), "api: login: store: find session: store: session not found");
  EXPECT_TRUE(e.is(ErrGone));
  // Identity, not text: an error with the same words is not the sentinel.
  EXPECT_FALSE(Error("store: session not found").is(ErrGone));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "store: find session: store: session not found");
}

TEST(Error, TypedDetailIsFoundByKind) {
  Error e = Error::wrap("home", Error::make<StatusDetail>(429));
  EXPECT_EQ(e.message(), "home: emby: status 429: no");
  auto* d = e.as<StatusDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 429);
  // A chain without such a detail gives nullptr, so callers test the pointer before reading it.
  EXPECT_EQ(ErrGone.as<StatusDetail>(), nullptr);
}

TEST(Error, WithCauseKeepsExactText) {
  Error e = Error::withCause("HALVO_TIMEZONE: unknown time zone Mars/Base", Error("unknown"));
  EXPECT_EQ(e.message(), "HALVO_TIMEZONE: unknown time zone Mars/Base");
  // Wrap gives a std::unexpected, which converts to a Result of whatever value type the caller
  // returns.
  Result<int> r = Wrap("x", e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "x: HALVO_TIMEZONE: unknown time zone Mars/Base");
}

}  // namespace
}  // namespace halvo::platform
