/*
 * Holds parsing and formatting to fixed tables and then checks that they undo each other. The
 * tables lean on the edges: both int64 limits, values just past them, a missing or unknown unit,
 * and fractions finer than a nanosecond. Refusals are compared by their whole message, because the
 * kind of error and the quoting of the input are part of the contract.
 */
#include "platform/core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvo::platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two limits differ in magnitude by one, so each needs its own cases.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, ParsesGoDurationTexts) {
  // A point needs digits on one side only ("1.s", ".5m"), and units may repeat, as in "1h1h".
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"1h30m", minutes(90)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1.5s", milliseconds(1500)},
      {"1.s", seconds(1)},
      {".5m", seconds(30)},
      {"2h45m0.5s", hours(2) + minutes(45) + milliseconds(500)},
      {"150ms", milliseconds(150)},
      {"12us", microseconds(12)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"800ns", nanoseconds(800)},
      {"1.000000001s", nanoseconds(1'000'000'001)},
      {"1.0000000019s", nanoseconds(1'000'000'001)},  // digits past ns precision are dropped
      {"1.5h", minutes(90)},
      {"2160h", hours(2160)},
      {"1h1h", hours(2)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    // The message is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Duration, RefusesWhatGoRefuses) {
  // The range cases fail at different steps. "99999999999999999999s" overflows while its digits
  // are read, "2562048h" when multiplied by its unit, and "9223372036854775807ns1ns" only once the
  // sum, exactly 2^63, turns out to have no minus sign.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"90", R"(time: missing unit in duration "90")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    // Stops the test here on an unexpected success, since the next line reads error().
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Duration, FormatsAsGo) {
  // Zero minutes and seconds stay once a larger unit is present ("1h0m0s"), while trailing zeros
  // of a fraction are dropped. One hour plus 1ns needs all nine decimal places.
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(800), "800ns"},
      {nanoseconds(1200), "1.2\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(150), "150ms"},
      {milliseconds(12), "12ms"},
      {nanoseconds(1'500'000), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(-5), "-5s"},
      {seconds(150), "2m30s"},
      {minutes(20), "20m0s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(2160), "2160h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, FormatThenParseRoundTrips) {
  // Values in several shapes: 1'234'567 becomes "1.234567ms", -61'000'000'000 becomes "-1m1s" and
  // 5'400'000'000'001 becomes "1h30m0.000000001s".
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'234'567},
                    int64_t{-61'000'000'000}, int64_t{5'400'000'000'001}, kMax, kMin}) {
    auto back = parseDuration(formatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.has_value()) << n;
    // Compares exact counts, so a fraction off by even one nanosecond fails.
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace halvo::platform
