// The two calendars the home page's featured row dates its titles by: Radarr's recent film
// releases and Sonarr's recent episodes (for series premieres), each read through Redis under
// the service's calendar lock.
#include "airing/labels.h"
#include "api/shows/read_through.h"
#include "api/shows/shows_area.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

std::optional<std::vector<radarr::Movie>> decodeMovies(std::string_view bytes) {
  std::vector<radarr::Movie> movies;  // null reads as an empty list
  if (!json::unmarshal(bytes, movies)) return std::nullopt;
  return movies;
}

std::optional<std::vector<sonarr::Episode>> decodeEpisodes(std::string_view bytes) {
  std::optional<std::vector<sonarr::Episode>> episodes;  // null reads as no list: fetched again
  if (!json::unmarshal(bytes, episodes)) return std::nullopt;
  return episodes;
}

template <class List, class Encode>
std::optional<std::string> encoded(const List& list, Encode encode) {
  auto text = encode(list);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<std::vector<radarr::Movie>> ShowsArea::radarrRecentReleases(const Context& ctx,
                                                                   const platform::Time& now) {
  if (radarr_ == nullptr) return platform::Fail("radarr: not configured");
  const platform::Location& zone = cfg_.RadarrLocation;
  const platform::Time day = airing::localDayStart(now, zone);
  return shows::readThrough(
      ctx, cache_, radarrMu_, "radarr:released:v1:" + airing::localDate(day, zone), cfg_.RadarrTTL,
      gateway_.loggerFor(ctx), "hero release cache write failed", &decodeMovies,
      [&] { return radarr_->Calendar(ctx, day.startOfDay(-51), day.startOfDay(1)); },
      [](const std::vector<radarr::Movie>& m) { return encoded(m, &radarr::encodeMovieList); });
}

Result<std::vector<sonarr::Episode>> ShowsArea::sonarrRecentEpisodes(const Context& ctx,
                                                                     const platform::Time& now) {
  if (sonarr_ == nullptr) return platform::Fail("sonarr: not configured");
  const platform::Location& zone = cfg_.SonarrLocation;
  const platform::Time day = airing::localDayStart(now, zone);
  return shows::readThrough(
      ctx, cache_, sonarrMu_, "sonarr:premieres:v1:" + airing::localDate(day, zone), cfg_.SonarrTTL,
      gateway_.loggerFor(ctx), "hero premiere cache write failed", &decodeEpisodes,
      [&] { return sonarr_->Calendar(ctx, day.startOfDay(-21), day.startOfDay(1)); },
      [](const std::vector<sonarr::Episode>& e) { return encoded(e, &sonarr::encodeEpisodeList); });
}

}  // namespace halvo::api
