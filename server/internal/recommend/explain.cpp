// A title's reasons and related titles.
#include "recommend/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "recommend/engine.h"
#include "recommend/shelves.h"

namespace halvo::recommend {

using platform::trimSpace;

namespace {

// An affinity weak enough to be coincidence does not make a sentence.
constexpr double kReasonWeight = 0.35;

// "Well rated (8.3)": the rating rounded half up to one decimal, written with exactly one.
std::string ratingSentence(double rating) {
  // Adding 0.5 before the floor settles ties here and leaves none to fmt: 8.25 becomes 82.5, then
  // 83, and prints as 8.3.
  const double rounded = std::floor(rating * 10 + 0.5) / 10;
  // fmt would write infinity as "inf". WhyInYear lets no rating below 7.5 through, so the sign is
  // positive whenever this branch is taken from there.
  if (std::isinf(rounded)) return "Well rated (+Inf)";
  return fmt::format("Well rated ({:.1f})", rounded);
}

// Drops every entry with this id, duplicates included, and keeps the order of the rest.
std::vector<Item> excludeItem(std::vector<Item> items, std::string_view id) {
  std::erase_if(items, [&](const Item& it) { return it.ID == id; });
  return items;
}

std::vector<Item> trim(std::vector<Item> items, int limit) {
  // A limit of 0 or less leaves the list whole. The sign is tested before the cast because a
  // negative int would turn into a huge size.
  if (limit > 0 && static_cast<std::size_t>(limit) < items.size()) {
    items.resize(static_cast<std::size_t>(limit));
  }
  return items;
}

}  // namespace

// --- Reasons ---------------------------------------------------------------------------------

std::pair<std::string, double> heaviest(const WeightMap& weights,
                                        const std::vector<std::string>& names) {
  // Views the caller's strings, so the winner is copied into an owning string on return;
  // heaviestPerson passes a local vector that is gone by then.
  std::string_view best;
  double bestWeight = 0;
  for (const std::string& raw : names) {
    const std::string_view name = trimSpace(raw);
    if (name.empty()) continue;
    const double w = weightFold(weights, name);
    // Written as a negation so that a NaN weight is skipped too.
    if (!(w > 0)) continue;
    if (w > bestWeight || (w == bestWeight && name < best)) {
      best = name;
      bestWeight = w;
    }
  }
  return {std::string(best), bestWeight};
}

// The type filter comes before the weighing, so a heavily weighted producer cannot hide a lighter
// director.
std::pair<std::string, double> heaviestPerson(const Profile& profile, const Item& item) {
  std::vector<std::string> names;
  for (const Person& p : item.People) {
    if (isExplainablePerson(p.Type)) names.push_back(p.Name);
  }
  return heaviest(profile.PersonWeights, names);
}

std::vector<std::string> studioNames(const Item& item) {
  std::vector<std::string> names;
  names.reserve(item.Studios.size());
  for (const Studio& s : item.Studios) names.push_back(s.Name);
  return names;
}

std::vector<std::string> Why(const Profile& profile, const Item& item, int limit) {
  return WhyInYear(profile, item, limit, platform::Time::now().year());
}

std::vector<std::string> WhyInYear(const Profile& profile, const Item& item, int limit,
                                   std::int64_t currentYear) {
  if (limit <= 0) limit = 3;
  std::vector<std::string> reasons;
  // Callers offer sentences in order of priority; once the list is full, later ones are dropped
  // silently.
  const auto add = [&](std::string sentence) {
    if (!sentence.empty() && reasons.size() < static_cast<std::size_t>(limit)) {
      reasons.push_back(std::move(sentence));
    }
  };
  // The threshold also rejects the ("", 0) answer of heaviest, so no sentence ends in an empty
  // name.
  if (auto [genre, w] = heaviest(profile.GenreWeights, item.Genres); w >= kReasonWeight) {
    add("Because you watch " + genre);
  }
  if (auto [person, w] = heaviestPerson(profile, item); w >= kReasonWeight) {
    add("You've watched " + person + " before");
  }
  if (auto [studio, w] = heaviest(profile.StudioWeights, studioNames(item)); w >= kReasonWeight) {
    add("More from " + studio);
  }
  // The unrounded rating is compared: 7.46 would print as 7.5 but does not qualify.
  if (item.CommunityRating >= 7.5) add(ratingSentence(item.CommunityRating));
  // For 2026, a 2025 title gives 1 and passes, 2024 gives 2 and fails, and 2030 gives -4 and
  // passes.
  if (item.ProductionYear > 0 && currentYear - item.ProductionYear <= 1) add("A recent release");
  if (reasons.empty() && !item.Genres.empty()) {
    // A blank first genre would leave only the suffix: no sentence then.
    if (auto first = trimSpace(item.Genres.front()); !first.empty()) {
      add(std::string(first) + " from your library");
    }
  }
  return reasons;
}

// --- Related titles --------------------------------------------------------------------------

Result<Related> Engine::RelatedTo(const Context& ctx, const emby::Credentials& cred,
                                  const Item& subject, int limit) const {
  if (auto err = ctx.err()) return platform::Fail(*err);
  if (limit <= 0) limit = RowSize;
  Profile profile;
  // A failed read leaves the profile empty, so the reasons can then come only from the rating, the
  // year or the first genre.
  if (auto signals = gatherSignals(ctx, cred)) {
    profile = BuildProfile(signals->History, signals->Favourites);
  } else {
    // A read that failed because the context ended is returned as an error, not logged as a
    // missing profile.
    if (auto err = ctx.err()) return platform::Fail(*err);
    log_.warn("related profile unavailable; answering without one",
              {{"item", subject.ID}, {"error", signals.error()}});
  }
  Related out;
  // The reasons have their own cap of 3; limit governs the titles alone.
  out.Reasons = Why(profile, subject, 3);
  out.Items = relatedCandidates(ctx, cred, profile, subject, limit);
  return out;
}

std::vector<Item> Engine::relatedCandidates(const Context& ctx, const emby::Credentials& cred,
                                            const Profile& profile, const Item& subject,
                                            int limit) const {
  // Asks for twice the limit so that enough titles can remain after the seen ones are filtered
  // out. The 2LL keeps the doubling from overflowing int.
  const Query query{
      {"UserId", cred.UserID},
      {"Limit", std::to_string(2LL * limit)},
      {"Fields", std::string(kShelfFields)},
      {"ImageTypeLimit", "1"},
      {"EnableImages", "true"},
      {"EnableImageTypes", "Backdrop,Primary,Logo"},
      {"EnableUserData", "true"},
  };
  std::vector<Item> candidates;
  if (auto similar = source_->Similar(ctx, cred, subject.ID, query)) {
    candidates = excludeItem(Decode(std::move(similar->Items)), subject.ID);
  } else {
    // On an ended context this returns before the warning and the genre fallback; RelatedTo still
    // succeeds with its reasons.
    if (ctx.done()) return {};
    log_.warn("related lookup failed", {{"item", subject.ID}, {"error", similar.error()}});
  }
  // A negative MinRowItems would wrap to a huge size and make every list look too short.
  const auto minimum = static_cast<std::size_t>(std::max(MinRowItems, 0));
  std::vector<Item> related = FilterUnseen(profile, candidates, limit);
  // Seen titles are let back in only when the filtered list is too short and the full one has more
  // to give. With 24 similar titles, 2 unseen and a limit of 12, the first 12 are returned.
  if (related.size() < minimum && related.size() < candidates.size()) {
    related = trim(candidates, limit);
  }
  if (related.size() < minimum) {
    std::vector<Item> neighbours = genreNeighbours(ctx, profile, subject, limit);
    // Neighbours replace the similar titles, they are not merged with them; on equal counts the
    // similar titles stay.
    if (neighbours.size() > related.size()) return neighbours;
  }
  return related;
}

std::vector<Item> Engine::genreNeighbours(const Context& ctx, const Profile& profile,
                                          const Item& subject, int limit) const {
  if (Library == nullptr || subject.Genres.empty() || ctx.done()) return {};
  // Multiplied in 64 bits and then clamped, so a large limit cannot overflow the int argument; a
  // limit of 12 asks for 72.
  const auto wanted = static_cast<int>(std::clamp<long long>(6LL * limit, INT_MIN, INT_MAX));
  auto docs = Library->LibraryCandidates(ctx, subject.Genres, wanted);
  if (!docs) {
    log_.warn("related genre fallback failed", {{"item", subject.ID}, {"error", docs.error()}});
    return {};
  }
  std::vector<Item> candidates = excludeItem(Decode(std::move(*docs)), subject.ID);
  std::vector<Item> unseen = FilterUnseen(profile, candidates, limit);
  // A single unseen title is enough here, unlike the minimum in relatedCandidates; seen titles are
  // returned only when nothing unseen is left.
  if (!unseen.empty()) return unseen;
  return trim(std::move(candidates), limit);
}

}  // namespace halvo::recommend
