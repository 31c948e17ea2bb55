// The For You schedule: the Tracearr import ticker and the daily forced rebuild of every pool
// at a fixed hour of the household's day.
#include <algorithm>

#include "foryou/service.h"

namespace halvo::foryou {

using platform::Clock;
using platform::Duration;
using platform::Time;

Time nextDailyRebuild(const Time& now, const std::optional<platform::Location>& zone, int hour) {
  const platform::Location loc = zone.value_or(platform::Location::utc());
  const platform::CivilTime today = now.in(loc).civil();
  // The hour on today's date, else on the next dates: each date's is the first instant its
  // clock shows hour:00 or later (Time::date), so never twice on one date, even where the clocks
  // go back over the hour, and just after the jump where they skip it. Two dates on are enough
  // even where the clocks have gone back over midnight, or a date is skipped whole.
  Time at;
  for (int days = 0; days <= 3; ++days) {
    at = Time::date(today.year, today.month, today.day + days, hour, 0, 0, 0, loc);
    if (at > now) break;
  }
  return at;
}

Duration scheduleTickInterval(Duration incremental, Duration full) {
  if (incremental <= Duration::zero()) return full;
  if (full > Duration::zero() && full < incremental) return full;
  return incremental;
}

void Service::Schedule(const Context& ctx, Duration incremental, Duration full, int rebuildHour) {
  const Duration tick = scheduleTickInterval(incremental, full);
  const bool ticking = tick > Duration::zero();
  if (ticking) {
    log_.info("Tracearr auto-import scheduled", {{"incremental", incremental}, {"full", full}});
  } else {
    log_.info("Tracearr auto-import disabled");
  }

  // Both deadlines are kept on the monotonic clock, as timers are: the rebuild's from the time
  // left until the household hour when it was armed.
  auto armRebuild = [&] {
    const Time current = now();
    const Time next = nextDailyRebuild(current, location_, rebuildHour);
    return std::pair{Clock::now() + next.sub(current), next};
  };
  auto [rebuildAt, next] = armRebuild();
  log_.info("For You daily rebuild scheduled", {{"next", next}});
  Clock::time_point tickAt = Clock::now() + tick;

  for (;;) {
    const Clock::time_point wake = ticking ? std::min(rebuildAt, tickAt) : rebuildAt;
    if (ctx.waitUntil(wake)) return;
    const Clock::time_point at = Clock::now();
    if (at >= rebuildAt) {
      if (auto st = RebuildAll(ctx, true); !st) {
        log_.warn("scheduled daily For You rebuild failed", {{"error", st.error()}});
      }
      // Re-armed from the end of the rebuild: a rebuild longer than a day skips a day.
      rebuildAt = armRebuild().first;
    } else if (ticking && at >= tickAt) {
      auto result = ImportIfDue(ctx, incremental, full);
      if (!result.Err) {
        log_.warn("scheduled Tracearr import failed", {{"error", result.Err.error()}});
      }
      // Like a ticker: the next tick on its period; ticks missed while the import ran
      // collapse into one that fires at once.
      tickAt += tick;
      if (const auto after = Clock::now(); tickAt <= after) {
        tickAt = after;
      }
    }
  }
}

}  // namespace halvo::foryou
