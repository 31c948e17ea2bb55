/*
 * Turns stored library payloads into the short title records the console lists, cleans the id
 * lists it sends, and encodes the policy reply. A payload becomes a record only if hero.h's facts
 * reader and its admissibility rule both accept it. The policy writer nests those records and
 * borrows the store's own encoding for the schedules, so it can fail where the item writer cannot
 * report anything.
 */
#include "home/hero_admin.h"

#include <unordered_set>

#include "home/hero.h"
#include "platform/core/text.h"

namespace halvo::home {

void writeJSON(platform::json::Writer& w, const HeroAdminItem& item) {
  w.beginObject();
  w.key("id").string(item.ID);
  w.key("name").string(item.Name);
  w.key("type").string(item.Type);
  if (item.Year != 0) w.key("year").int64(item.Year);
  w.endObject();
}

std::optional<HeroAdminItem> adminHeroItem(std::string_view payload) {
  auto f = heroFactsOf(payload);
  if (!admissibleHeroTitle(f)) return std::nullopt;
  return HeroAdminItem{f->ID, f->Name, f->Type, heroYearOf(*f)};
}

std::vector<std::string> uniqueHeroIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // For " a", "a" and "" the result is just "a": trimming comes before both the blank check and
  // the lookup.
  std::unordered_set<std::string_view> seen;
  for (const auto& raw : ids) {
    const auto id = platform::trimSpace(raw);
    if (id.empty() || seen.contains(id)) continue;
    seen.insert(id);
    out.emplace_back(id);
  }
  return out;
}

}  // namespace halvo::home

namespace halvo::api {

platform::Status writeJSON(platform::json::Writer& w, const HeroAdminPolicy& policy) {
  w.beginObject();
  w.key("pinnedItems").beginArray();
  for (const auto& item : policy.PinnedItems) home::writeJSON(w, item);
  w.endArray();
  w.key("primeSubtitle").string(policy.PrimeSubtitle);
  w.key("schedules");
  if (!policy.Schedules) {
    w.null();
  } else {
    // The schedules as the store writes them, taken from the policy document's own form.
    store::HeroPolicy doc;
    doc.Schedules = *policy.Schedules;
    std::string text;
    platform::json::Writer inner(text);
    if (auto s = store::writeJSON(inner, doc); !s) return s;
    auto parsed = platform::json::parse(std::move(text));
    auto schedules = parsed ? parsed->root().find("schedules") : std::nullopt;
    // An unreadable document and a missing member both end here, with the outer object still open,
    // so a caller must drop the output on failure.
    if (!schedules) return platform::Fail("hero admin: schedules not encoded");
    w.raw(schedules->raw());
  }
  w.endObject();
  return w.status();
}

}  // namespace halvo::api
