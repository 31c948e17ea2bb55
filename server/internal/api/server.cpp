// The Server's construction and the routes of the handlers it still holds.
#include "api/api.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/http/reverse_proxy.h"

namespace halvo::api {

// Binds one API server to its gateway and services, then enters its HTTP handlers in a RouteTable
// as method-and-path patterns. The constructor reads cfg_ and log_ from the gateway parameter
// rather than from gateway_, so they do not depend on the order in which the members are declared.
// Device and plain routes are registered first, then adminRoutes adds to the same table. The
// gateway must outlive the server, because the destructor still calls it.
Server::Server(Gateway& gateway, const FeatureSwitches& features, ShowsArea& shows,
               const Deps& deps)
    : gateway_(gateway),
      features_(features),
      shows_(shows),
      cfg_(gateway.cfg()),
      emby_(deps.Emby),
      store_(deps.Store),
      cache_(deps.Cache),
      recommender_(deps.Recommender),
      forYou_(deps.ForYou),
      sonarr_(deps.Sonarr),
      radarr_(deps.Radarr),
      bazarr_(deps.Bazarr),
      mdblist_(deps.MDBList),
      syncer_(deps.Syncer),
      log_(gateway.log()),
      events_(deps.Events),
      adminEvents_(deps.AdminEvents),
      scheduler_(deps.Scheduler),
      integrations_(deps.Integrations) {}

// A destructor's body runs before the members are destroyed, so background work that uses this
// server still finds them whole while waitBackground blocks.
Server::~Server() { gateway_.waitBackground(); }

// Every entry pairs a handler with *this, so the table must not dispatch to these routes once the
// server is gone.
void Server::routes(RouteTable& r) {
  using S = Server;
  r.device("GET /v1/home", *this, &S::handleHome);
  r.device("GET /v1/screensaver", *this, &S::handleScreensaver);
  r.device("GET /v1/search", *this, &S::handleSearch);
  r.device("GET /v1/genres/{genre}/items", *this, &S::handleGenreItems);
  r.device("GET /v1/library/items", *this, &S::handleLibraryItems);
  r.device("GET /v1/search/history", *this, &S::handleRecentSearches);
  r.device("POST /v1/search/history", *this, &S::handleSearchHistory);
  r.device("GET /v1/recommendations", *this, &S::handleRecommendations);
  // PUT and DELETE share one handler, so only the request's method tells it which of the two was
  // asked for.
  r.device("PUT /v1/recommendations/{id}/action", *this, &S::handleRecommendationAction);
  r.device("DELETE /v1/recommendations/{id}/action", *this, &S::handleRecommendationAction);
  r.device("PUT /v1/recommendations/preferences", *this, &S::handleRecommendationPreferences);
  r.device("GET /v1/recommendations/preferences", *this, &S::handleRecommendationPreferences);
  r.device("GET /v1/for-you", *this, &S::handleForYou);
  r.device("GET /v1/items/{id}", *this, &S::handleItem);
  r.device("GET /v1/people/{id}", *this, &S::handlePerson);
  r.device("GET /v1/people/{id}/filmography", *this, &S::handlePersonFilmography);
  r.device("GET /v1/items/{id}/ratings", *this, &S::handleMovieRatings);
  r.device("GET /v1/items/{id}/season-finale", *this, &S::handleSeasonFinale);
  r.device("GET /v1/items/{id}/episodes", *this, &S::handleSeriesEpisodes);
  r.device("GET /v1/items/{id}/related", *this, &S::handleRelated);
  r.device("POST /v1/items/{id}/favorite", *this, &S::handleFavorite);
  r.device("POST /v1/items/{id}/played", *this, &S::handlePlayed);
  r.device("POST /v1/items/{id}/hide-from-resume", *this, &S::handleHideFromResume);
  r.device("GET /v1/items/{id}/playback", *this, &S::handlePlayback);
  r.device("GET /v1/items/{id}/next", *this, &S::handleNextEpisode);
  r.device("GET /v1/items/{id}/subtitles/search", *this, &S::handleSubtitleSearch);
  r.device("POST /v1/items/{id}/subtitles/download", *this, &S::handleSubtitleDownload);
  r.device("POST /v1/items/{id}/subtitles/fix", *this, &S::handleSubtitleFix);
  r.device("GET /v1/subtitles/{file}", *this, &S::handleStoredSubtitle);
  r.device("GET /v1/items/{id}/trailer", *this, &S::handleTrailer);
  r.device("GET /v1/items/{id}/trailers", *this, &S::handleTrailers);
  r.device("POST /v1/items/{id}/trailers/resolve", *this, &S::handleResolveTrailer);
  r.device("POST /v1/items/{id}/trailers/report", *this, &S::handleTrailerReport);
  r.device("GET /v1/items/{id}/intro", *this, &S::handleIntro);
  r.device("GET /v1/items/{id}/trickplay", *this, &S::handleTrickplay);
  r.device("GET /v1/items/{id}/trickplay/{frame}", *this, &S::handleTrickplayFrame);
  // {phase} stands for whatever the client put there, so the handler also has to answer phases it
  // does not know.
  r.device("POST /v1/playback/{phase}", *this, &S::handlePlaybackReport);
  r.device("POST /v1/analytics/rows", *this, &S::handleRowAnalytics);
  r.device("POST /v1/analytics/events", *this, &S::handleJourneyAnalytics);
  // bearerToken falls back to the query parameter "t", so an image can be fetched by a bare URL
  // that carries no token header.
  r.device("GET /v1/images/{itemId}/{imageType}", *this, &S::handleImage);

  r.plain("GET /{$}", *this, &S::handleInstallPage);
  // Registered with and without the trailing slash, so both spellings reach the same page.
  r.plain("GET /install", *this, &S::handleInstallPage);
  r.plain("GET /install/{$}", *this, &S::handleInstallPage);
  r.plain("POST /install/login", *this, &S::handleInstallLogin);
  r.plain("POST /install/logout", *this, &S::handleInstallLogout);
  r.plain("GET /robots.txt", *this, &S::handleRobots);
  // This path also fits the {filename} pattern below, so the literal one has to win for latest.apk
  // to reach its own handler.
  r.plain("GET /updates/latest.apk", *this, &S::handleLatestReleaseDownload);
  r.plain("GET /updates/{filename}", *this, &S::handleReleaseDownload);

  adminRoutes(r);
}

}  // namespace halvo::api
