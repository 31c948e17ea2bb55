// The weighted ranker: orders candidate titles for one purpose (a home row, a search, an admin
// preview) and explains every position. A title's score is the sum of named components, each
// an affinity of the viewer's weighted profile (weighted_profile.h) or a prior or penalty of
// the request, carried with the title together with reason codes. The ranker also leaves out
// titles that do not suit the purpose, drops titles with a hugely negative score, spreads
// primary genres and lead actors, and moves a few low-ranked titles up into fixed exploration
// slots. EnrichRankedItem turns a ranked title back into the Emby document the television
// receives, with four added members carrying the score and its explanation.
//
// Pure computation on the caller's values: no outside calls, no locks, no shared state.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "recommend/weighted_config.h"
#include "recommend/weighted_profile.h"

namespace halvo::platform::json {
class Writer;
template <class T>
class Binding;
}  // namespace halvo::platform::json

namespace halvo::recommend {

// Item id to a value; an absent map or id reads as 0.
using ScoreMap = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// What a ranking is for. Built by the caller for one call.
struct RankIntent {
  std::string ID;                      // row id, "search" or "admin:<context>"; not read here
  std::vector<std::string> ItemTypes;  // when not empty, only these types (any case)
  bool UnseenOnly = false;             // only titles the viewer has not started
  bool NewReleasesOnly = false;        // only titles released within NewReleaseDays
  std::int64_t MaxRuntimeMins = 0;     // above 0: longer titles are not eligible
  bool PreferShort = false;            // shorter titles get the row-intent component
  bool HiddenLibrary = false;          // unseen titles get the row-intent bonus
  ScoreMap SearchRelevance;            // used unweighted
  ScoreMap HouseholdScores;            // x HouseholdPriorWeight
  ScoreMap Compatibility;              // x CompatibilityWeight
  platform::Time Now;                  // the zero time: the current time
  std::optional<platform::Location> Location;  // zone of the time slot of Now
};

// How often a title was shown to the viewer. JSON: "impressions", "focuses", "selects",
// "lastShown" (always written; the zero time when unset). LastShown is not read here.
struct ItemExposure {
  std::int64_t Impressions = 0;
  std::int64_t Focuses = 0;
  std::int64_t Selects = 0;
  platform::Time LastShown;
};
using ExposureMap = std::unordered_map<std::string, ItemExposure, TextHash, std::equal_to<>>;

// One named part of a title's score. Names are the fixed component names of this file.
struct ScoreComponent {
  std::string_view Name;
  double Value = 0;
  friend bool operator==(const ScoreComponent&, const ScoreComponent&) = default;
};

// The verdict on one title. JSON: "total", "components" (name to value, names sorted),
// "reasonCodes" (never null), "exploration" (left out when false).
struct ScoreExplanation {
  double Total = 0;
  // Every component computed for the title, in the order computed (always the ten affinities,
  // "communityRating", "household", "compatibility" and "searchRelevance"; then "explicit",
  // "impressionFatigue", "sessionFit" and "rowIntent" when they apply).
  std::vector<ScoreComponent> Components;
  // Reason codes, each once, in the order added; fixed texts of this file.
  std::vector<std::string_view> Reasons;
  bool Exploration = false;

