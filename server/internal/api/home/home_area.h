// The television's home screen: the page of rows (Continue Watching, Next Up, favourites, the
// latest films, the recommendation and For You shelves, the Sonarr and Radarr schedule rows and
// the featured row), personalised, rated and cached per viewer and television; and the
// featured row's admin endpoints (title search, hero policy).
#pragma once

#include <cstdint>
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

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// A policy is a handful of ids and schedules: far below this.
inline constexpr std::uint64_t kHeroPolicyBodyLimit = 1 << 20;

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
};
// What the featured row takes from outside the page's rows, gathered while the lists are
// fetched: the hero policy, its pinned and scheduled titles and Sonarr's premieres (both
// already through the viewer's permission check) and Radarr's recent releases.
struct HeroSources {
  store::HeroPolicy policy;  // empty when it could not be read
  std::vector<home::HeroCandidate> pool;
  std::vector<home::HeroCandidate> premieres;
  home::HeroReleaseIndex releases;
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
  // The same with its sources gathered beforehand.
  std::optional<recommend::Row> heroRow(const Context& ctx, const std::vector<recommend::Row>& rows,
                                        const store::Session& session, const platform::Time& now,
                                        HeroSources sources);
  // The featured row's sources under the stored hero policy (a failed read is logged and
  // counts as an empty policy); nothing in them depends on the page's rows.
  HeroSources heroSources(const Context& ctx, const store::Session& session,
                          const platform::Time& now);
  // The rows' unwatched films, dated by `releases` where it knows them.
  std::vector<home::HeroCandidate> heroMovies(const Context& ctx,
                                              const std::vector<recommend::Row>& rows,
                                              const home::HeroReleaseIndex& releases);
  // Pinned or scheduled titles from the imported library, in the order of `ids`.
  std::vector<home::HeroCandidate> pinnedHeroCandidates(const Context& ctx,
                                                        const std::vector<std::string>& ids);
  // The home page's calls into features built elsewhere (home/home_sources.cpp). Where such a
  // feature is not built yet, the body does the least the page needs (marked there); the
  // feature puts its own call in the body when it lands.
  //
  // The viewer's part of a home miss.
  HomeViewerReads homeViewerReads(const Context& ctx, const store::Session& session);
  // Rows after the rest of the personalisation pipeline (engagement order, selection, shelf
  // order, de-duplication), with the viewer's statistics as read beforehand. The rows come
  // through the permission filter (the recommendation and For You rows, each by the step
  // that fetched it) and the title ranking (each as it arrived) already.
  std::vector<recommend::Row> homeRowPipeline(const Context& ctx, const store::Session& session,
                                              std::vector<recommend::Row> rows,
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
