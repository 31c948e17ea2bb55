// The row personalisation pipeline: the viewer's Emby permission filter (fail-closed), the
// ranking context, re-ranking inside shelves and search hits with the weighted ranker, and the
// plain steps of rows.h.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "api/personal/personal_area.h"
#include "api/personal/rows.h"
#include "api/sessions.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/ranker.h"
#include "recommend/weighted_config.h"
#include "recommend/weighted_profile.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using recommend::Item;
using recommend::RawJSON;
using recommend::Row;

namespace {

// Emby is asked about this many candidate ids per request.
constexpr std::size_t kPermissionBatch = 100;
constexpr std::string_view kPermissionFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio";

// How far back the ranking context looks.
constexpr auto kExposureWindow = std::chrono::hours(45 * 24);
// Household completions are read over 180 days, four times as long as the 45 days used for what
// the viewer was shown.
constexpr auto kHouseholdWindow = std::chrono::hours(180 * 24);

// Turns ranked items back into row documents, keeping the ranker's order. The documents carry the
// ranking results with them, which is where leadingTitleScore later finds each title's score.
std::vector<RawJSON> enriched(const std::vector<recommend::RankedItem>& ranked) {
  std::vector<RawJSON> out;
  out.reserve(ranked.size());
  for (const recommend::RankedItem& r : ranked) out.push_back(recommend::EnrichRankedItem(r));
  return out;
}

// The television-compatibility prior of a row's items: +1 for a label saying it plays
// directly, -1 for one saying it needs transcoding.
recommend::ScoreMap compatibilityOf(const Row& row) {
  recommend::ScoreMap out;
  for (const RawJSON& raw : row.Items) {
    // Only For You items carry a label; the others need no parse.
    if (raw.bytes().find("HalvoCompatibility") == std::string_view::npos) continue;
    // Finding the text does not prove that the document is usable: it may fail to decode or not be
    // an object, and then it simply gets no prior.
    const json::Value* doc = raw.value();
    if (doc == nullptr || !doc->isObject()) continue;
    auto id = doc->find("Id");
    auto label = doc->find("HalvoCompatibility");
    if (!id || !label) continue;
    auto idText = id->asString();
    auto labelText = label->asString();
    if (!idText || !labelText || idText->empty()) continue;
    const std::string lower = platform::toLower(*labelText);
    // Direct is looked for first, so a label containing both words counts as direct play. A label
    // with neither gives no entry, which leaves the title neutral.
    if (lower.find("direct") != std::string::npos) {
      out[std::string(*idText)] = 1;
    } else if (lower.find("transcod") != std::string::npos) {
      out[std::string(*idText)] = -1;
    }
  }
  return out;
}

// The row intent named by a row id; the first match wins.
void intentForRow(std::string_view id, recommend::RankIntent& intent) {
  // The latest films are recognised by the whole id, the other intents by a part of it, so
  // curated:hidden-gems and for-you:one-episode-before-bed both match. An id matching nothing
  // leaves the intent as it was.
  if (id == "latest-movies") {
    intent.NewReleasesOnly = true;
  } else if (id.find("one-episode") != std::string_view::npos ||
             id.find("late-night") != std::string_view::npos) {
    intent.PreferShort = true;
    intent.MaxRuntimeMins = 60;
  } else if (id.find("hidden") != std::string_view::npos) {
    // Hidden titles are also limited to unseen ones, so a film already started leaves the row.
    intent.HiddenLibrary = true;
    intent.UnseenOnly = true;
  }
}

// Items read from the library mirror by id, decoded; empty on any failure.
std::optional<std::vector<Item>> libraryItems(store::Store& store, const Context& ctx,
                                              const std::vector<std::string>& ids) {
  // Without ids there is nothing to read, and the result is an empty list, not a failure.
  if (ids.empty()) return std::vector<Item>{};
  auto docs = store.LibraryItemsByID(ctx, ids);
  // A failed read gives no value at all, so callers skip the step that needed the items and keep
  // what they have gathered so far.
  if (!docs) return std::nullopt;
  return recommend::Decode(std::move(*docs));
}

}  // namespace

// --- permission filter -------------------------------------------------------------------------

