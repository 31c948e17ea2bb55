/*
 * Scores candidate titles against a viewer's weighted profile and turns them into an ordered,
 * explained list. WeightedRank drives the work: it settles the configuration and the time, filters
 * each candidate with eligibleForIntent, scores it with scoreWeightedItem, sorts, applies the
 * genre and lead caps, and hands the finished list to applyExploration. The explanation built
 * while scoring travels with the title, so the JSON functions at the end only write out what was
 * already computed. Nothing is kept between calls apart from the constant JSON binding. The steps
 * depend on their order: non-finite totals must be gone before the sort, and the caps need the
 * sorted list.
 */
#include "recommend/ranker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "recommend/context_affinity.h"
#include "recommend/members.h"

namespace halvo::recommend {

namespace json = platform::json;
using platform::Time;

namespace {

// Reasons holds string views, so every code pushed there must outlive the explanation. These
// constants and the affinity literals in scoreWeightedItem have static storage; a view of a local
// string would dangle.
constexpr std::string_view kReasonExplicit = "explicit_more_like_this";
constexpr std::string_view kReasonFatigue = "impression_fatigue";
constexpr std::string_view kReasonSessionFit = "fits_session_length";
constexpr std::string_view kReasonUnseen = "relevant_unseen";
constexpr std::string_view kReasonColdStart = "cold_start_priors";
constexpr std::string_view kReasonExploration = "adjacent_exploration";

// An id stored with the value false counts as unmarked, the same as an id that is absent.
bool marked(const IDFlags& flags, std::string_view id) {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

// A missing id gives 0, so its component is still added to the explanation but does not move the
// total.
double scoreOf(const ScoreMap& map, std::string_view id) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

// Whole numbers that may come from outside are combined without wrapping.
using Wide = __int128;

// The names of the item's studios, in order.
std::vector<std::string_view> studioNameViews(const Item& item) {
  // The views point into the item's own studio names, so the result must not be used after the
  // item is moved or destroyed.
  std::vector<std::string_view> out;
  out.reserve(item.Studios.size());
  for (const Studio& s : item.Studios) out.push_back(s.Name);
  return out;
}

}  // namespace

// A component that was computed as 0 returns 0, which callers can tell apart from one that did not
// apply.
std::optional<double> ScoreExplanation::component(std::string_view name) const {
  for (const ScoreComponent& c : Components) {
    if (c.Name == name) return c.Value;
  }
  return std::nullopt;
}

// --- Small pieces -----------------------------------------------------------------------------

std::string primaryGenre(const Item& item) {
  // The empty result matters to WeightedRank, which exempts a title with an empty genre key from
  // the genre cap.
  if (item.Genres.empty()) return "";
  return normalizeDimension(item.Genres.front());
}

bool containsFold(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return platform::equalFold(s, text); });
}

