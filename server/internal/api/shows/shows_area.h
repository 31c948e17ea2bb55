// The Sonarr and Radarr side of the television: the two services' catalogues (every series and
// every film they manage), the schedule rows of the home page, the pre-roll schedule and the
// calendar. Home, browsing and playback read the catalogues and rows through this area.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "airing/calendar.h"
#include "airing/rows.h"
#include "airing/series_index.h"
#include "api/gateway.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"

namespace halvo::api {

class FeatureSwitches;
class RouteTable;

class ShowsArea {
 public:
  ShowsArea(Gateway& gateway, const FeatureSwitches& features, store::Store* store,
            cache::Cache* cache, sonarr::Client* sonarr, radarr::Client* radarr);
  ShowsArea(const ShowsArea&) = delete;
  ShowsArea& operator=(const ShowsArea&) = delete;

  // GET /v1/preroll and GET /v1/calendar.
  void routes(RouteTable& r);

  // Every view of the two services is read through Redis and, on a miss, fetched under one of
  // three locks after a second cache read, so a burst of misses makes one call per service and
  // view; cache hits take no lock. sonarrMu_ guards the Sonarr calendar fetches (home row,
  // pre-roll, calendar months), sonarrSeriesMu_ the series list, radarrMu_ the Radarr calendar
  // and the film list. Service failures are returned and never cached; failed cache reads count
  // as misses and failed cache writes only log a warning.

  // Every series Sonarr manages, from "sonarr:series:v1" (HALVO_SONARR_TTL) or Sonarr;
  // "sonarr: not configured" without a Sonarr client.
  Result<std::vector<sonarr::Series>> sonarrSeriesCatalogue(const Context& ctx);
  // Every film Radarr manages, from "radarr:movies:v1" (HALVO_RADARR_TTL) or Radarr; "radarr:
  // not configured" without a Radarr client.
  Result<std::vector<radarr::Movie>> radarrMovieCatalogue(const Context& ctx);
  // The cached lists; nothing on a miss, a failed read, an undecodable value or null.
  std::optional<std::vector<sonarr::Series>> cachedSonarrSeries(const Context& ctx) const;
  std::optional<std::vector<radarr::Movie>> cachedRadarrMovies(const Context& ctx) const;
  // The imported library's series by normalised title and year; nothing without a store or when
  // the store cannot be read (WARN "emby series index unavailable for schedule row").
  std::optional<airing::SeriesIndex> embySeriesIndex(const Context& ctx) const;

  // "Shows airing in the next 5 days", cached per local date under "sonarr:calendar:v4:<date>";
  // nothing (and no error) without a Sonarr client.
  Result<std::optional<airing::Row>> sonarrAiringTodayRow(const Context& ctx);
  // "Upcoming Movie releases", cached per local date under "radarr:calendar:v3:<date>";
  // nothing without a Radarr client.
  Result<std::optional<airing::Row>> radarrUpcomingMoviesRow(const Context& ctx);
  // A cached row; nothing on a miss, a failed read or an undecodable value.
  std::optional<airing::Row> cachedScheduleRow(const Context& ctx, std::string_view key) const;

  // Today's (at most 4) and this week's (at most 6) episodes, cached per local date under
  // "sonarr:preroll:v2:<date>". Needs a Sonarr client.
  Result<airing::PrerollSchedule> sonarrPrerollSchedule(const Context& ctx);
  // GET /v1/preroll: always 200; the empty schedule without Sonarr or when it fails (WARN
  // "preroll schedule unavailable").
  void handlePreroll(ResponseWriter& w, Request& req, store::Session session);

  // One calendar month (its first instant in the household zone), cached under
  // "sonarr:calendar:month:v2:<month>". Needs a Sonarr client.
  Result<airing::CalendarResponse> sonarrCalendarMonth(const Context& ctx,
                                                       const platform::Time& month,
                                                       const platform::Time& now);
  // A cached month; the current month's document counts as a miss once "today" has moved on.
  std::optional<airing::CalendarResponse> cachedCalendar(const Context& ctx, std::string_view key,
                                                         const platform::Time& now) const;
  // GET /v1/calendar?month=YYYY-MM: the month's grid and episodes; 400 "invalid month"; the
  // empty calendar without Sonarr or with the "tv_calendar" flag off (nothing read then).
  void handleCalendar(ResponseWriter& w, Request& req, store::Session session);

  // The featured row's dates (shows/featured_calendars.cpp): the films Radarr dates in the 50
  // days up to the household's today, cached per local date under "radarr:released:v1:<date>"
  // (a failed write: WARN "hero release cache write failed"); the episodes Sonarr lists for the
  // 21 days up to today, under "sonarr:premieres:v1:<date>" (WARN "hero premiere cache write
  // failed"). Each needs its service's client; its failure is returned and nothing cached.
  Result<std::vector<radarr::Movie>> radarrRecentReleases(const Context& ctx,
                                                          const platform::Time& now);
  Result<std::vector<sonarr::Episode>> sonarrRecentEpisodes(const Context& ctx,
                                                            const platform::Time& now);

 private:
  Gateway& gateway_;
  const config::Config& cfg_;
  const FeatureSwitches& features_;
  store::Store* store_;
  cache::Cache* cache_;
  sonarr::Client* sonarr_;
  radarr::Client* radarr_;
  std::mutex sonarrMu_;
  std::mutex sonarrSeriesMu_;
  std::mutex radarrMu_;
};

}  // namespace halvo::api