Result<std::unordered_set<std::string>> PersonalArea::viewerVisibleTitles(
    const Context& ctx, const store::Session& session, const std::vector<std::string>& ids,
    platform::http::Values query) const {
  // Collects the ids Emby returns for this viewer; an id missing from the set is one the viewer
  // may not see. Being a set, it is indifferent to repeats in the request and to the order of the
  // answers.
  std::unordered_set<std::string> visible;
  // Comes before the check for a client, so asking about nothing succeeds even where Emby is not
  // configured.
  if (ids.empty()) return visible;
  if (emby_ == nullptr) return platform::Fail("emby: not configured");
  const emby::Credentials cred = credentials(session);
  // These are set after the caller's own parameters and replace any of the same name, so a caller
  // can add fields but not widen the kinds of title asked for.
  query.set("Recursive", "true");
  query.set("IncludeItemTypes", "Movie,Series");
  query.set("EnableTotalRecordCount", "false");
  // For 250 ids the ranges are 0 to 100, 100 to 200 and 200 to 250. The same query is reused, with
  // Ids and Limit overwritten on each pass.
  for (std::size_t start = 0; start < ids.size(); start += kPermissionBatch) {
    const std::size_t end = std::min(ids.size(), start + kPermissionBatch);
    std::string joined;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) joined += ',';
      joined += ids[i];
    }
    query.set("Ids", std::move(joined));
    // The limit equals the number of ids sent, so a full answer fits on one page.
    query.set("Limit", std::to_string(end - start));
    // Only the ids are read: from the one parse of the answer.
    auto answer = emby_->ReadItems(ctx, cred, query);
    // One failed batch fails the whole question. Returning the part already known would make
    // unchecked titles look like forbidden ones and hide the error from the caller.
    if (!answer) return platform::Fail(answer.error());
    for (const json::Value& item : answer->Items) {
      auto id = item.isObject() ? item.find("Id") : std::nullopt;
      // An entry without a text id adds nothing, so the title it stood for counts as not visible.
      if (id && id->asString()) visible.emplace(*id->asString());
    }
  }
  return visible;
}

// Asks Emby about the titles of all candidate rows together, then removes from each row what was
// not confirmed. Rows that are not candidates pass through unchanged, and no row is removed, even
// when it ends up empty; selectPersonalizedRows does that later.
std::vector<Row> PersonalArea::filterRecommendationPermissions(const Context& ctx,
                                                               const store::Session& session,
                                                               std::vector<Row> rows) const {
  // Decoded once: the allowed set is applied to these.
  std::vector<std::optional<std::vector<Item>>> decoded(rows.size());
  std::vector<std::string> ids;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Skipped rows keep an empty optional in decoded, which is how the last loop knows to leave
    // them alone.
    if (!personal::isCandidateRow(rows[r].ID)) continue;
    decoded[r] = recommend::DecodeShared(rows[r].Items);
    for (const Item& item : *decoded[r]) ids.push_back(item.ID);
  }
  if (ids.empty()) return rows;

  platform::http::Values query;
  query.set("Fields", std::string(kPermissionFields));
  query.set("ImageTypeLimit", "1");
  query.set("EnableImages", "true");
  query.set("EnableImageTypes", "Backdrop,Primary,Logo");
  query.set("EnableUserData", "true");
  auto allowed = viewerVisibleTitles(ctx, session, ids, std::move(query));
  if (!allowed) {
    // Fail closed: a title the viewer may not see must never be shown unchecked.
    gateway_.loggerFor(ctx).warn("recommendation permission check failed; hiding candidates",
                                 {{"emby_user", session.EmbyUserID}, {"error", allowed.error()}});
    for (Row& row : rows) {
      // Only the unchecked rows are emptied; the viewer still gets the others.
      if (personal::isCandidateRow(row.ID)) row.Items.clear();
    }
    return rows;
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!decoded[r]) continue;
    std::vector<RawJSON> kept;
    for (const Item& item : *decoded[r]) {
      // The original document is kept, not Emby's answer, so order, repeats and earlier additions
      // such as compatibility labels survive the filter.
      if (allowed->contains(item.ID)) kept.push_back(item.Raw);
    }
    rows[r].Items = std::move(kept);
  }
  return rows;
}

// --- ranking context ---------------------------------------------------------------------------

recommend::WeightedConfig PersonalArea::weightedConfig() const {
  // Blank settings mean the defaults. Otherwise the text is read again on each call, so callers
  // that rank several rows fetch the result once.
  if (platform::trimSpace(cfg_.RecommendationWeights).empty()) {
    return recommend::DefaultWeightedConfig();
  }
  return recommend::OverlayWeightedConfig(cfg_.RecommendationWeights);
}

