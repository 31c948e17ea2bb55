// What the browsing handlers (browse/*.cpp) share: the item-list document and the Emby field
// list more than one page asks for.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvo::api::browse {

// {"items":[...]} with each item's JSON spliced as Emby sent it; [] when there are none.
std::string itemsDocument(const std::vector<std::string>& items);

// The Fields of search hits and browse pages.
inline constexpr std::string_view kListFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio";

// The search texts lately recorded, by viewer and exact text. The store skips a text its viewer
// recorded less than 30 seconds before (in any letter case), so a repeat of the very same text
// within that window is not sent at all: no thread, no statement, the same rows stored. Only
// recordings that succeeded are remembered.
class RecentRecordings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(30);

  // Whether `user` recorded exactly `text` less than kWindow before `now`.
  bool fresh(std::string_view user, std::string_view text, Clock::time_point now) const;
  // Remembers a recording sent at `sent` (before the store's own time of it).
  void remember(std::string_view user, std::string_view text, Clock::time_point sent);

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static std::string key(std::string_view user, std::string_view text);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> sent_;
};

}  // namespace halvo::api::browse
