// The home page's calls into the personalisation, recommendation, ratings and For You
// features. Bodies marked "stand-in" do the least the page needs until their feature is built;
// that feature replaces the body with its own call.
#include <unordered_set>

#include "api/api.h"
#include "cache/cache.h"
#include "home/continue_watching.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;
using recommend::Row;

namespace {

bool isRecommendationRow(std::string_view id) {
  return id == "recommended" || id.starts_with("for-you:") || id.starts_with("curated:") ||
         id.starts_with("similar:");
}

// The item's SeriesId, else its Id; empty when it has neither or does not decode.
std::string titleKey(std::string_view item) {
  auto doc = json::parse(std::string(item));
  if (!doc || !doc->root().isObject()) return {};
  for (const char* name : {"SeriesId", "Id"}) {
    auto v = doc->root().findFold(name);
    if (v && v->asString() && !v->asString()->empty()) return std::string(*v->asString());
  }
  return {};
}

}  // namespace

std::vector<Row> Server::homeRowPipeline(const Context& ctx, const store::Session& session,
                                         std::vector<Row> rows) {
  // Permission filter: recommendation rows keep only what the viewer's own account lists.
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (!isRecommendationRow(row.ID)) continue;
    for (const auto& item : row.Items) {
      auto doc = json::parse(std::string(item.bytes()));
      auto id = doc && doc->root().isObject() ? doc->root().findFold("Id") : std::nullopt;
      if (id && id->asString()) ids.emplace_back(*id->asString());
    }
  }
  if (!ids.empty()) {
    auto visible = viewerVisibleTitles(ctx, session, ids);
    if (!visible) {
      loggerFor(ctx).warn("recommendation permission check failed; hiding candidates",
                          {{"user", session.EmbyUserID}, {"error", visible.error()}});
      visible = std::unordered_set<std::string>{};
    }
    for (auto& row : rows) {
      if (!isRecommendationRow(row.ID)) continue;
      std::erase_if(row.Items, [&](const recommend::RawJSON& item) {
        auto doc = json::parse(std::string(item.bytes()));
        auto id = doc && doc->root().isObject() ? doc->root().findFold("Id") : std::nullopt;
        return !id || !id->asString() || !visible->contains(std::string(*id->asString()));
      });
    }
  }

  // Engagement order. Stand-in: the row statistics store is not built yet, so no statistics
  // are known and the order stays as assembled.
  rows = home::personalizeHomeRows(std::move(rows), {});

  // Title ranking. Stand-in: without the weighted ranker the items keep Emby's order.

  // Selection, shelf order and de-duplication. Stand-in: with no ranker scores every other
  // row scores 0, so the selection drops only empty rows and the order is "continue",
  // "latest-movies", then the rest by their place.
  std::erase_if(rows, [](const Row& r) {
    return r.Items.empty() && r.ID != "continue" && r.ID != "favorites" && r.ID != "latest-movies";
  });
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double score = 0.05 / static_cast<double>(i + 1);
    if (rows[i].ID == "continue") score = 1000;
    if (rows[i].ID == "latest-movies") score = 90;
    order.emplace_back(score, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Row> ordered;
  ordered.reserve(rows.size());
  for (const auto& [score, i] : order) ordered.push_back(std::move(rows[i]));

  std::unordered_set<std::string> seen;
  for (auto& row : ordered) {
    std::erase_if(row.Items, [&](const recommend::RawJSON& item) {
      std::string key = titleKey(item.bytes());
      return key.empty() || !seen.insert(std::move(key)).second;
    });
  }
  return ordered;
}

std::optional<std::vector<Row>> Server::homeCachedRecommendations(const Context& ctx,
                                                                  std::string_view userId) {
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, cache::RecommendationsKey(userId));
  if (!bytes) return std::nullopt;
  std::optional<std::vector<Row>> rows;
  if (!json::unmarshal(*bytes, rows)) return std::nullopt;
  return rows;
}

// Stand-in: the recommendation rebuild is not built yet.
void Server::homeRefreshRecommendations(const store::Session&) {}

// Stand-in: external ratings are not built yet; items stay as fetched.
void Server::homeDecorateRatings(const Context&, std::vector<Row>&, HomeLists&) {}
void Server::heroDecorateRatings(const Context&, std::vector<std::string>&) {}

// Stand-in: the For You service is not built yet (forYou_ is always null until it is).
Result<std::optional<PreparedForYou>> Server::homePreparedForYou(const Context&,
                                                                 const store::Session&, int) {
  return std::optional<PreparedForYou>{};
}

}  // namespace halvo::api
