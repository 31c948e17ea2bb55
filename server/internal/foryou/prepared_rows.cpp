// Serving a stored For You pool: the entries re-ranked for the current time slot and grouped
// into the For You rows.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "recommend/context_affinity.h"
#include "recommend/for_you.h"

namespace halvo::foryou {

using Entry = store::PreparedForYouItem;
using recommend::Row;

namespace {

// Caps each row. Candidates beyond it are not marked as shown, so they remain available to later
// rows.
constexpr std::size_t kRowItems = 20;
constexpr int kGroupedRowsPerKind = 2;
constexpr std::string_view kPickUp = recommend::kReasonPickUp;

bool blank(std::string_view s) { return platform::trimSpace(s).empty(); }

// The entry's payload as exactly one item.
std::optional<recommend::Item> payloadItem(const Entry& e) {
  auto items = recommend::Decode({std::string(e.Payload)});
  if (items.size() != 1) return std::nullopt;
  return std::move(items.front());
}

// Builds the rows in a fixed order over one working list. Each finished row adds its titles to
// `shown_`, so an earlier row has first claim on them. The list points into the caller's entries,
// which must outlive the builder, and `build` moves the rows out, so a builder serves one call.
class RowBuilder {
 public:
  // A negative minimum is raised to 0 before the cast. Cast directly, -1 would become a huge
  // `size_t` that no row could reach.
  RowBuilder(const std::vector<Entry>& entries, std::int64_t minutes, int minRowItems)
      : minutes_(minutes), min_(static_cast<std::size_t>(std::max(minRowItems, 0))) {
    for (const Entry& e : entries) {
      // A pick-up entry without this exact text in its reason is dropped from the working list, so
      // it reaches no row at all. The test depends on the wording stored in the reason.
      if (e.ReasonKind == kPickUp &&
          e.RecommendationReason.find("season 1") == std::string::npos) {
        continue;
      }
      working_.push_back(&e);
    }
  }

  std::vector<Row> build() {
    if (working_.empty()) return std::move(rows_);
    // The minimum is 1 here, whatever the configured one is, so a single pick-up entry is enough
    // for the row.
    make("for-you:pick-up", "Pick this show up again", 1, [](const Entry& e) {
      return e.ReasonKind == kPickUp;
    });
    make("for-you:picks",
         minutes_ > 0 ? fmt::format("Top picks that fit in {} minutes", minutes_)
                      : std::string("Top picks for you"),
         min_, [](const Entry&) { return true; });
    // Grouping goes by source item id while the title comes from the group's first entry. An entry
    // with a source title but no id has an empty key and is skipped.
    grouped(
        "for-you:because:", [](const Entry& e) { return !blank(e.ReasonSourceTitle); },
        [](const Entry& e) { return e.ReasonSourceItemID; },
        [](const Entry& e) { return "Because you finished " + e.ReasonSourceTitle; });
    grouped(
        "for-you:genre:", [](const Entry& e) { return !blank(e.ReasonGenre); },
        [](const Entry& e) { return platform::toLower(platform::trimSpace(e.ReasonGenre)); },
        [](const Entry& e) { return "More " + e.ReasonGenre + " for you"; });
    // The stored kind and runtime are checked first, so only entries of 15 to 50 minutes have
    // their payload decoded for the type.
    make("for-you:one-episode-before-bed", "One episode before bed", min_, [](const Entry& e) {
      if (e.ReasonKind == kPickUp || e.RuntimeMinutes < 15 || e.RuntimeMinutes > 50) return false;
      auto item = payloadItem(e);
      return item && platform::equalFold(item->Type, "Series");
    });
    make("for-you:hidden", "Hidden in your library", min_,
         [](const Entry& e) { return e.ReasonKind != kPickUp; });
    // This runs after the hidden row, which accepts anything but pick-ups, so mostly titles beyond
    // that row's 20 get here. A score of exactly 0.2 does not pass.
    make("for-you:tv-ready", "Plays well on this TV", min_,
         [](const Entry& e) { return e.CompatibilityScore > 0.2; });
    return std::move(rows_);
  }

 private:
  using Filter = std::function<bool(const Entry&)>;

  // A row of the first 20 candidates not shown yet, when at least `minimum` are found.
  bool makeFrom(std::string id, std::string title, std::size_t minimum,
                const std::vector<const Entry*>& candidates) {
    std::vector<const Entry*> taken;
    for (const Entry* e : candidates) {
      if (taken.size() == kRowItems) break;
      if (!shown_.contains(e->ItemID)) taken.push_back(e);
    }
    // Returning before `shown_` is touched leaves a failed row's titles free for later rows. The
    // separate empty test matters when the minimum is 0.
    if (taken.size() < minimum || taken.empty()) return false;
    Row row{.ID = std::move(id), .Title = std::move(title), .Kind = "for-you", .Items = {}};
    row.Items.reserve(taken.size());
    for (const Entry* e : taken) {
      shown_.insert(e->ItemID);
      row.Items.push_back(recommend::EnrichPreparedRecommendation(
          recommend::RawJSON(std::string(e->Payload)), e->RecommendationReason,
          e->CompatibilityLabel, minutes_));
    }
    rows_.push_back(std::move(row));
    return true;
  }

  void make(std::string id, std::string title, std::size_t minimum, const Filter& keep) {
    std::vector<const Entry*> candidates;
    for (const Entry* e : working_) {
      if (keep(*e)) candidates.push_back(e);
    }
    makeFrom(std::move(id), std::move(title), minimum, candidates);
  }

