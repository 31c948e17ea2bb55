// The For You schedule: the daily rebuild time across both daylight-saving changes, the import
// ticker's period, and the loop's start-up lines and ticks against the stand-in Tracearr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

#include "foryou/service.h"
#include "platform/core/zone_testing.h"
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

platform::Location zone(std::string_view name) {
  auto loc = platform::Location::load(name);
  EXPECT_TRUE(loc) << name;
  return loc.value_or(platform::Location::utc());
}

// Where a change skips or repeats the rebuild hour, the rebuild still comes once a day, after
// now, at the hour or just after the jump over it.
TEST(NextDailyRebuildTest, TheHourAClockChangeSkipsOrRepeats) {
  struct Case {
    std::string_view zone, now;
    int hour;
    std::string_view want;
  } cases[] = {
      // Midnight skipped west of UTC: on the eve, the next is the first instant of the day.
      {"America/Santiago", "2025-09-06T23:30:00-04:00", 0, "2025-09-07T01:00:00-03:00"},
      {"America/Santiago", "2025-09-06T23:00:00-04:00", 0, "2025-09-07T01:00:00-03:00"},
      {"America/Havana", "2026-03-07T23:59:00-05:00", 0, "2026-03-08T01:00:00-04:00"},
      {"Atlantic/Azores", "2026-03-28T23:10:00-01:00", 0, "2026-03-29T01:00:00Z"},
      // Midnight repeated: the first time round only.
      {"Atlantic/Azores", "2026-10-25T00:00:00Z", 0, "2026-10-26T00:00:00-01:00"},
      {"Atlantic/Azores", "2026-10-25T00:30:00-01:00", 0, "2026-10-26T00:00:00-01:00"},
      {"America/Santiago", "2025-04-05T23:30:00-04:00", 23, "2025-04-06T23:00:00-04:00"},
      // 02:00 skipped in New York: Sunday just after the jump, then Monday at 02:00.
      {"America/New_York", "2026-03-07T02:00:00-05:00", 2, "2026-03-08T03:00:00-04:00"},
      {"America/New_York", "2026-03-08T03:00:00-04:00", 2, "2026-03-09T02:00:00-04:00"},
      {"America/New_York", "2026-03-08T01:30:00-05:00", 2, "2026-03-08T03:00:00-04:00"},
      // 01:00 repeated in New York.
      {"America/New_York", "2026-11-01T01:00:00-04:00", 1, "2026-11-02T01:00:00-05:00"},
      {"America/New_York", "2026-11-01T00:59:00-04:00", 1, "2026-11-01T01:00:00-04:00"},
  };
  for (const Case& c : cases) {
    const platform::Location loc = zone(c.zone);
    const Time now = Time::parseRFC3339(c.now).value();
    const Time next = nextDailyRebuild(now, loc, c.hour);
    EXPECT_EQ(next.in(loc).formatRFC3339(), c.want) << c.zone << " " << c.now << " " << c.hour;
  }
}

// Every zone with a change of offset from 2025 to 2030 (zones with the same offsets over those
// years taken once), every hour, every minute from 90 minutes before each change to 90 minutes
// after: the next rebuild is after now, on the hour (or the first instant after it when
// the hour is skipped), the first such instant of its date, and the previous date's is not
// after now. Checked against the zone's periods, not against the time functions.
TEST(NextDailyRebuildTest, EveryZoneEveryHourAroundEveryChange) {
  const int64_t from = Time::date(2025, 1, 1, 0, 0, 0, 0, platform::Location::utc()).unixSeconds();
  const int64_t to = Time::date(2031, 1, 1, 0, 0, 0, 0, platform::Location::utc()).unixSeconds();
  using Changes = std::vector<std::tuple<int64_t, int, int>>;
  std::map<Changes, std::string> zones;  // one name per distinct set of changes
  size_t names = 0;
  for (const std::string& name : platform::ZoneProbe::names()) {
    const platform::Location loc = zone(name);
    Changes changes;
    for (const auto& c : platform::ZoneProbe::changes(loc, from, to))
      changes.emplace_back(c.at, c.before, c.after);
    if (changes.empty()) continue;
    ++names;
    zones.emplace(std::move(changes), name);
  }
  ASSERT_GT(names, 100u);
  ASSERT_GT(zones.size(), 20u);

  const auto wallOf = [](int64_t unix, const platform::Location& loc) {
    return unix + loc.offsetAt(unix);
  };
  const auto dayOf = [](int64_t wall) { return wall / 86400 - (wall % 86400 < 0); };
  size_t checked = 0;
  for (const auto& [changes, name] : zones) {
    const platform::Location loc = zone(name);
    for (const auto& [at, before, after] : changes) {
      for (int hour = 0; hour < 24; ++hour) {
        // Later nows give the same answer or a later one; an answer is checked in full at the
        // first now that gives it (the date before's hour, once come, stays come).
        int64_t seen = std::numeric_limits<int64_t>::min();
        for (int64_t now = at - 90 * 60; now <= at + 90 * 60; now += 60) {
          const int64_t next = nextDailyRebuild(Time::unix(now), loc, hour).unixSeconds();
          ++checked;
          bool ok = next > now && next >= seen;
          if (ok && next != seen) {
            seen = next;
            const int64_t wall = wallOf(next, loc);
            // The date whose hour it is: the last whose hour the clock shows by then (where
            // the jump over the hour also passes midnight, the date before the one shown).
            const int64_t target = dayOf(wall - hour * 3600) * 86400 + hour * 3600;
            // The clock reaches the hour at that instant, exactly or by jumping over it, for
            // the first time, and the date before's hour had come by now.
            ok = wallOf(next - 1, loc) < target &&
                 (wall == target || loc.offsetAt(next - 1) != loc.offsetAt(next)) &&
                 platform::ZoneProbe::latestWall(loc, next - 2 * 86400, next) < target &&
                 platform::ZoneProbe::latestWall(loc, now - 2 * 86400, now + 1) >= target - 86400;
          }
          // (Asserted only on a failure: a million assertions would take most of the time.)
          if (!ok) {
            FAIL() << name << " now " << Time::unix(now).in(loc).formatRFC3339() << " hour " << hour
                   << ": " << Time::unix(next).in(loc).formatRFC3339();
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1'000'000u);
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

// On the eve of a change that skips midnight, the rebuild at midnight is planned for the first
// instant of the day, not for an hour already past.
TEST_F(ScheduleTest, TheRebuildIsPlannedAfterNowOnTheEveOfAChange) {
  service->ConfigureTimeContext(zone("America/Santiago"));
  service->now = [] { return Time::parseRFC3339("2025-09-06T23:30:00-04:00").value(); };
  ASSERT_TRUE(runUntil(0s, 0s, 0, [&] {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("For You daily rebuild scheduled") != std::string::npos;
    });
  }));
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("For You daily rebuild scheduled"),
                                          HasSubstr("next=2025-09-07T04:00:00Z"))));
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
