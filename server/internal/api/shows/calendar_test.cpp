// GET /v1/calendar against the stand-in Sonarr, PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/shows/test_support.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kEmpty =
    R"({"available":false,"month":"","label":"","firstWeekday":0,"dayCount":0,"days":[]})"
    "\n";

class CalendarTest : public testing::ShowsTest {
 protected:
  void SetUp() override {
    ShowsTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, so it
    // returns before using the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Clears any stored override of tv_calendar, so each test starts from the default policy.
    exec("DELETE FROM app_settings WHERE key = 'feature_policy'");
    signIn("tok-1");
  }
  platform::http::ResponseRecorder calendar(std::string_view query = "") {
    return testing::serve(routes(), "GET", "/v1/calendar" + std::string(query),
                          {{"Authorization", "Bearer tok-1"}});
  }
  // The value of a top-level member of the answer ("" when absent).
  static std::string member(const platform::http::ResponseRecorder& rec, std::string_view key) {
    auto doc = platform::json::parse(rec.body());
    // A body that is not JSON gives "?", so it cannot pass for an absent member, which gives "".
    if (!doc) return "?";
    auto v = doc->root().find(key);
    // The raw JSON text is returned, so strings keep their quotes in the expectations.
    return v ? std::string(v->raw()) : "";
  }
};

TEST_F(CalendarTest, TheCurrentMonthIsReadOnceAndCached) {
  auto rec = calendar();
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(member(rec, "month"), "\"2026-03\"");
  EXPECT_EQ(member(rec, "today"), "\"2026-03-14\"");
  EXPECT_EQ(member(rec, "previous"), "\"2026-02\"");
  EXPECT_EQ(member(rec, "next"), "\"2026-04\"");
  EXPECT_EQ(member(rec, "available"), "true");
  EXPECT_THAT(member(rec, "days"), StartsWith(R"([{"date":"2026-03-)"));

  auto calls = fakeSonarr.requests("GET", "/api/v3/calendar");
  ASSERT_EQ(calls.size(), 1u);
  // Local midnight on 1 March at +13:00 is 11:00 UTC on 28 February; the end is local midnight on
  // 1 April, worked out the same way.
  EXPECT_EQ(calls[0].query.get("start"), "2026-02-28T11:00:00Z");
  EXPECT_EQ(calls[0].query.get("end"), "2026-03-31T11:00:00Z");
  auto [bytes, ttl] = stored("sonarr:calendar:month:v2:2026-03");
  EXPECT_EQ(rec.body(), bytes + "\n");
  EXPECT_GT(ttl, 290);

  // Naming the current month uses the same key as leaving the month out.
  EXPECT_EQ(calendar("?month=2026-03").body(), rec.body());
  EXPECT_EQ(fakeSonarr.requests().size(), 1u);

  // The next day the current month's document is built afresh.
  setNow(*platform::Time::parseRFC3339("2026-03-15T08:00:00+13:00"));
  // The key is still 2026-03 and its entry is still in Redis, so the second fetch comes from the
  // check on the document's Today.
  auto tomorrow = calendar();
  EXPECT_EQ(member(tomorrow, "today"), "\"2026-03-15\"");
  EXPECT_EQ(fakeSonarr.requests().size(), 2u);
}

TEST_F(CalendarTest, MonthsWithinAYearEitherSide) {
  // Twelve months ahead is the last month accepted, so it has no next; 2025-03 below is the first
  // and has no previous.
  auto ahead = calendar("?month=2027-03");
  ASSERT_EQ(ahead.code(), 200);
  EXPECT_EQ(member(ahead, "next"), "");
  EXPECT_EQ(member(ahead, "previous"), "\"2027-02\"");
  EXPECT_EQ(member(ahead, "today"), "");
  auto behind = calendar("?month=%202025-03%20");
  ASSERT_EQ(behind.code(), 200);
  EXPECT_EQ(member(behind, "previous"), "");

  // The first two are one month past either end; the rest are not in the YYYY-MM form.
  for (std::string_view bad : {"2027-04", "2025-02", "2026-3", "2026-03-01", "March"}) {
    auto rec = calendar("?month=" + std::string(bad));
    EXPECT_EQ(rec.code(), 400) << bad;
    EXPECT_EQ(rec.body(), "{\"error\":\"invalid month\"}\n") << bad;
  }
  // Only the two accepted months reached Sonarr.
  EXPECT_EQ(fakeSonarr.requests().size(), 2u);
}

TEST_F(CalendarTest, AnotherMonthIsServedFromTheCacheUntilItExpires) {
  // It has no "today", so the day check lets it through.
  const std::string cached =
      R"({"available":true,"month":"2026-04","label":"April 2026","previous":"2026-03",)"
      R"("next":"2026-05","firstWeekday":3,"dayCount":30,"days":[]})";
  ASSERT_TRUE(redisClient().set(ctx, "sonarr:calendar:month:v2:2026-04", cached));
  auto rec = calendar("?month=2026-04");
  EXPECT_EQ(rec.body(), cached + "\n");
  EXPECT_TRUE(fakeSonarr.requests().empty());
}

TEST_F(CalendarTest, ASonarrFailureStillAnswersTheGrid) {
  fakeSonarr.addFault({.path = "/api/v3/calendar", .status = 502, .body = "nope"});
  auto rec = calendar("?month=2026-09");
  ASSERT_EQ(rec.code(), 200);
  // Unlike the empty calendar, a failed fetch keeps available true and the real layout: 1
  // September 2026 is a Tuesday, weekday 2 counting from Sunday as 0.
  EXPECT_EQ(rec.body(),
            R"({"available":true,"month":"2026-09","label":"September 2026","previous":"2026-08",)"
            R"("next":"2026-10","firstWeekday":2,"dayCount":30,"days":[]})"
            "\n");
  EXPECT_THAT(log.text(), HasSubstr("calendar month unavailable"));
  EXPECT_THAT(log.text(), HasSubstr("month=2026-09"));
  // Redis reports a lifetime of -2 for a key that does not exist, so the fallback was not stored.
  EXPECT_EQ(stored("sonarr:calendar:month:v2:2026-09").second, -2);
}

TEST_F(CalendarTest, TheFlagOffOrNoSonarrGivesTheEmptyCalendar) {
  store::FeaturePolicy off;
  off.Overrides["tv_calendar"] = false;
  ASSERT_TRUE(store->SetFeaturePolicy(ctx, off, 0));
  auto rec = calendar("?month=garbage");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), kEmpty);
  EXPECT_TRUE(fakeSonarr.requests().empty());

  // The override goes first, so the empty answer below can only come from the absent Sonarr.
  exec("DELETE FROM app_settings WHERE key = 'feature_policy'");
  withSonarr = false;
  rebuild();
  EXPECT_EQ(calendar("?month=garbage").body(), kEmpty);
}

}  // namespace
}  // namespace halvo::api
