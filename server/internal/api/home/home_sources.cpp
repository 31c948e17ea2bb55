// The home page's calls into the personalisation, recommendation, ratings and For You
// features. Bodies marked "stand-in" do the least the page needs until their feature is built;
// that feature replaces the body with its own call.
#include <algorithm>
#include <chrono>
#include <iterator>

#include "api/home/home_area.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/personal/rows.h"
#include "foryou/service.h"
#include "home/continue_watching.h"
#include "store/store.h"

namespace halvo::api {

using recommend::Row;

HomeViewerReads HomeArea::homeViewerReads(const Context& ctx, const store::Session& session) {
  HomeViewerReads out;
  out.recommendations = homeCachedRecommendations(ctx, session.EmbyUserID);
  // Their titles are checked against the viewer's own listing now, while the lists are fetched.
  if (out.recommendations) {
    out.recommendations =
        personal_.filterRecommendationPermissions(ctx, session, std::move(*out.recommendations));
  }
  if (store_ != nullptr) {
    // The viewer's row events of the last 45 days decide the engagement order.
    out.rowStats = store_->UserRowStats(gateway_.storeCall(ctx), session.EmbyUserID,
                                        gateway_.now().add(-std::chrono::hours(45 * 24)));
  }
  out.ranking = personal_.rankingContext(ctx, session.EmbyUserID);
  return out;
}

std::vector<Row> HomeArea::homeRowPipeline(const Context& ctx, const store::Session& session,
                                           std::vector<Row> rows, const HomeViewerReads& viewer) {
  if (const auto& stats = viewer.rowStats) {
    if (*stats) {
      std::vector<home::RowStat> byRow;
      byRow.reserve((*stats)->size());
      for (const auto& s : **stats)
        byRow.push_back({s.RowID, s.Impressions, s.Focuses, s.Selects, s.DwellMs});
      rows = home::personalizeHomeRows(std::move(rows), byRow);
    } else {
      gateway_.loggerFor(ctx).warn("home row preferences unavailable",
                                   {{"emby_user", session.EmbyUserID}, {"error", stats->error()}});
    }
  }
  rows = personal::selectPersonalizedRows(std::move(rows));
  rows = personal::personalizeRowsByTitleScores(std::move(rows));
  return personal::deduplicateRows(std::move(rows));
}

std::optional<std::vector<Row>> HomeArea::homeCachedRecommendations(const Context& ctx,
                                                                    std::string_view userId) {
  return personal_.cachedRecommendations(ctx, userId);
}

void HomeArea::homeRefreshRecommendations(const store::Session& session) {
  personal_.refreshRecommendationsInBackground(session);
}

// Rows first, then the four lists: that order decides which titles fall under the
// decoration's id cap.
void HomeArea::homeDecorateRatings(const Context& ctx, std::vector<Row>& rows, HomeLists& lists) {
  ratings_.decorateHomeRatings(ctx, rows, lists.continueWatching, lists.nextUp, lists.favorites,
                               lists.latestMovies);
}

void HomeArea::heroDecorateRatings(const Context& ctx, std::vector<std::string>& payloads) {
  ratings_.decorateItemRatings(ctx, {&payloads});
}

Result<std::optional<PreparedForYou>> HomeArea::homePreparedForYou(const Context& ctx,
                                                                   const store::Session& session,
                                                                   int minutes) {
  if (forYou_ == nullptr) return std::optional<PreparedForYou>{};
  auto prepared = forYou_->PreparedRows(ctx, session, minutes);
  if (!prepared) return std::unexpected(prepared.error());
  if (!prepared->Hit || prepared->Rows.empty()) return std::optional<PreparedForYou>{};
  return std::optional<PreparedForYou>{
      PreparedForYou{.rows = std::move(prepared->Rows), .stale = prepared->Stale}};
}

}  // namespace halvo::api