// Gathers what the ranker needs to know about a viewer. The sources are read independently: one
// that fails is left out and the rest still count, so the worst outcome is an empty context and
// never an error.
personal::RankingContext PersonalArea::rankingContext(const Context& ctx,
                                                      std::string_view embyUserID) const {
  personal::RankingContext out;
  if (store_ == nullptr) return out;
  const std::int64_t minimum = weightedConfig().MinimumEvidence;
  recommend::WeightedProfile& profile = out.Profile;

  // 1. The stored profile; a document that does not decode counts for what it holds.
  if (auto doc = store_->WeightedRecommendationProfile(ctx, embyUserID); !doc) {
    gateway_.loggerFor(ctx).warn("weighted profile unavailable",
                                 {{"emby_user", embyUserID}, {"error", doc.error()}});
  } else {
    (void)recommend::DecodeWeightedProfile(*doc, profile);
  }

  // 2. Onboarding answers and their ratings of titles still in the library.
  if (auto doc = store_->RecommendationOnboarding(ctx, embyUserID)) {
    recommend::OnboardingPreferences prefs;
    if (json::unmarshal(*doc, prefs)) {
      profile.ApplyOnboarding(prefs, minimum);
      std::vector<std::string> ids;
      for (const auto& [id, rating] : prefs.Ratings) {
        // The stored ratings are checked again here: a blank id or a rating outside 1 to 5 is
        // ignored and not looked up.
        if (!platform::trimSpace(id).empty() && rating >= 1 && rating <= 5) ids.push_back(id);
      }
      if (auto items = libraryItems(*store_, ctx, ids)) {
        for (const Item& item : *items) {
          auto it = prefs.Ratings.find(item.ID);
          if (it != prefs.Ratings.end()) profile.ApplyOnboardingRating(item, it->second, minimum);
        }
      }
    }
  }

  // 3. Explicit feedback: the exclusion holds even for a title gone from the library.
  if (auto actions = store_->RecommendationActions(ctx, embyUserID)) {
    std::map<std::string, std::string, std::less<>> byItem;
    std::vector<std::string> ids;
    for (const store::RecommendationAction& a : *actions) {
      // Set before the library is consulted, and from the action alone, so a title the library no
      // longer has stays excluded.
      if (a.Action == store::kActionNotForMe) profile.ExplicitNegative[a.ItemID] = true;
      if (a.Action == store::kActionMoreLikeThis) profile.ExplicitPositive[a.ItemID] = true;
      // Only the first action for an item is remembered for the preference step, and its id is
      // asked for once, however many actions there are.
      if (byItem.emplace(a.ItemID, a.Action).second) ids.push_back(a.ItemID);
    }
    if (auto items = libraryItems(*store_, ctx, ids)) {
      for (const Item& item : *items) {
        auto it = byItem.find(item.ID);
        if (it == byItem.end()) continue;
        // The library item supplies the details that one title's feedback is generalised from.
        // True means more of this, false less.
        profile.ApplyExplicitPreference(item, it->second == store::kActionMoreLikeThis);
      }
    }
  }

  // Read once, so both windows below are measured back from the same moment.
  const platform::Time now = gateway_.now();
  // 4. What the viewer was shown lately.
  if (auto exposures = store_->UserItemExposures(ctx, embyUserID, now.add(-kExposureWindow))) {
    for (store::ItemExposureStat& e : *exposures) {
      out.Exposures[e.ItemID] = {e.Impressions, e.Focuses, e.Selects, e.LastShown};
    }
  }
  // 5. What the household finishes.
  if (auto scores = store_->HouseholdCompletionScores(ctx, now.add(-kHouseholdWindow))) {
    for (auto& [key, score] : *scores) out.Household[key] = score;
  }
  return out;
}

// --- re-ranking --------------------------------------------------------------------------------

std::vector<Row> PersonalArea::personalizeTitles(const Context& ctx, const store::Session& session,
                                                 std::vector<Row> rows) const {
  if (rows.empty()) return rows;
  return personalizeTitles(rankingContext(ctx, session.EmbyUserID), std::move(rows));
}

