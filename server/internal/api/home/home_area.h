// The television's home screen: the page of rows (Continue Watching, Next Up, favourites, the
// latest films, the recommendation and For You shelves, the Sonarr and Radarr schedule rows and
// the featured row), personalised, rated and cached per viewer and television; and the
// featured row's admin endpoints (title search, hero policy).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/gateway.h"
#include "api/personal/rows.h"
#include "home/hero.h"
#include "home/hero_admin.h"
#include "platform/http/types.h"
#include "recommend/item.h"
#include "store/analytics.h"
#include "store/settings.h"

namespace halvo::api {

class RouteTable;
class PersonalArea;
class RatingsArea;
class ShowsArea;

// The home page's four plain lists, as fetched (Continue Watching after its merge).
struct HomeLists {
  std::vector<std::string> continueWatching;
  std::vector<std::string> nextUp;
  std::vector<std::string> favorites;
  std::vector<std::string> latestMovies;
};
// What a home miss reads for the viewer alone, whatever the Emby lists hold; read while the
// lists are on their way, so its store, Redis and Emby round trips wait under theirs. A failed
// part is logged where the page uses it.
struct HomeViewerReads {
  // The cached recommendation rows, already through the viewer's permission filter; none when
  // absent or unreadable.
  std::optional<std::vector<recommend::Row>> recommendations;
  std::optional<Result<std::vector<store::RowStat>>> rowStats;  // none without a store
  personal::RankingContext ranking;
  std::optional<Result<store::HeroPolicy>> heroPolicy;  // read only for the featured row
};
// The prepared For You rows and whether the viewer's pool is stale.
struct PreparedForYou {
  std::vector<recommend::Row> rows;
  bool stale = false;
};

class HomeArea {
 public:
  HomeArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
           foryou::Service* forYou, sonarr::Client* sonarr, radarr::Client* radarr,
           ShowsArea& shows, RatingsArea& ratings, PersonalArea& personal);
  HomeArea(const HomeArea&) = delete;
  HomeArea& operator=(const HomeArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- home screen and featured row (home/home.cpp, home/hero.cpp, home/hero_admin.cpp) -------

  // GET /v1/home: the viewer's page for this television from "u:<user>:home:v4:<limit>:s<bool>:
  // r<bool>:h<bool>:d<device>" (X-Halvo-Cache hit, the stored bytes), else built from up to eight
  // fetches run side by side (miss); 502 when all four Emby lists fail; cached for HomeTTL only
  // when none of them failed.
  void handleHome(ResponseWriter& w, Request& req, store::Session session);
  // The version gates of the schedule rows and the featured row (version alone; the caller
  // checks that the service is configured).
  static bool supportsSonarrSchedule(const Request& req);
  static bool supportsRadarrSchedule(const Request& req);
  static bool supportsHomeHero(const Request& req);
  // The "Featured" row for the finished home rows, or nothing when no title qualifies. Never
  // fails: every source that fails is logged and left out.
  std::optional<recommend::Row> heroRow(const Context& ctx, const std::vector<recommend::Row>& rows,
                                        const store::Session& session, const platform::Time& now);
  // The same with the hero policy already read (a failed read counts as an empty policy).
  std::optional<recommend::Row> heroRow(const Context& ctx, const std::vector<recommend::Row>& rows,
                                        const store::Session& session, const platform::Time& now,
                                        Result<store::HeroPolicy> policy);
  // Series premieres from Sonarr, then the rows' unwatched films dated by Radarr.
  std::vector<home::HeroCandidate> heroCandidates(const Context& ctx,
                                                  const std::vector<recommend::Row>& rows,
                                                  const platform::Time& now);
  // Pinned or scheduled titles from the imported library, in the order of `ids`.
  std::vector<home::HeroCandidate> pinnedHeroCandidates(const Context& ctx,
                                                        const std::vector<std::string>& ids);
  // The home page's calls into features built elsewhere (home/home_sources.cpp). Where such a
  // feature is not built yet, the body does the least the page needs (marked there); the
  // feature puts its own call in the body when it lands.
  //
  // The viewer's part of a home miss (the hero policy only when `hero`).
  HomeViewerReads homeViewerReads(const Context& ctx, const store::Session& session, bool hero);
  // Rows after the personalisation pipeline (permission filter, engagement order, title
  // ranking, selection, shelf order, de-duplication), with the viewer's statistics and ranking
  // context as read beforehand. The last `checkedTail` rows (the recommendation rows) have
  // been through the permission filter already.
  std::vector<recommend::Row> homeRowPipeline(const Context& ctx, const store::Session& session,
                                              std::vector<recommend::Row> rows,
                                              std::size_t checkedTail,
                                              const HomeViewerReads& viewer);
  // The viewer's cached recommendation rows; nothing when absent or unreadable.
  std::optional<std::vector<recommend::Row>> homeCachedRecommendations(const Context& ctx,
                                                                       std::string_view userId);
  // Starts a background rebuild of the viewer's recommendation rows.
  void homeRefreshRecommendations(const store::Session& session);
  // External ratings added in place to the rows and the four lists.
  void homeDecorateRatings(const Context& ctx, std::vector<recommend::Row>& rows, HomeLists& lists);
  // The viewer's prepared For You rows for a viewing window of `minutes`; nothing without the
  // For You service or when its pool gave no rows; an error when it failed.
  Result<std::optional<PreparedForYou>> homePreparedForYou(const Context& ctx,
                                                           const store::Session& session,
                                                           int minutes);
  // The library payloads of `ids` with their external ratings added.
  void heroDecorateRatings(const Context& ctx, std::vector<std::string>& payloads);

  // GET /admin/api/hero/search and POST /admin/api/hero-policy (behind adminAuth).
  void handleAdminHeroSearch(ResponseWriter& w, Request& req);
  void handleAdminHeroPolicy(ResponseWriter& w, Request& req);
  // The admin view of the stored hero policy; the empty view when it cannot be read.
  HeroAdminPolicy heroAdminPolicy(const Context& ctx);
  // Clears the cached pages of every user holding a session (failures logged).
  void invalidateAllHomeCaches(const Context& ctx);

 private:
  Gateway& gateway_;
  const config::Config& cfg_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  foryou::Service* forYou_;
  sonarr::Client* sonarr_;
  radarr::Client* radarr_;
  ShowsArea& shows_;
  RatingsArea& ratings_;
  PersonalArea& personal_;
};

}  // namespace halvo::api
