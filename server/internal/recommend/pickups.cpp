// Pick-ups: series the viewer started, left in their first season and has not touched for
// three weeks, offered again with the episode Emby's Next Up already knows.
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "platform/core/text.h"
#include "recommend/engine.h"
#include "recommend/household_history.h"
#include "recommend/prepared.h"

namespace halvo::recommend {

namespace {

// How long a show must lie untouched before it is offered again.
constexpr auto kAbandonedAfter = std::chrono::hours(21 * 24);

// What the viewer's sessions say about one library series.
struct abandonedShowProgress {
  // Borrowed from the catalogue index, which must outlive this record.
  const Item* item = nullptr;
  platform::Time lastActivity;  // zero until a session is counted
  // The highest season seen; it stays 0 when no counted session carries a season number, and the
  // eligibility test below relies on that.
  std::int64_t lastSeason = 0;
  std::set<std::string> completedEpisodes;  // "<season>:<episode>"
};

// Both pointers reach into lists owned elsewhere, so neither list may grow while pickups are in
// use.
struct pickup {
  const abandonedShowProgress* progress = nullptr;
  const Item* next = nullptr;
};

}  // namespace

std::string abandonedShowReason(std::int64_t lastSeason, std::int64_t nextSeason) {
  if (lastSeason == 1 && nextSeason == 2) {
    return "You finished season 1 · season " + std::to_string(nextSeason) + " is waiting";
  }
  return "You left this in season 1 · pick it up again";
}

// The start time is used only when the stop time does not parse; the result is empty when neither
// does.
std::optional<platform::Time> tracearrActivityTime(const tracearr::Session& session) {
  if (auto stopped = parseTracearrTime(session.StoppedAt)) return stopped;
  return parseTracearrTime(session.StartedAt);
}

std::vector<PreparedCandidate> abandonedShowCandidates(const catalogueIndex& index,
                                                       std::span<const tracearr::Session> sessions,
                                                       const std::vector<Item>& nextUp,
                                                       const CompatibilityProfile& compatibility,
                                                       const platform::Time& now) {
  // Progress per series, in the order series were first met (ties keep that order).
  std::vector<abandonedShowProgress> progress;
  // The keys are views of the catalogue's own ids. The values are positions, not pointers, because
  // progress may move its elements as it grows.
  std::unordered_map<std::string_view, std::size_t> bySeries;
  for (const tracearr::Session& s : sessions) {
    if (!platform::equalFold(s.MediaType, "episode") ||
        platform::trimSpace(s.ShowTitle).empty()) {
      continue;
    }
    const double completion = s.Completion();
    // This comes before anything is recorded, so a brief look neither creates an entry nor makes
    // an old show seem recently watched.
    if (completion < 0.1) continue;
    const Item* series = index.match(s);
    if (series == nullptr || series->ID.empty() || !platform::equalFold(series->Type, "Series")) {
      continue;
    }
    const auto activity = tracearrActivityTime(s);
    // A session without a readable time is dropped whole: its season and its completed episode do
    // not count either.
    if (!activity) continue;
    // progress.size() is read before the push below, so it is the position the new entry is about
    // to take.
    auto [it, added] = bySeries.try_emplace(series->ID, progress.size());
    if (added) progress.push_back({series, {}, 0, {}});
    abandonedShowProgress& p = progress[it->second];
    if (*activity > p.lastActivity) p.lastActivity = *activity;
    if (s.SeasonNumber && *s.SeasonNumber > p.lastSeason) p.lastSeason = *s.SeasonNumber;
    // Both numbers are needed to tell episodes apart; the set then counts a rewatched episode
    // once.
    if (completion >= 0.9 && s.SeasonNumber && s.EpisodeNumber) {
      p.completedEpisodes.insert(std::to_string(*s.SeasonNumber) + ":" +
                                 std::to_string(*s.EpisodeNumber));
    }
  }
  if (progress.empty()) return {};

  // The first Next Up episode of each series is the one to offer.
  std::unordered_map<std::string_view, const Item*> next;
  for (const Item& episode : nextUp) {
    // Episodes without a positive season are passed over before the first is chosen, so they
    // cannot block a later usable one of the same series.
    if (!episode.SeriesID.empty() && episode.ParentIndexNumber > 0) {
      next.try_emplace(episode.SeriesID, &episode);
    }
  }

  const platform::Time cutoff = now.add(-kAbandonedAfter);
  std::vector<pickup> eligible;
  for (const abandonedShowProgress& p : progress) {
    auto it = next.find(p.item->ID);
    // Only activity later than the cutoff rules a show out, so one idle for exactly 21 days is
    // offered.
    if (it == next.end() || p.lastActivity > cutoff) continue;
    const std::int64_t nextSeason = it->second->ParentIndexNumber;
    // A viewer last seen in season 1 may go on in season 1 or 2. With no season known, only a next
    // episode in season 1 shows that the viewer is still there.
    const bool firstSeason = (p.lastSeason == 1 && (nextSeason == 1 || nextSeason == 2)) ||
                             (p.lastSeason == 0 && nextSeason == 1);
    if (firstSeason) eligible.push_back({&p, it->second});
  }
  // Latest activity first, then more completed episodes; the stable sort leaves full ties in the
  // order the series were first met.
  std::stable_sort(eligible.begin(), eligible.end(), [](const pickup& a, const pickup& b) {
    if (a.progress->lastActivity != b.progress->lastActivity) {
      return a.progress->lastActivity > b.progress->lastActivity;
    }
    return a.progress->completedEpisodes.size() > b.progress->completedEpisodes.size();
  });
  // The cut comes after the sort, so it is the longest-idle shows that fall away.
  if (eligible.size() > kMaxPickUps) eligible.resize(kMaxPickUps);

  std::vector<PreparedCandidate> out;
  out.reserve(eligible.size());
  for (const pickup& e : eligible) {
    const Item& series = *e.progress->item;
    const double completed = static_cast<double>(e.progress->completedEpisodes.size());
    const double compat = compatibilityScore(series, compatibility);
    PreparedCandidate c;
    // The candidate is the series, while the runtime and the reason's source come from the episode
    // to play next.
    c.ItemID = series.ID;
    // The score is the count of different completed episodes, so it is 0 for a show that was only
    // partly watched.
    c.BaseScore = completed;
    c.RuntimeMinutes = e.next->RuntimeMinutes();
    c.AffinityScore = completed;
    c.CompatibilityScore = compat;
    c.CompatibilityLabel = std::string(compatibilityLabelForScore(compat));
    c.ReasonKind = std::string(kReasonPickUp);
    c.ReasonSourceItemID = e.next->ID;
    c.ReasonSourceTitle = e.next->Name;
    c.RecommendationReason =
        abandonedShowReason(e.progress->lastSeason, e.next->ParentIndexNumber);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<PreparedCandidate> Engine::prepareAbandonedShows(
    const Context& ctx, const emby::Credentials& cred, const catalogueIndex& index,
    std::span<const tracearr::Session> sessions, const CompatibilityProfile& compatibility,
    const platform::Time& now) const {
  // Next Up is an optional ability of the source; a source without it simply yields no pick-ups.
  const auto* nextUpSource = dynamic_cast<const NextUpSource*>(source_);
  if (nextUpSource == nullptr) return {};
  const Query query{
      {"Limit", "5000"},
      {"Fields", "SeriesName,SeriesId,ParentIndexNumber,IndexNumber,RunTimeTicks"},
      {"EnableImages", "false"},
      {"EnableUserData", "true"},
      {"EnableTotalRecordCount", "false"},
  };
  auto got = nextUpSource->NextUp(ctx, cred, query);
  // A failed read is logged and gives an empty list, so the caller cannot tell it from having
  // nothing to offer.
  if (!got) {
    log_.warn("could not check abandoned shows against Emby Next Up", {{"error", got.error()}});
    return {};
  }
  const std::vector<Item> nextUp = Decode(std::move(got->Items));
  return abandonedShowCandidates(index, sessions, nextUp, compatibility, now);
}

}  // namespace halvo::recommend
