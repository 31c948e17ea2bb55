// The For You schedule: the daily rebuild time across both daylight-saving changes, the import
// ticker's period, and the loop's start-up lines and ticks against the stand-in Tracearr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foryou/service.h"
#include "recommend/test_support.h"
#include "store/test_support.h"
#include "testing/fake_tracearr.h"
#include "testing/log_capture.h"

namespace halvo::foryou {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::Time;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

platform::Location auckland() {
  auto loc = platform::Location::load("Pacific/Auckland");
  EXPECT_TRUE(loc);
  return loc.value_or(platform::Location::utc());
}

// Waits (at most 20 s) until `done` holds.
template <class Fn>
bool eventually(Fn&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(NextDailyRebuildTest, HouseholdHourAcrossDaylightSaving) {
  const platform::Location nz = auckland();
  auto at = [&](int y, int mo, int d, int h, int mi, int s = 0) {
    return Time::date(y, mo, d, h, mi, s, 0, nz);
  };
  struct Case {
    std::string name;
    Time now;
    int hour;
    std::string want;  // RFC 3339 in the household zone
    Duration gapFromPrevious;
  } cases[] = {
      {"a minute before", at(2026, 3, 3, 3, 59), 4, "2026-03-03T04:00:00+13:00", 24h},
      {"on the hour", at(2026, 3, 3, 4, 0), 4, "2026-03-04T04:00:00+13:00", 24h},
      {"after the hour", at(2026, 3, 3, 4, 30), 4, "2026-03-04T04:00:00+13:00", 24h},
      {"a second after", at(2026, 3, 3, 4, 0, 1), 4, "2026-03-04T04:00:00+13:00", 24h},
      // Summer time ends on 5 April 2026 at 03:00 (back to 02:00): that day has 25 hours.
      {"into standard time", at(2026, 4, 4, 4, 30), 4, "2026-04-05T04:00:00+12:00", 25h},
      // Summer time starts on 27 September 2026 at 02:00 (on to 03:00): 23 hours.
      {"into summer time", at(2026, 9, 26, 5, 0), 4, "2026-09-27T04:00:00+13:00", 23h},
      {"midnight", at(2026, 9, 26, 23, 59), 0, "2026-09-27T00:00:00+12:00", 24h},
  };
  for (const Case& c : cases) {
    const Time next = nextDailyRebuild(c.now, nz, c.hour);
    EXPECT_EQ(next.in(nz).formatRFC3339(), c.want) << c.name;
    EXPECT_GT(next, c.now) << c.name;
    // The previous household hour, on the day before.
    const Time previous = Time::date(next.in(nz).year(), next.in(nz).month(),
                                     next.in(nz).day() - 1, c.hour, 0, 0, 0, nz);
    EXPECT_EQ(next.sub(previous), c.gapFromPrevious) << c.name;
  }
  // The hour inside the spring gap still comes out strictly after now, on that day.
  const Time gap = nextDailyRebuild(at(2026, 9, 27, 1, 0), nz, 2);
  EXPECT_GT(gap, at(2026, 9, 27, 1, 0));
  EXPECT_LE(gap, at(2026, 9, 27, 4, 0));
  // Without a zone, UTC.
  EXPECT_EQ(nextDailyRebuild(Time::unix(1'772'396'100), std::nullopt, 4).formatRFC3339(),
            "2026-03-02T04:00:00Z");
}

TEST(ScheduleTickTest, ThePeriodOfTheImportTicker) {
  struct Case {
    Duration incremental, full, want;
  } cases[] = {
      {5min, 24h, 5min}, {0s, 24h, 24h}, {30min, 10min, 10min},
      {5min, 0s, 5min},  {-1s, 0s, 0s},  {0s, -1h, -1h},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduleTickInterval(c.incremental, c.full), c.want)
        << platform::formatDuration(c.incremental) << " " << platform::formatDuration(c.full);
  }
}

class ScheduleTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tracearr.status());
    exec("TRUNCATE tracearr_sessions");
    exec("DELETE FROM app_settings WHERE key = 'tracearr_import_state'");
    client.emplace(tracearr.url(), tracearr.apiKey(), "", 10s);
    service.emplace(*store, *client, engine, log.logger(), 24h, 24h);
    service->ConfigureTimeContext(auckland());
  }
  // Runs the schedule until `done` holds, then ends it; false when it never held.
  template <class Fn>
  bool runUntil(Duration incremental, Duration full, int hour, Fn&& done) {
    auto scope = ctx.withCancel();
    std::jthread loop([&] { service->Schedule(scope.ctx(), incremental, full, hour); });
    const bool held = eventually(done);
    scope.cancel();
    return held;
  }
  std::size_t historyAsked() { return tracearr.requests("GET", "/api/v1/public/history").size(); }

  testing::FakeTracearr tracearr;
  recommend::testsupport::FakeSource source;
  testing::LogCapture log;
  recommend::Engine engine{source, log.logger()};
  std::optional<tracearr::Client> client;
  std::optional<Service> service;
};

TEST_F(ScheduleTest, TicksImportHistoryAndTheLinesSayWhatIsPlanned) {
  tracearr.setSessions({testing::FakeTracearr::session({.id = "s1", .username = "Alice"})});
  // The first tick imports (nothing is stored yet); the next ones find nothing due.
  ASSERT_TRUE(runUntil(20ms, 24h, 4, [&] {
    return store->TracearrSessionCount(ctx).value_or(0) == 1 && historyAsked() >= 1;
  }));
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("Tracearr auto-import scheduled"),
                                    HasSubstr("incremental=20ms"), HasSubstr("full=24h0m0s"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("For You daily rebuild scheduled"),
                                    HasSubstr("next="))));
}

TEST_F(ScheduleTest, BothIntervalsOffImportNothing) {
  ASSERT_TRUE(runUntil(0s, 0s, 4, [&] {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("For You daily rebuild scheduled") != std::string::npos;
    });
  }));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Tracearr auto-import disabled")));
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("auto-import scheduled"))));
  EXPECT_EQ(historyAsked(), 0u);
}

}  // namespace
}  // namespace halvo::foryou
