// The console's ranking inspector (GET /admin/api/recommendations): how one household member's
// prepared For You pool would be ranked for a chosen situation. It shows which pool titles the
// member may see (asked of Emby as the member, failing closed), how the weighted ranker scores
// them and why, which For You shelves each title qualifies for, and the taste profile and
// feedback the ranking used. Read only: it writes nothing and changes nothing the member's
// television shows.
//
// Query parameters: userId (required), context ("default", "hidden", "bedtime",
// "new-releases"; "default" when empty), at (an RFC 3339 moment to rank for; now when empty or
// unreadable), minutes (a runtime limit, at most 360; it replaces bedtime's 60), limit (100, at
// most 200).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/gateway.h"
#include "recommend/ranker.h"
#include "store/for_you_pool.h"

namespace halvo::store {
class Store;
}

namespace halvo::api {

class PersonalArea;
class RouteTable;

// The row the pool is put through the permission filter as.
inline constexpr std::string_view kPressureTestRowID = "for-you:admin-pressure-test";
// Pool entries the inspector reads.
inline constexpr std::int64_t kInspectorPoolLimit = 500;
// Exposures shown beside each title cover this many days.
inline constexpr int kInspectorExposureDays = 45;

// The intent of a pressure-test context ("admin:<context>" as its id); nullopt for a name
// other than the four (compared exactly).
std::optional<recommend::RankIntent> pressureTestIntent(std::string_view context);

// The For You shelves an entry qualifies for, by title, in the order the shelves are shown.
std::vector<std::string> eligibleRows(const store::PreparedForYouItem& entry,
                                      const recommend::Item& item);

class InspectorArea {
 public:
  InspectorArea(Gateway& gateway, store::Store* store, PersonalArea& personal);
  void routes(RouteTable& r);

  // 400 "userId is required", "unknown pressure-test context"; 404 "unknown user"; 409 "user has
  // no active Emby session"; 500 "could not load users", "could not load user session", "could
  // not load recommendation pool". Failures of the ranking context, feedback, titles and
  // profile times only leave their parts out.
  void handleRecommendations(ResponseWriter& w, Request& req);

 private:
  Gateway& gateway_;
  store::Store* store_;
  PersonalArea& personal_;
};

}  // namespace halvo::api
