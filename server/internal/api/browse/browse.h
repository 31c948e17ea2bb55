// What the browsing handlers (browse/*.cpp) share: the item-list document and the Emby field
// list more than one page asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo::api::browse {

// {"items":[...]} with each item's JSON spliced as Emby sent it; [] when there are none.
std::string itemsDocument(const std::vector<std::string>& items);

// The Fields of search hits and browse pages.
inline constexpr std::string_view kListFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio";

}  // namespace halvo::api::browse
