// The read side of the analytics event logs (analytics.h): the reports behind the console's
// analytics, journeys and views pages. Every figure is aggregated by the database at the time of
// the call; nothing is precomputed. The operations are methods of Store (store.h), in
// analytics_reports.cpp.
//
// Terms the reports share:
//   - a visit (journey) is the steps sharing one journey id;
//   - an opening step has the action "home_open" or "journey_start";
//   - a step's node is its target, else its screen, else its feature (possibly empty);
//   - the idle limit is 30 minutes before the database's clock at the time of the query: an
//     unfinished visit whose last step is older is abandoned, a newer one is active.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// A visit left this long without a step, and not ended, counts as abandoned.
inline constexpr std::chrono::minutes kJourneyIdleLimit{30};
// The path report's length.
inline constexpr int kPathReportSize = 20;

// JSON "visits" (distinct journeys), "viewers" (distinct users).
struct ViewStats {
  std::int64_t Visits = 0;
  std::int64_t Viewers = 0;
};

// One local day ("2026-03-07") or hour ("07:00") of visits. JSON "label", "visits", "viewers".
struct ViewBucket {
  std::string Label;
  std::int64_t Visits = 0;
  std::int64_t Viewers = 0;
};

// Home visits in the household zone. JSON "today", "lastWeek", "daily" and "hourly" (null, not
// [], when empty), "busiestHour" ("" when there was no visit today).
struct ViewsReport {
  ViewStats Today;
  ViewStats LastWeek;
  std::vector<ViewBucket> Daily;
  std::vector<ViewBucket> Hourly;
  std::string BusiestHour;
};

// One viewer's activity in a period. JSON "userId", "username" (of the viewer's most recently
// seen session; "" without one), "events", "journeys", "lastActiveAt".
struct AnalyticsUser {
  std::string UserID;
  std::string Username;
  std::int64_t Events = 0;
  std::int64_t Journeys = 0;
  platform::Time LastActiveAt;
};

// Visit totals of a period. JSON "events", "journeys", "viewers", "completed", "abandoned",
// "active", "averageSteps", "averageTimeMs", "completionRate".
struct JourneyStats {
  std::int64_t Events = 0;
  std::int64_t Journeys = 0;
  std::int64_t Viewers = 0;
  std::int64_t Completed = 0;
  std::int64_t Abandoned = 0;
  std::int64_t Active = 0;
  double AverageSteps = 0;
  std::int64_t AverageTimeMs = 0;  // first to last step of completed visits, rounded
  double CompletionRate = 0;       // Completed / (Completed + Abandoned); 0 when both are 0
};

// JSON "category", "action", "events", "journeys".
struct JourneyActionStat {
  std::string Category;
  std::string Action;
  std::int64_t Events = 0;
  std::int64_t Journeys = 0;
};

// JSON "feature", "uses", "lastUsedAt".
struct FeatureStat {
  std::string Feature;
  std::int64_t Uses = 0;
  platform::Time LastUsedAt;
};

// A move between two nodes of a visit, or from a visit's last node to "abandoned". JSON "from",
// "to", "count".
struct PathStat {
  std::string From;
  std::string To;
  std::int64_t Count = 0;
};

platform::Status writeJSON(platform::json::Writer& w, const ViewStats& s);
platform::Status writeJSON(platform::json::Writer& w, const ViewBucket& b);
platform::Status writeJSON(platform::json::Writer& w, const ViewsReport& r);
platform::Status writeJSON(platform::json::Writer& w, const AnalyticsUser& u);
platform::Status writeJSON(platform::json::Writer& w, const JourneyStats& s);
platform::Status writeJSON(platform::json::Writer& w, const JourneyActionStat& s);
platform::Status writeJSON(platform::json::Writer& w, const FeatureStat& s);
platform::Status writeJSON(platform::json::Writer& w, const PathStat& s);

}  // namespace halvo::store