// For callers that already hold a ranking context and can use it for several sets of rows without
// reading the store again.
std::vector<Row> PersonalArea::personalizeTitles(const personal::RankingContext& rc,
                                                 std::vector<Row> rows) const {
  if (rows.empty()) return rows;
  return personalizeTitles(rc, std::move(rows), gateway_.now());
}

// Ranks the titles inside each row without moving the rows. With the context and the time both
// passed in, it reads neither the store nor the clock.
std::vector<Row> PersonalArea::personalizeTitles(const personal::RankingContext& rc,
                                                 std::vector<Row> rows,
                                                 const platform::Time& now) const {
  if (rows.empty()) return rows;
  const recommend::WeightedConfig cfg = weightedConfig();
  for (Row& row : rows) {
    // Continue watching keeps its own order and its documents exactly as they are, including any
    // that do not decode.
    if (row.ID == "continue") continue;
    recommend::RankIntent intent;
    intent.ID = row.ID;
    intent.Now = now;
    intent.Location = cfg_.SonarrLocation;
    intent.HouseholdScores = rc.Household;
    // Taken from the row before its items are replaced below, as the labels are read from the
    // original documents.
    intent.Compatibility = compatibilityOf(row);
    intentForRow(row.ID, intent);
    // The limit is the row's own size, so nothing is cut for length. A row can still shrink
    // through its intent: with a limit of 60 minutes, a film of 61 leaves it.
    const int limit = static_cast<int>(row.Items.size());
    auto ranked = recommend::WeightedRank(rc.Profile, recommend::DecodeShared(row.Items),
                                          &rc.Exposures, intent, cfg, limit);
    row.Items = enriched(ranked);
  }
  return rows;
}

// Ranks search hits by the match with the term together with the viewer's context. Unlike the
// rows, the hits get no permission check here.
std::vector<std::string> PersonalArea::personalizeSearch(const Context& ctx, std::string_view term,
                                                         std::vector<std::string> hits,
                                                         std::int64_t limit,
                                                         const store::Session& session) {
  const personal::RankingContext rc = rankingContext(ctx, session.EmbyUserID);
  std::vector<Item> items = recommend::Decode(std::move(hits));
  const std::string wanted = platform::toLower(platform::trimSpace(term));
  recommend::RankIntent intent;
  intent.ID = "search";
  for (const Item& item : items) {
    const std::string name = platform::toLower(platform::trimSpace(item.Name));
    // Hits that do not have the term in their name still get 4, since the search may have found
    // them by something else. For the term heat, the name heat gets 20, Heatwave 12 and The Heat
    // Wave 8. A blank term is a prefix of every name, so named hits all get 12.
    double relevance = 4;
    if (name == wanted) {
      relevance = 20;
    } else if (name.starts_with(wanted)) {
      relevance = 12;
    } else if (name.find(wanted) != std::string::npos) {
      relevance = 8;
    }
    intent.SearchRelevance[item.ID] = relevance;
  }
  intent.HouseholdScores = rc.Household;
  intent.Now = gateway_.now();
  intent.Location = cfg_.SonarrLocation;
  // The limit is brought into the range of int before the cast: a negative one becomes 0 and a
  // very large one the greatest int, where a plain cast could change its value.
  const int cap = static_cast<int>(std::clamp<std::int64_t>(limit, 0, std::numeric_limits<int>::max()));
  std::vector<std::string> out;
  for (const recommend::RankedItem& r : recommend::WeightedRank(
           rc.Profile, std::move(items), &rc.Exposures, intent, weightedConfig(), cap)) {
    out.emplace_back(recommend::EnrichRankedItem(r).bytes());
  }
  return out;
}

// The order of the steps matters. Hidden titles go first, so they influence no score; ranking then
// writes the title scores that selecting and ordering the rows read. Repeats are removed last,
// when the final row order decides which row keeps a title.
std::vector<Row> PersonalArea::personalizeRows(const Context& ctx, const store::Session& session,
                                               std::vector<Row> rows) const {
  rows = filterRecommendationPermissions(ctx, session, std::move(rows));
  rows = personalizeTitles(ctx, session, std::move(rows));
  rows = personal::selectPersonalizedRows(std::move(rows));
  rows = personal::personalizeRowsByTitleScores(std::move(rows));
  return personal::deduplicateRows(std::move(rows));
}

// --- plain steps -------------------------------------------------------------------------------