// Each string is searched for in the output so far, which is quadratic but keeps first occurrences
// in order. The returned views share the storage of the input views.
std::vector<std::string_view> uniqueStrings(const std::vector<std::string_view>& list) {
  std::vector<std::string_view> out;
  out.reserve(list.size());
  for (std::string_view s : list) {
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

// --- Eligibility and score --------------------------------------------------------------------

bool eligibleForIntent(const WeightedProfile& profile, const Item& item, const RankIntent& intent,
                       const WeightedConfig& cfg, const Time& now) {
  // A dislike is tested first and overrides everything else, including an ExplicitPositive mark on
  // the same id.
  if (marked(profile.ExplicitNegative, item.ID)) return false;
  // The profile and the item's own user data are separate sources, and a sign of viewing in either
  // one is enough to reject the title.
  if (intent.UnseenOnly && (marked(profile.Seen, item.ID) || item.UserData.Played ||
                            item.UserData.PlaybackPositionTicks > 0)) {
    return false;
  }
  if (!intent.ItemTypes.empty() && !containsFold(intent.ItemTypes, item.Type)) return false;
  if (intent.MaxRuntimeMins > 0 && item.RuntimeMinutes() > intent.MaxRuntimeMins) return false;
  if (intent.NewReleasesOnly) {
    const std::optional<Time> released = ReleaseDate(item);
    if (!released || *released > now) return false;
    // Calendar days in now's own zone; a window beyond any calendar keeps every dated title.
    constexpr std::int64_t kMaxDays = 100'000'000;
    // The clamp comes before the cast and the negation, so neither can overflow an int.
    const auto days = static_cast<int>(std::clamp(cfg.NewReleaseDays, -kMaxDays, kMaxDays));
    // The bound is inclusive: with a window of 180 days, a title released exactly 180 days before
    // now still passes and one released a second earlier does not.
    if (*released < now.addDate(0, 0, -days)) return false;
  }
  return true;
}

ScoreExplanation scoreWeightedItem(const WeightedProfile& profile, const Item& item,
                                   const ItemExposure& exposure, const RankIntent& intent,
                                   const WeightedConfig& cfg, const Time& now) {
  // Fills the components step by step and leaves the total to the end, so any new component must
  // be added before step 9. The caller must pass a real time and a configuration with sensible
  // values, because the fallbacks for both are in WeightedRank.
  ScoreExplanation e;
  // Room for the largest case: ten affinities, four priors and the four components that apply only
  // sometimes.
  e.Components.reserve(18);
  const std::int64_t minimum = cfg.MinimumEvidence;
  const std::int64_t minutes = item.RuntimeMinutes();
  auto add = [&](std::string_view name, double value) { e.Components.push_back({name, value}); };
  // Wraps a single key as a list for affinitySum. The array holds a view, so the key must live
  // until that call ends; a temporary argument does, because it lasts for the whole statement.
  auto one = [](std::string_view key) { return std::array<std::string_view, 1>{key}; };

  // 1. The ten affinities.
  const double genre = affinitySum(profile.Genres, item.Genres, minimum);
  const double studio = affinitySum(profile.Studios, studioNameViews(item), minimum);
  const double actor = affinitySum(profile.Actors, peopleNames(item, "actor"), minimum);
  const double director = affinitySum(profile.Directors, peopleNames(item, "director"), minimum);
  const std::string franchiseKey = Franchise(item);
  const double franchise = affinitySum(profile.Franchises, one(franchiseKey), minimum);
  add("genre", genre);
  add("studio", studio);
  add("actor", actor);
  add("director", director);
  add("franchise", franchise);
  // The single-key affinities go through the same evidence check as the lists but are not divided,
  // since that starts at two keys. A key that normalizes to nothing adds 0.
  add("runtime", affinitySum(profile.RuntimeRanges, one(runtimeRange(minutes)), minimum));
  add("ageRating", affinitySum(profile.AgeRatings, one(item.OfficialRating), minimum));
  add("communityRatingAffinity",
      affinitySum(profile.CommunityRatings, one(communityRatingRange(item.CommunityRating)),
                  minimum));
  add("releasePeriod",
      affinitySum(profile.ReleasePeriods, one(releasePeriod(item.ProductionYear)), minimum));
  add("contentType", affinitySum(profile.ContentTypes, one(item.Type), minimum));

  // 2. Priors.
  add("communityRating", item.CommunityRating / 10 * cfg.CommunityPriorWeight);
  // The household and compatibility scores are weighted here, while search relevance below enters
  // at full size and can outweigh everything else when the caller passes large values.
  add("household", cfg.HouseholdPriorWeight * scoreOf(intent.HouseholdScores, item.ID));
  add("compatibility", cfg.CompatibilityWeight * scoreOf(intent.Compatibility, item.ID));
  add("searchRelevance", scoreOf(intent.SearchRelevance, item.ID));

  // 3. Explicit liking.
  if (marked(profile.ExplicitPositive, item.ID)) {
    add("explicit", cfg.ExplicitPositiveBoost);
    e.Reasons.push_back(kReasonExplicit);
  }

  // 4. Impression fatigue.
  if (exposure.Impressions >= cfg.ImpressionFloor) {
    // Reaching the floor already counts as one: with a floor of 3, 3 impressions count 1 and 5
    // count 3. The wide type keeps the subtraction and the + 1 from overflowing.
    const auto counted = static_cast<double>(Wide(exposure.Impressions) - cfg.ImpressionFloor + 1);
    // Impressions followed by neither a focus nor a select. A title can have more focuses and
    // selects than impressions, and the maximum with 0 keeps that from turning the penalty into a
    // bonus.
    const auto ignored = static_cast<double>(
        std::max<Wide>(0, Wide(exposure.Impressions) - exposure.Focuses - exposure.Selects));
    add("impressionFatigue", -counted * cfg.ImpressionPenalty - ignored * cfg.IgnoredPenalty);
    e.Reasons.push_back(kReasonFatigue);
  }

  // 5. Session fit in the current time slot.
  const std::string slot = currentContextSlot(now, intent.Location);
  // Three things are needed for a fit: a slot known to the profile, enough evidence for it, and a
  // title with a runtime. Otherwise the component is left out rather than set to 0.
  if (auto ev = profile.SessionEvidence.find(slot);
      ev != profile.SessionEvidence.end() && ev->second >= minimum && minutes > 0) {
    auto typicalIt = profile.TypicalSessionMins.find(slot);
    const double typical = typicalIt == profile.TypicalSessionMins.end() ? 0 : typicalIt->second;
    // The fit is 1 at the typical length and falls linearly with the distance, down to -1. With a
    // typical 45 minutes, a 50-minute title gets 1 - 5/45, about 0.89, and a 90-minute one gets 0.
    // The divisor is at least 20, which avoids dividing by zero and softens the fall for very
    // short sessions.
    const double fit = std::max(
        -1.0, 1 - std::fabs(static_cast<double>(minutes) - typical) / std::max(20.0, typical));
    const double component = fit * cfg.RuntimeContextWeight;
    add("sessionFit", component);
    // The threshold is on the weighted component, not on the fit. At a weight of 0.65 the fit has
    // to exceed about 0.38 for the reason to appear.
    if (component > 0.25) e.Reasons.push_back(kReasonSessionFit);
  }

  // 6. Row intent.
  std::optional<double> rowIntent;
  // Up to 30 minutes gives the full 1, then the value falls with length: 60 minutes gives 0.5 and
  // 120 gives 0.25. Titles without a runtime get nothing.
  if (intent.PreferShort && minutes > 0) {
    rowIntent = 1 / std::max(1.0, static_cast<double>(minutes) / 30);
  }
  // Adds to the short-title value if there is one, so both intents share one component: an unseen
  // 60-minute title gets 0.5 + 0.7. Unlike UnseenOnly, this looks at the profile's Seen marks
  // alone.
  if (intent.HiddenLibrary && !marked(profile.Seen, item.ID)) {
    rowIntent = rowIntent.value_or(0) + 0.7;
    e.Reasons.push_back(kReasonUnseen);
  }
  if (rowIntent) add("rowIntent", *rowIntent);

  // 7. Affinity reasons.
  const std::pair<std::string_view, double> affinities[] = {
      {"affinity_genre", genre},       {"affinity_studio", studio},       {"affinity_actor", actor},
      {"affinity_director", director}, {"affinity_franchise", franchise},
  };
  // Only these five affinities can give a reason; the other five affect the total silently.
  for (const auto& [reason, value] : affinities) {
    if (value > 0.1) e.Reasons.push_back(reason);
  }

  // 8. Too little evidence behind the whole profile.
  if (profile.SourceEvents < minimum) e.Reasons.push_back(kReasonColdStart);

  // 9. The total, summed in the order computed.
  for (const ScoreComponent& c : e.Components) e.Total += c.Value;
  e.Reasons = uniqueStrings(e.Reasons);
  return e;
}

// --- Ranking ----------------------------------------------------------------------------------

void applyExploration(std::vector<RankedItem>& ranked, double rate) {
  const std::size_t n = ranked.size();
  // Written as a negated comparison so that a rate that is not a number also leaves the list
  // alone.
  if (n < 4 || !(rate > 0)) return;
  // The count is rounded, so a short list may get no slot: 6 titles at 0.08 give 0.48 and thus 0,
  // while 7 give 0.56 and thus 1.
  const auto k = static_cast<std::size_t>(std::round(static_cast<double>(n) * std::min(0.2, rate)));
  for (std::size_t i = 0; i < k; ++i) {
    // Both positions refer to the list as the earlier moves left it. With 20 titles and two moves,
    // title 19 goes to 3, which shifts title 17 to position 18, and the second move takes it to 8.
    const std::size_t from = n - 1 - i, to = 5 * i + 3;
    if (to >= from) continue;
    // Rotating by one lifts the title into its slot and shifts those between down one place,
    // keeping their order. Earlier slots lie before this range and are not disturbed.
    std::rotate(ranked.begin() + static_cast<std::ptrdiff_t>(to),
                ranked.begin() + static_cast<std::ptrdiff_t>(from),
                ranked.begin() + static_cast<std::ptrdiff_t>(from + 1));
    ScoreExplanation& e = ranked[to].Explanation;
    e.Exploration = true;
    e.Reasons.push_back(kReasonExploration);
  }
}

std::vector<RankedItem> WeightedRank(const WeightedProfile& profile, std::vector<Item> candidates,
                                     const ExposureMap* exposures, const RankIntent& intent,
                                     const WeightedConfig& given, int limit) {
  // The whole configuration is replaced, not just the minimum, so the caller's other settings are
  // dropped too. Every later step must use cfg, not given.
  const WeightedConfig cfg = given.MinimumEvidence < 1 ? DefaultWeightedConfig() : given;
  const Time now = intent.Now.isZero() ? Time::now() : intent.Now;
  const ItemExposure none;

  std::vector<RankedItem> kept;
  kept.reserve(candidates.size());
  KeySet accepted;
  accepted.reserve(candidates.size());
  for (Item& item : candidates) {
    // Ids are recorded only after the eligibility check, so an ineligible title does not block a
    // later eligible copy with the same id.
    if (item.ID.empty() || accepted.contains(item.ID)) continue;
    if (!eligibleForIntent(profile, item, intent, cfg, now)) continue;
    accepted.insert(item.ID);
    const ItemExposure* exposure = &none;
    if (exposures != nullptr) {
      if (auto it = exposures->find(item.ID); it != exposures->end()) exposure = &it->second;
    }
    ScoreExplanation e = scoreWeightedItem(profile, item, *exposure, intent, cfg, now);
    // A total that is not a number could not be ordered or written.
    if (!std::isfinite(e.Total) || e.Total <= 0.5 * cfg.ExplicitNegativeScore) continue;
    kept.push_back({std::move(item), std::move(e)});
  }

  std::stable_sort(kept.begin(), kept.end(), [](const RankedItem& a, const RankedItem& b) {
    if (a.Explanation.Total != b.Explanation.Total)
      return a.Explanation.Total > b.Explanation.Total;
    return std::string_view(a.Item.Name) < std::string_view(b.Item.Name);
  });

  const bool limited = limit >= 1;
  const auto cap = static_cast<std::size_t>(limited ? limit : 0);
  std::vector<RankedItem> result;
  result.reserve(limited ? std::min(cap, kept.size()) : kept.size());
  // Indexes into kept, which does not change size any more. They are collected in ascending order,
  // so the second pass follows the sorted order.
  std::vector<std::size_t> deferred;
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> perGenre, perLead;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (limited && result.size() >= cap) break;
    const Item& item = kept[i].Item;
    const std::string genre = primaryGenre(item);
    const std::string lead = leadPerson(item);
    // An empty genre is counted further down but never checked, so titles without a genre, and
    // likewise without a lead, are not capped.
    const bool overGenre =
        cfg.MaxPrimaryGenre > 0 && !genre.empty() && perGenre[genre] >= cfg.MaxPrimaryGenre;
    const bool overLead =
        cfg.MaxLeadPerson > 0 && !lead.empty() && perLead[lead] >= cfg.MaxLeadPerson;
    // A deferred title is not counted, so one held back for its genre does not use up a place of
    // its lead.
    if (overGenre || overLead) {
      deferred.push_back(i);
      continue;
    }
    perGenre[genre]++;
    perLead[lead]++;
    // The title leaves kept here, which is why the genre and lead keys are strings of their own
    // and the counts come first.
    result.push_back(std::move(kept[i]));
  }
  // The caps are not checked again: they delay titles but do not remove them while there is room.
  for (std::size_t i : deferred) {
    if (limited && result.size() >= cap) break;
    result.push_back(std::move(kept[i]));
  }

  // Runs on the list already cut to the limit, so it reorders the titles chosen and brings in no
  // others.
  applyExploration(result, cfg.ExplorationRate);
  return result;
}

// --- JSON -------------------------------------------------------------------------------------

namespace {

void writeComponents(json::Writer& w, const std::vector<ScoreComponent>& components) {
  // Sorts pointers so that the explanation keeps its components in the order computed.
  std::vector<const ScoreComponent*> sorted;
  sorted.reserve(components.size());
  for (const ScoreComponent& c : components) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->Name < b->Name; });
  w.beginObject();
  for (const ScoreComponent* c : sorted) w.key(c->Name).float64(c->Value);
  w.endObject();
}