  // Up to two rows of groups of at least the minimum, groups in the order their first entry
  // comes.
  void grouped(std::string_view prefix, const Filter& keep,
               const std::function<std::string(const Entry&)>& keyOf,
               const std::function<std::string(const Entry&)>& titleOf) {
    struct Group {
      std::string key;
      std::string title;
      std::vector<const Entry*> entries;
    };
    // A vector with a linear search keeps the groups in order of first appearance, and that order
    // decides which ones get the limited rows.
    std::vector<Group> groups;
    for (const Entry* e : working_) {
      // Titles already shown are skipped here so that they neither count towards a group's minimum
      // nor give it its title.
      if (shown_.contains(e->ItemID) || !keep(*e)) continue;
      std::string key = keyOf(*e);
      if (key.empty()) continue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.key == key; });
      if (it == groups.end()) {
        groups.push_back({std::move(key), titleOf(*e), {}});
        it = std::prev(groups.end());
      }
      it->entries.push_back(e);
    }
    int made = 0;
    for (Group& g : groups) {
      if (made == kGroupedRowsPerKind) break;
      if (g.entries.size() < min_) continue;
      // Only rows really made count towards the cap, so a group that fails leaves its place to the
      // next one.
      if (makeFrom(std::string(prefix) + rowKey(g.key), std::move(g.title), min_, g.entries)) {
        ++made;
      }
    }
  }

  std::int64_t minutes_;
  std::size_t min_;
  std::vector<const Entry*> working_;
  std::unordered_set<std::string> shown_;
  std::vector<Row> rows_;
};

}  // namespace

std::string rowKey(std::string_view text) {
  const std::string folded = platform::toLower(platform::trimSpace(text));
  std::string key;
  for (char c : folded) {
    // The test is per byte, and the bytes of non-ASCII UTF-8 letters fall outside both ranges:
    // "Drámà" becomes "drm".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  if (!key.empty()) return key;
  // Text with no ASCII letter or digit still needs a distinct id, so the first 6 digest bytes are
  // used, giving 12 hex digits.
  return platform::hexEncode(platform::sha256(folded).substr(0, 6));
}

std::vector<Entry> rankPreparedForTime(std::vector<Entry> entries, const platform::Time& now,
                                       const std::optional<platform::Location>& location) {
  // The profile is read from the first entry only. The size test also guards `front()` against an
  // empty pool.
  if (entries.size() < 2 || entries.front().ContextAffinity.empty()) return entries;
  recommend::ContextAffinityProfile profile;
  if (!platform::json::unmarshal(entries.front().ContextAffinity, profile) ||
      profile.Slots.empty()) {
    return entries;
  }
  struct Contextual {
    std::size_t index;
    double score;
    double raw;
    double confidence;
  };
  std::vector<Contextual> ranked;
  ranked.reserve(entries.size());
  double best = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    double raw = 0;
    double confidence = 0;
    if (entries[i].ReasonKind != kPickUp) {
      if (auto item = payloadItem(entries[i])) {
        std::tie(raw, confidence) = profile.Score(*item, now, location);
      }
    }
    best = std::max(best, raw);
    ranked.push_back({i, entries[i].BaseScore, raw, confidence});
  }
  // No positive fit means nothing to scale by: the pool keeps its order, and the division below
  // never sees zero.
  if (best == 0) return entries;
  for (Contextual& c : ranked) {
    // Dividing by the best fit limits the boost to 1.5 times the confidence. With base 1.5,
    // confidence 0.2 and the best raw score, the result is 1.5 + 0.3 = 1.8.
    c.score = entries[c.index].BaseScore + c.confidence * 1.5 * c.raw / best;
    if (c.raw > 0 && c.confidence >= 0.4) {
      entries[c.index].RecommendationReason += " · fits what you watch around this time";
    }
  }
  // Equal scores fall back to the lower base rank. The comparison reads `entries`, so they may be
  // moved out only after the sort.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Contextual& a, const Contextual& b) {
    if (a.score != b.score) return a.score > b.score;
    return entries[a.index].BaseRank < entries[b.index].BaseRank;
  });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const Contextual& c : ranked) out.push_back(std::move(entries[c.index]));
  return out;
}

std::vector<Row> buildPreparedRows(const std::vector<Entry>& entries, std::int64_t minutes,
                                   int minRowItems) {
  return RowBuilder(entries, minutes, minRowItems).build();
}

Result<PreparedRowsResult> Service::PreparedRows(const Context& ctx, const store::Session& session,
                                                 std::int64_t minutes) const {
  auto pool = store_->PreparedForYou(ctx, session.EmbyUserID, minutes, kPreparedReadLimit);
  if (!pool) return std::unexpected(pool.error());
  PreparedRowsResult out;
  if (pool->Items.empty()) return out;
  const platform::Time at = now();
  // A pool without a build time counts as stale, as does one exactly `refreshAge_` old. Staleness
  // is only reported; the rows are still built and returned.
  out.Stale = !pool->BuiltAt || at.sub(*pool->BuiltAt) >= refreshAge_;
  auto entries = rankPreparedForTime(std::move(pool->Items), at, location_);
  out.Rows = buildPreparedRows(entries, minutes, engine_->MinRowItems);
  // A pool with entries can still be no hit, when no row reaches its minimum.
  out.Hit = !out.Rows.empty();
  return out;
}

}  // namespace halvo::foryou