  // The component's value; nullopt when it was not computed.
  std::optional<double> component(std::string_view name) const;
};

// A candidate with its verdict: the element of WeightedRank's result.
struct RankedItem {
  recommend::Item Item;
  ScoreExplanation Explanation;
};

// Ranks `candidates` (taken by value: pass a copy to keep them) for `intent`:
//   1. cfg is replaced by the defaults when its MinimumEvidence is below 1;
//   2. each candidate in order: skipped without an id or when an earlier candidate with the
//      same id was accepted; skipped when not eligible for the intent; otherwise accepted
//      (later ones with its id are skipped even if this one is dropped next), scored, and
//      dropped when its total is at or below half of ExplicitNegativeScore, or not finite;
//   3. sorted stably by total descending, equal totals by Name in byte order;
//   4. spread: a title whose primary genre already placed MaxPrimaryGenre titles, or whose lead
//      actor already placed MaxLeadPerson (caps of 0 or less are off), is deferred; the pass
//      stops once `limit` titles are placed; deferred titles then fill up to `limit` (all of
//      them when limit < 1) in their sorted order;
//   5. exploration slots (applyExploration with ExplorationRate).
// `exposures` may be null. Never fails.
std::vector<RankedItem> WeightedRank(const WeightedProfile& profile, std::vector<Item> candidates,
                                     const ExposureMap* exposures, const RankIntent& intent,
                                     const WeightedConfig& cfg, int limit);

// The item's JSON document with "HalvoRecommendationScore" (the total), and
// "HalvoRecommendationComponents", "HalvoRecommendationReasonCodes" and "HalvoExploration"
// (always written) set; every other member of the document is kept byte for byte. A document
// that is not a JSON object (null included) is replaced by {"Id", "Name", "Type"} of the item
// with the four members. A score that cannot be written (not finite) leaves the document as
// it was.
RawJSON EnrichRankedItem(const RankedItem& ranked);

// --- Steps, exposed for tests and the engine's other parts -------------------------------------

// Whether the title suits the intent, tested in this order: disliked (ExplicitNegative: never
// eligible); UnseenOnly and seen in the profile, played, or started; ItemTypes; MaxRuntimeMins
// (a title without runtime passes); NewReleasesOnly and no release date, one after now, or
// one before now moved back NewReleaseDays calendar days.
bool eligibleForIntent(const WeightedProfile& profile, const Item& item, const RankIntent& intent,
                       const WeightedConfig& cfg, const platform::Time& now);
// The score of one title: its components, total (their sum in order), reasons.
ScoreExplanation scoreWeightedItem(const WeightedProfile& profile, const Item& item,
                                   const ItemExposure& exposure, const RankIntent& intent,
                                   const WeightedConfig& cfg, const platform::Time& now);
// Over the keys' dimension keys: weight / sqrt(evidence) of each entry with at least `minimum`
// evidence, summed; divided by sqrt(number of keys) when there are two or more.
template <class Keys>
double affinitySum(const AffinityMap& map, const Keys& keys, std::int64_t minimum) {
  double sum = 0;
  std::string buffer;
  for (const auto& key : keys) {
    const std::string_view k = normalizeDimension(key, buffer);
    if (k.empty()) continue;
    auto it = map.find(k);
    // Evidence below 1 cannot be the root of a weight, whatever minimum a caller passes.
    if (it == map.end() || it->second.Evidence < minimum || it->second.Evidence < 1) continue;
    sum += it->second.Weight / std::sqrt(static_cast<double>(it->second.Evidence));
  }
  if (std::size(keys) >= 2) sum /= std::sqrt(static_cast<double>(std::size(keys)));
  return sum;
}
// The dimension key of the item's first genre; "" without genres.
std::string primaryGenre(const Item& item);
// Whether an entry of `list` equals `text` ignoring case.
bool containsFold(const std::vector<std::string>& list, std::string_view text);
// `list` without empty and repeated entries, first occurrences kept.
std::vector<std::string_view> uniqueStrings(const std::vector<std::string_view>& list);
// Moves round(n x min(0.2, rate)) low-ranked titles of a list of n >= 4 up: the i-th from
// position n-1-i to 5i+3 when that is earlier, marking it explored with the reason
// "adjacent_exploration". Nothing when n < 4 or rate <= 0.
void applyExploration(std::vector<RankedItem>& ranked, double rate);

// --- JSON -------------------------------------------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const ScoreExplanation& e);
platform::Status writeJSON(platform::json::Writer& w, const ItemExposure& e);
const platform::json::Binding<ItemExposure>& jsonBinding(const ItemExposure*);

}  // namespace halvo::recommend