void writeReasons(json::Writer& w, const std::vector<std::string_view>& reasons) {
  w.beginArray();
  for (std::string_view r : reasons) w.string(r);
  w.endArray();
}

}  // namespace

RawJSON EnrichRankedItem(const RankedItem& ranked) {
  const ScoreExplanation& e = ranked.Explanation;
  auto writeAdded = [&](json::Writer& w) {
    w.key("HalvoRecommendationScore").float64(e.Total);
    w.key("HalvoRecommendationComponents");
    writeComponents(w, e.Components);
    w.key("HalvoRecommendationReasonCodes");
    writeReasons(w, e.Reasons);
    w.key("HalvoExploration").boolean(e.Exploration);
  };
  // The names listed must be the keys writeAdded writes: a member already in the document under
  // one of them is dropped and the new ones go at the end.
  detail::WithMembers enriched =
      detail::withMembers(ranked.Item.Raw.value(),
                          {"HalvoRecommendationScore", "HalvoRecommendationComponents",
                           "HalvoRecommendationReasonCodes", "HalvoExploration"},
                          writeAdded);
  using Outcome = detail::WithMembers::Outcome;
  if (enriched.outcome == Outcome::kWritten) return RawJSON(std::move(enriched.document));
  if (enriched.outcome == Outcome::kWriteFailed) return ranked.Item.Raw;
  // Reached when the document is not an object. The same writeAdded is used, so both forms carry
  // identical score members.
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("Id").string(ranked.Item.ID);
  w.key("Name").string(ranked.Item.Name);
  w.key("Type").string(ranked.Item.Type);
  writeAdded(w);
  w.endObject();
  // Covers a total or component the writer refuses; the partly built text is then discarded.
  if (!w.ok()) return ranked.Item.Raw;
  return RawJSON(std::move(out));
}

