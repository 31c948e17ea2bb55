// The home screen's Sonarr and Radarr rows and the pre-roll schedule (GET /v1/preroll), each
// cached per local date.
#include <optional>
#include <string>

#include "airing/labels.h"
#include "api/respond.h"
#include "api/shows/read_through.h"
#include "api/shows/shows_area.h"

namespace halvo::api {

namespace {

// Builds the home screen's Sonarr and Radarr rows and the pre-roll schedule, each from a span of
// days counted from local midnight. The local date is part of every cache key, so a new day misses
// by itself and the old entry is left to expire. All of them go through readThrough, with
// sonarrMu_ or radarrMu_ letting one miss per service fetch at a time. Encoders are wrapped to
// return an optional because readThrough tests whether there is anything to store.
std::optional<std::string> encodedRow(const airing::Row& row) { return airing::encodeRow(row); }

}  // namespace

// The caller supplies the full dated key, such as sonarr:calendar:v4:2026-03-14. Both rows share
// one encoding, so this reads either of them, but not the pre-roll schedule.
std::optional<airing::Row> ShowsArea::cachedScheduleRow(const Context& ctx,
                                                        std::string_view key) const {
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, key);
  if (!bytes) return std::nullopt;
  return airing::decodeRow(*bytes);
}

Result<std::optional<airing::Row>> ShowsArea::sonarrAiringTodayRow(const Context& ctx) {
  // An empty optional is a success meaning there is no row to show; a failed fetch is an error
  // instead.
  if (sonarr_ == nullptr) return std::nullopt;
  const platform::Location& zone = cfg_.SonarrLocation;
  const platform::Time now = gateway_.now().in(zone);
  const platform::Time day = airing::localDayStart(now, zone);
  auto row = shows::readThrough(
      ctx, cache_, sonarrMu_, "sonarr:calendar:v4:" + airing::localDate(day, zone), cfg_.SonarrTTL,
      gateway_.loggerFor(ctx), "sonarr calendar cache write failed", &airing::decodeRow,
      [&]() -> Result<airing::Row> {
        // The span starts at today's local midnight and ends before the midnight kRowDays later:
        // from 14 March up to the start of the 19th.
        auto episodes = sonarr_->Calendar(ctx, day, day.startOfDay(airing::kRowDays));
        if (!episodes) return platform::Fail(episodes.error());
        // Library ids and logos become part of the cached row, so a library change shows only once
        // the row is built again.
        const auto index = embySeriesIndex(ctx);
        return airing::buildSonarrRow(std::move(*episodes), now, zone, index ? &*index : nullptr);
      },
      &encodedRow);
  if (!row) return platform::Fail(row.error());
  return std::optional(std::move(*row));
}

Result<std::optional<airing::Row>> ShowsArea::radarrUpcomingMoviesRow(const Context& ctx) {
  if (radarr_ == nullptr) return std::nullopt;
  // Radarr has its own zone, so its date, and with it the key, can differ from Sonarr's at the
  // same instant.
  const platform::Location& zone = cfg_.RadarrLocation;
  const platform::Time now = gateway_.now().in(zone);
  const platform::Time day = airing::localDayStart(now, zone);
  auto row = shows::readThrough(
      ctx, cache_, radarrMu_, "radarr:calendar:v3:" + airing::localDate(day, zone), cfg_.RadarrTTL,
      gateway_.loggerFor(ctx), "radarr calendar cache write failed", &airing::decodeRow,
      [&]() -> Result<airing::Row> {
        // Reaches back as well as forward: on 14 March the span opens at local midnight on 12
        // February, 30 days earlier.
        auto movies = radarr_->Calendar(ctx, day.startOfDay(-airing::kRadarrLookbackDays),
                                        day.startOfDay(airing::kRowDays));
        if (!movies) return platform::Fail(movies.error());
        return airing::buildRadarrRow(*movies, now, zone);
      },
      &encodedRow);
  if (!row) return platform::Fail(row.error());
  return std::optional(std::move(*row));
}

Result<airing::PrerollSchedule> ShowsArea::sonarrPrerollSchedule(const Context& ctx) {
  // An error here, not an empty schedule; turning it into one is left to handlePreroll.
  if (sonarr_ == nullptr) return platform::Fail("sonarr: not configured");
  const platform::Location& zone = cfg_.SonarrLocation;
  const platform::Time now = gateway_.now().in(zone);
  const platform::Time day = airing::localDayStart(now, zone);
  return shows::readThrough(
      ctx, cache_, sonarrMu_, "sonarr:preroll:v2:" + airing::localDate(day, zone), cfg_.SonarrTTL,
      gateway_.loggerFor(ctx), "preroll schedule cache write failed", &airing::decodePreroll,
      [&]() -> Result<airing::PrerollSchedule> {
        // Longer than the row's span, seven days from local midnight, and built without the
        // library index.
        auto episodes = sonarr_->Calendar(ctx, day, day.startOfDay(airing::kPrerollDays));
        if (!episodes) return platform::Fail(episodes.error());
        return airing::buildPrerollSchedule(std::move(*episodes), now, zone);
      },
      [](const airing::PrerollSchedule& s) {
        return std::optional<std::string>(airing::encodePreroll(s));
      });
}

void ShowsArea::handlePreroll(ResponseWriter& w, Request& req, store::Session) {
  if (sonarr_ == nullptr) {
    writeJSON(w, 200, airing::PrerollSchedule{});
    return;
  }
  auto schedule = sonarrPrerollSchedule(req.ctx());
  if (!schedule) {
    gateway_.loggerFor(req.ctx()).warn("preroll schedule unavailable",
                                       {{"error", schedule.error()}});
    // The client gets 200 and an empty schedule, with the cause only in the log. Nothing is
    // stored, so the next request tries Sonarr again.
    writeJSON(w, 200, airing::PrerollSchedule{});
    return;
  }
  writeJSON(w, 200, *schedule);
}

}  // namespace halvo::api
