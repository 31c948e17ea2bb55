// Records of the weighted ranker's inputs kept apart from the prepared For You pool: a viewer's
// explicit feedback on titles (`recommendation_actions`), and how often titles were shown to,
// focused and chosen by a viewer in the television's rows (read from `row_events`). The
// onboarding answers, the stored weighted profile and the household completion scores need no
// record of their own (raw JSON documents and a map). The operations are methods of Store
// (store.h), in ranking_signals.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// The two feedback words. "more_like_this" raises the viewer's affinity for what the title is
// like; "not_for_me" keeps the title away from that viewer for good.
inline constexpr std::string_view kActionMoreLikeThis = "more_like_this";
inline constexpr std::string_view kActionNotForMe = "not_for_me";

// One viewer's feedback on one title. JSON: "itemId", "action", "updatedAt".
struct RecommendationAction {
  std::string ItemID;
  std::string Action;  // kActionMoreLikeThis or kActionNotForMe
  platform::Time UpdatedAt;
};

// How often one title was shown to, focused and selected by one viewer in a window.
struct ItemExposureStat {
  std::string ItemID;
  std::int64_t Impressions = 0;
  std::int64_t Focuses = 0;
  std::int64_t Selects = 0;
  platform::Time LastShown;  // the latest event of any kind for the title in the window
};

platform::Status writeJSON(platform::json::Writer& w, const RecommendationAction& a);

}  // namespace halvo::store
