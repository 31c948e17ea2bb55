// The television's month calendar (GET /v1/calendar).
#include "airing/calendar.h"

#include <optional>
#include <string>

#include "airing/labels.h"
#include "api/features.h"
#include "api/respond.h"
#include "api/shows/read_through.h"
#include "api/shows/shows_area.h"

namespace halvo::api {

namespace {

// A cached month, unless it is the current month's document from an earlier day: it names
// today, and once the date moves on its "Today" and "Tomorrow" labels are a day old.
std::optional<airing::CalendarResponse> stillCurrent(std::string_view bytes,
                                                     const platform::Time& now,
                                                     const platform::Location& zone) {
  auto calendar = airing::decodeCalendar(bytes);
  // Today is filled only in a document built for the month that held the current date. One stored
  // on 14 March carries 2026-03-14 and is refused on the 15th, while a month with an empty Today
  // passes this check whatever the date.
  if (calendar && !calendar->Today.empty() && calendar->Today != airing::localDate(now, zone))
    return std::nullopt;
  return calendar;
}

}  // namespace

std::optional<airing::CalendarResponse> ShowsArea::cachedCalendar(const Context& ctx,
                                                                  std::string_view key,
                                                                  const platform::Time& now) const {
  // Only looks: it neither fetches nor takes sonarrMu_, and a stale current month comes back as
  // nullopt just like a plain miss.
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, key);
  if (!bytes) return std::nullopt;
  return stillCurrent(*bytes, now, cfg_.SonarrLocation);
}

Result<airing::CalendarResponse> ShowsArea::sonarrCalendarMonth(const Context& ctx,
                                                                const platform::Time& month,
                                                                const platform::Time& now) {
  if (sonarr_ == nullptr) return platform::Fail("sonarr: not configured");
  const platform::Location& zone = cfg_.SonarrLocation;
  const std::string key = "sonarr:calendar:month:v2:" + airing::monthText(month.in(zone));
  // The day check runs as the decoder, so a document from an earlier day is a miss both before and
  // under the lock, and the fresh one then replaces it under the same month key. sonarrMu_ is also
  // held by the airing-today and pre-roll misses, so those wait for each other.
  return shows::readThrough(
      ctx, cache_, sonarrMu_, key, cfg_.SonarrTTL, gateway_.loggerFor(ctx),
      "calendar cache write failed",
      [&](std::string_view bytes) { return stillCurrent(bytes, now, zone); },
      [&]() -> Result<airing::CalendarResponse> {
        auto episodes = sonarr_->Calendar(ctx, month, airing::nextMonthStart(month, zone));
        if (!episodes) return platform::Fail(episodes.error());
        // Read only when the month has to be built. Without an index the month is still built,
        // with a null pointer in its place.
        const auto index = embySeriesIndex(ctx);
        return airing::buildCalendarMonth(std::move(*episodes), month, now, zone,
                                          index ? &*index : nullptr);
      },
      [](const airing::CalendarResponse& c) {
        return std::optional<std::string>(airing::encodeCalendar(c));
      });
}

void ShowsArea::handleCalendar(ResponseWriter& w, Request& req, store::Session) {
  // Checked before the month is parsed, so with the flag off even a malformed month gets the empty
  // calendar and not a 400.
  if (sonarr_ == nullptr || !features_.featureEnabled(req.ctx(), "tv_calendar")) {
    writeJSON(w, 200, airing::emptyCalendar());
    return;
  }
  const platform::Location& zone = cfg_.SonarrLocation;
  const platform::Time now = gateway_.now().in(zone);
  auto month = airing::parseCalendarMonth(req.query().get("month"), now, zone);
  if (!month) {
    writeError(w, 400, "invalid month");
    return;
  }
  auto calendar = sonarrCalendarMonth(req.ctx(), *month, now);
  if (!calendar) {
    gateway_.loggerFor(req.ctx()).warn(
        "calendar month unavailable",
        {{"month", airing::monthText(*month)}, {"error", calendar.error()}});
    // The fallback is built outside readThrough, so it is never stored and the next request tries
    // Sonarr again. The answer stays 200, with the month's grid and no episodes.
    calendar = airing::buildCalendarMonth({}, *month, now, zone, nullptr);
  }
  writeJSON(w, 200, *calendar);
}

}  // namespace halvo::api