platform::Status writeJSON(json::Writer& w, const ScoreExplanation& e) {
  w.beginObject().key("total").float64(e.Total).key("components");
  writeComponents(w, e.Components);
  w.key("reasonCodes");
  writeReasons(w, e.Reasons);
  // Left out when false, whereas EnrichRankedItem writes its exploration member in either case.
  if (e.Exploration) w.key("exploration").boolean(true);
  w.endObject();
  return w.status();
}

platform::Status writeJSON(json::Writer& w, const ItemExposure& e) {
  w.beginObject()
      .key("impressions")
      .int64(e.Impressions)
      .key("focuses")
      .int64(e.Focuses)
      .key("selects")
      .int64(e.Selects)
      .key("lastShown");
  // The key is already written and waits for its value, so a failure here returns at once and
  // leaves the object open.
  if (auto st = platform::writeTime(w, e.LastShown); !st) return st;
  w.endObject();
  return w.status();
}

// The pointer parameter has no name and is not read; its type alone selects the overload. The
// binding is built on the first call and shared afterwards, and its names match those writeJSON
// writes, so an exposure can be read back.
const json::Binding<ItemExposure>& jsonBinding(const ItemExposure*) {
  static const auto binding = json::Binding<ItemExposure>("recommend.ItemExposure")
                                  .field("impressions", &ItemExposure::Impressions, "int")
                                  .field("focuses", &ItemExposure::Focuses, "int")
                                  .field("selects", &ItemExposure::Selects, "int")
                                  .field("lastShown", &ItemExposure::LastShown);
  return binding;
}

}  // namespace halvo::recommend