namespace personal {

// Names the rows that may hold titles not yet checked for this viewer. A new kind of recommended
// row has to be added here, or its titles are shown without asking Emby.
bool isCandidateRow(std::string_view id) {
  return id == "recommended" || id.starts_with("for-you:") || id.starts_with("curated:") ||
         id.starts_with("similar:");
}

// The mean score of a row's first six readable titles. Scores of 0.6 and 0.3 with an unscored
// title between them give 0.9 / 3 = 0.3. No value means that nothing could be read, which callers
// treat differently from a mean of 0.
std::optional<double> leadingTitleScore(const Row& row) {
  constexpr int kLeading = 6;
  int decoded = 0;
  double sum = 0;
  for (const RawJSON& raw : row.Items) {
    if (decoded == kLeading) break;
    const json::Value* doc = raw.value();
    // An unreadable document is passed over without using up one of the six places.
    if (doc == nullptr || !doc->isObject()) continue;
    double score = 0;
    // A missing or null score counts as 0 and still takes a place, so unscored titles pull the
    // mean towards zero.
    if (auto member = doc->find("HalvoRecommendationScore"); member && !member->isNull()) {
      // A member that is no number makes the document undecodable, as it would be for the
      // ranker's own reader.
      auto value = member->isNumber() ? member->asDouble() : std::nullopt;
      if (!value) continue;
      score = *value;
    }
    ++decoded;
    sum += score;
  }
  if (decoded == 0) return std::nullopt;
  return sum / decoded;
}

// Drops the rows not worth showing: those that are empty, and those whose leading titles score
// badly for this viewer.
std::vector<Row> selectPersonalizedRows(std::vector<Row> rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    // These three rows are kept whatever they hold, even when empty.
    if (row.ID == "continue" || row.ID == "favorites" || row.ID == "latest-movies") {
      out.push_back(std::move(row));
      continue;
    }
    if (row.Items.empty()) continue;
    // A mean of exactly -0.25 still stays, while -0.3 goes. A row whose titles cannot be read has
    // no mean and is kept.
    if (auto mean = leadingTitleScore(row); mean && *mean < -0.25) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// Orders whole rows by how well their leading titles suit the viewer, with two rows placed by
// fixed scores: continue at 1000 and the latest films at 90.
std::vector<Row> personalizeRowsByTitleScores(std::vector<Row> rows) {
  struct Scored {
    Row row;
    double score;
    std::size_t position;
  };
  std::vector<Scored> scored;
  scored.reserve(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    double score = 0;
    if (rows[p].ID == "continue") {
      score = 1000;
    } else if (rows[p].ID == "latest-movies") {
      score = 90;
    } else {
      // The earlier place gives a small bonus, 0.05 for the first row, 0.025 for the second and
      // 0.01 for the fifth. A mean of 0.29 in first place becomes 0.34 and stays ahead of 0.30 in
      // fifth, which becomes 0.31.
      score = leadingTitleScore(rows[p]).value_or(0) + 0.05 / static_cast<double>(p + 1);
    }
    // A score that is not a number would break the order; it sorts as the lowest.
    if (std::isnan(score)) score = -std::numeric_limits<double>::infinity();
    // The row is moved out only after its score has been read; from here on rows[p] is empty.
    scored.push_back({std::move(rows[p]), score, p});
  }
  // Highest first. The sort is stable, so rows with equal scores keep the order they came in.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<Row> out;
  out.reserve(scored.size());
  for (Scored& s : scored) out.push_back(std::move(s.row));
  return out;
}

// Keeps the first appearance of each title across all rows and drops later ones, so the caller
// must already have put the rows in their final order. A row that loses everything stays in the
// list, empty.
std::vector<Row> deduplicateRows(std::vector<Row> rows) {
  std::unordered_set<std::string> seen;
  for (Row& row : rows) {
    std::vector<RawJSON> kept;
    for (Item& item : recommend::DecodeShared(row.Items)) {
      // An episode is known by its series, so a series and its episodes count as one title: after
      // an episode of s1 in the first row, both s1 itself and its other episodes are dropped
      // further on, even within the same row.
      const std::string& key = item.SeriesID.empty() ? item.ID : item.SeriesID;
      if (!seen.insert(key).second) continue;
      kept.push_back(std::move(item.Raw));
    }
    row.Items = std::move(kept);
  }
  return rows;
}

}  // namespace personal

}  // namespace halvo::api
