// What the gateway knows of the viewer's taste and what it makes of it: the recommendation
// shelves and their cache, the For You rows, the row personalisation pipeline (the viewer
// permission check, re-ranking, selection, shelf order), feedback and onboarding answers, row
// and journey analytics, and the marks that rebuild a viewer's For You pool. Home and browsing
// personalise their rows and search hits through this area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/gateway.h"
#include "api/personal/rows.h"
#include "platform/http/types.h"
#include "recommend/item.h"
#include "recommend/weighted_config.h"

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// Feedback on a recommendation.
inline constexpr std::uint64_t kActionBodyLimit = 2048;
// The onboarding answers.
inline constexpr std::uint64_t kOnboardingBodyLimit = 16384;
// A batch of row analytics.
inline constexpr std::uint64_t kRowBodyLimit = 64 * 1024;
// A batch of journey events.
inline constexpr std::uint64_t kJourneyBodyLimit = 128 * 1024;

class RatingsArea;
class RouteTable;

class PersonalArea {
 public:
  PersonalArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
               recommend::Engine* recommender, foryou::Service* forYou, RatingsArea& ratings);
  // Waits for the recommendation builds still running.
  ~PersonalArea();
  PersonalArea(const PersonalArea&) = delete;
  PersonalArea& operator=(const PersonalArea&) = delete;

  // The recommendation, For You and analytics routes.
  void routes(RouteTable& r);

  // Marks the viewer's For You pool for a rebuild and starts one in the background (nothing
  // without the For You service). personal/for_you_marks.cpp.
  void markForYouDirty(const Context& ctx, const store::Session& session);
  // The same, written beside the request's answer (book-keeping): the mark outlives a viewer
  // who has gone, and a store that stopped answering does not hold the answer.
  void markForYouDirtyBeside(const Context& ctx, const store::Session& session);

  // The row personalisation pipeline (pipeline.cpp; rows.h has its plain steps). Every step
  // takes and gives the rows whole and never changes a row's id, title or kind.

  // Leaves in each candidate row (personal::isCandidateRow) only the Movie and Series titles
  // the viewer's own Emby account can see: one Emby query per 100 candidate ids, none without
  // candidates. Fails closed: when any query fails every candidate row is emptied (WARN
  // "recommendation permission check failed; hiding candidates"); other rows are untouched.
  std::vector<recommend::Row> filterRecommendationPermissions(
      const Context& ctx, const store::Session& session, std::vector<recommend::Row> rows) const;
  // The viewer's ranking context; never fails (see personal::RankingContext).
  personal::RankingContext rankingContext(const Context& ctx, std::string_view embyUserID) const;
  // The ranker's tunings: the defaults overlaid with HALVO_RECOMMENDATION_WEIGHTS.
  recommend::WeightedConfig weightedConfig() const;
  // Re-ranks every row but "continue" with the weighted ranker under the intent its id names,
  // replacing its items with the enriched ranked documents (a row only keeps or loses items).
  std::vector<recommend::Row> personalizeTitles(const Context& ctx, const store::Session& session,
                                                std::vector<recommend::Row> rows) const;
  // The same with the viewer's ranking context already loaded.
  std::vector<recommend::Row> personalizeTitles(const personal::RankingContext& rc,
                                                std::vector<recommend::Row> rows) const;
  // The same ranked as at `now`, so rows ranked apart (each as it arrives) share one moment.
  std::vector<recommend::Row> personalizeTitles(const personal::RankingContext& rc,
                                                std::vector<recommend::Row> rows,
                                                const platform::Time& now) const;
  // Search hits ranked for the viewer with the term's relevance (20 equal, 12 prefix, 8
  // inside, 4 otherwise); at most `limit` enriched documents, best first.
  std::vector<std::string> personalizeSearch(const Context& ctx, std::string_view text,
                                             std::vector<std::string> hits, std::int64_t limit,
                                             const store::Session& session);
  // The whole pipeline: filter, re-rank, select, order, de-duplicate.
  std::vector<recommend::Row> personalizeRows(const Context& ctx, const store::Session& session,
                                              std::vector<recommend::Row> rows) const;

  // The recommendation row cache and its endpoints (recommendations.cpp).

  // The viewer's cached shelves ("r:<user>:rows:v3"): nullopt for a miss, a read error, a
  // value that does not decode or a cached null; an empty list is a hit.
  std::optional<std::vector<recommend::Row>> cachedRecommendations(
      const Context& ctx, std::string_view embyUserID) const;
  // BuildRowsForUser as the viewer, then the cache entry rewritten for HALVO_RECOMMEND_TTL (a
  // failed write logs WARN "recommendation cache write failed"). Nothing is cached on error.
  Result<std::vector<recommend::Row>> buildRecommendations(const Context& ctx,
                                                           const store::Session& session) const;
  // Starts a background build of the viewer's shelves unless one is running for the viewer;
  // returns at once. The build has HALVO_RECOMMEND_TIMEOUT and no request can cancel it.
  void refreshRecommendationsInBackground(const store::Session& session);
  // GET /v1/recommendations: the cached shelves (X-Halvo-Cache: hit) or, on a miss or with
  // refresh=1, a fresh build (miss); permission-filtered.
  void handleRecommendations(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/for-you?minutes=: the For You rows through the whole pipeline
  // (X-Halvo-For-You says where they came from).
  void handleForYou(ResponseWriter& w, Request& req, store::Session session);

  // Feedback and onboarding (feedback.cpp).

  // PUT and DELETE /v1/recommendations/{id}/action.
  void handleRecommendationAction(ResponseWriter& w, Request& req, store::Session session);
  // PUT /v1/recommendations/preferences: stores the answers; a GET goes on to the next.
  void handleRecommendationPreferences(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/recommendations/preferences: the questionnaire when the viewer was prompted.
  void handleRecommendationPreferencesGet(ResponseWriter& w, Request& req, store::Session session);
  // After a feedback or onboarding write: the viewer's cached pages cleared.
  void afterRecommendationWrite(const Context& ctx, const store::Session& session);

  // Analytics capture (analytics.cpp): POST /v1/analytics/rows and /v1/analytics/events.
  void handleRowAnalytics(ResponseWriter& w, Request& req, store::Session session);
  void handleJourneyAnalytics(ResponseWriter& w, Request& req, store::Session session);

  // For You (personal/for_you_marks.cpp): marks the viewer's pool as needing a rebuild,
  // starting none (nothing without the For You service).
  void markForYouPoolDirty(const Context& ctx, const store::Session& session);
  // Marks the viewer's pool before the answer, so that the viewer's next request reads the mark,
  // on the request's store budget and not stopped by a viewer who hangs up; and starts a
  // rebuild with `rebuild`. What the store cannot take then goes beside the answer (markBeside).
  void markBeforeAnswer(const Context& ctx, const store::Session& session, bool rebuild);

  // Of `ids`, those the viewer's own Emby account lists as films or series, asked 100 at a
  // time with `query`'s parameters beside the ids; an error when any query fails.
  Result<std::unordered_set<std::string>> viewerVisibleTitles(const Context& ctx,
                                                              const store::Session& session,
                                                              const std::vector<std::string>& ids,
                                                              platform::http::Values query) const;

  personal::RecommendationBuilds& recommendationBuilds() { return recommendationBuilds_; }

 private:
  // A mark waiting in the lane, and whether a rebuild follows it.
  struct ForYouMarkRow {
    store::Session session;
    bool rebuild = false;
  };
  // Queues the mark beside the answer (nothing without the For You service).
  void markBeside(const store::Session& session, bool rebuild);
  // The lane's write: the marks in one statement, then the rebuilds asked for.
  Status writeForYouMarks(const Context& ctx, std::vector<ForYouMarkRow>& rows);

  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  recommend::Engine* recommender_;
  foryou::Service* forYou_;
  RatingsArea& ratings_;
  personal::RecommendationBuilds recommendationBuilds_;
  // The For You marks waiting to be written (book-keeping).
  Bookkeeping::Lane<ForYouMarkRow> forYouMarks_;
};

}  // namespace halvo::api
