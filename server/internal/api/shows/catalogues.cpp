// The cached Sonarr and Radarr catalogues and the library series index behind the schedule
// items.
#include <optional>
#include <string_view>
#include <vector>

#include "api/route_table.h"
#include "api/shows/read_through.h"
#include "api/shows/shows_area.h"
#include "cache/cache.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Fail;

namespace {

// Reads the full Sonarr series and Radarr movie lists through Redis, each under one fixed key, and
// builds the index that ties schedule items to the library. The cached readers only look in Redis,
// while the catalogue readers go on to fetch on a miss. The series list has a lock of its own, so
// a slow series fetch does not hold up the Sonarr calendar views. The constructor and the route
// registration for the whole area are here too.
constexpr std::string_view kSonarrSeriesKey = "sonarr:series:v1";
constexpr std::string_view kRadarrMoviesKey = "radarr:movies:v1";

// A cached list; JSON null and anything that does not decode count as absent, an empty list
// counts.
template <class T>
std::optional<std::vector<T>> decodeList(std::string_view bytes) {
  // The optional is what tells null from []: null leaves it unset, while [] sets it to an empty
  // vector.
  std::optional<std::vector<T>> list;
  if (!json::unmarshal(bytes, list)) return std::nullopt;
  return list;
}

}  // namespace

// The four pointers may be null, which marks that service as absent; the methods test them before
// use.
ShowsArea::ShowsArea(Gateway& gateway, const FeatureSwitches& features, store::Store* store,
                     cache::Cache* cache, sonarr::Client* sonarr, radarr::Client* radarr)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      features_(features),
      store_(store),
      cache_(cache),
      sonarr_(sonarr),
      radarr_(radarr) {}

void ShowsArea::routes(RouteTable& r) {
  r.device("GET /v1/preroll", *this, &ShowsArea::handlePreroll);
  r.device("GET /v1/calendar", *this, &ShowsArea::handleCalendar);
}

std::optional<std::vector<sonarr::Series>> ShowsArea::cachedSonarrSeries(const Context& ctx) const {
  // No cache, a missing key and an undecodable value all come back as nullopt, with no fetch and
  // no lock.
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, kSonarrSeriesKey);
  if (!bytes) return std::nullopt;
  return decodeList<sonarr::Series>(*bytes);
}

std::optional<std::vector<radarr::Movie>> ShowsArea::cachedRadarrMovies(const Context& ctx) const {
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, kRadarrMoviesKey);
  if (!bytes) return std::nullopt;
  return decodeList<radarr::Movie>(*bytes);
}

Result<std::vector<sonarr::Series>> ShowsArea::sonarrSeriesCatalogue(const Context& ctx) {
  if (sonarr_ == nullptr) return Fail("sonarr: not configured");
  return shows::readThrough(
      ctx, cache_, sonarrSeriesMu_, kSonarrSeriesKey, cfg_.SonarrTTL, gateway_.loggerFor(ctx),
      "sonarr series cache write failed", &decodeList<sonarr::Series>,
      [&] { return sonarr_->Series(ctx); }, &sonarr::encodeSeriesList);
}

Result<std::vector<radarr::Movie>> ShowsArea::radarrMovieCatalogue(const Context& ctx) {
  if (radarr_ == nullptr) return Fail("radarr: not configured");
  // Shares radarrMu_ with the Radarr calendar reads, so a miss on one waits for a fetch by the
  // other.
  return shows::readThrough(
      ctx, cache_, radarrMu_, kRadarrMoviesKey, cfg_.RadarrTTL, gateway_.loggerFor(ctx),
      "radarr movie cache write failed", &decodeList<radarr::Movie>,
      [&] { return radarr_->Movies(ctx); }, &radarr::encodeMovieList);
}

std::optional<airing::SeriesIndex> ShowsArea::embySeriesIndex(const Context& ctx) const {
  // A missing store is silent and a failed read is logged, but both give nullopt, and callers then
  // build without library links.
  if (store_ == nullptr) return std::nullopt;
  auto refs = store_->SeriesRefs(ctx);
  if (!refs) {
    gateway_.loggerFor(ctx).warn("emby series index unavailable for schedule row",
                                 {{"error", refs.error()}});
    return std::nullopt;
  }
  // Built from the store on each call. The calendar and airing-today reads call it inside their
  // fetch, so a cache hit does not pay for it.
  return airing::SeriesIndex::build(*refs);
}

}  // namespace halvo::api
