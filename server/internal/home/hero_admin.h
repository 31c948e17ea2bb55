// The operator's view of the hero policy: titles as the console lists them, which stored
// library items may be pinned, and the reduction of the pins an operator sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/json.h"
#include "store/settings.h"

namespace halvo::home {

// JSON: "id", "name", "type", "year" (left out when 0).
struct HeroAdminItem {
  std::string ID;
  std::string Name;
  std::string Type;
  std::int64_t Year = 0;
};
void writeJSON(platform::json::Writer& w, const HeroAdminItem& item);

// The item as the console shows it, when it may be pinned (a playable film or series).
std::optional<HeroAdminItem> adminHeroItem(std::string_view payload);

// The trimmed, non-empty ids, each once, in first-seen order.
std::vector<std::string> uniqueHeroIDs(const std::vector<std::string>& ids);

}  // namespace halvo::home

namespace halvo::api {

// JSON: "pinnedItems" (a list), "primeSubtitle", "schedules" (null when unknown).
struct HeroAdminPolicy {
  std::vector<home::HeroAdminItem> PinnedItems;
  std::string PrimeSubtitle;
  std::optional<std::vector<store::HeroSchedule>> Schedules;
};
platform::Status writeJSON(platform::json::Writer& w, const HeroAdminPolicy& policy);

}  // namespace halvo::api
