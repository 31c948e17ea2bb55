// The two analytics event logs the television reports into: engagement with home rows
// (`row_events`: a row shown, a title in it focused or selected) and the steps of app visits
// (`journey_events`). The capture endpoints validate and clip every event and stamp the viewer
// from the session; the store only inserts what it is given, one pipelined batch per report,
// and aggregates at read time. The operations are methods of Store (store.h), in analytics.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One engagement with a home row. No JSON form.
struct RowEvent {
  platform::Time OccurredAt;
  std::string UserID;  // the viewer's Emby user id, from the session
  std::string RowID;
  std::string RowKind;
  std::string Event;   // "impression", "focus" or "select"
  std::string ItemID;  // empty when the event concerns the row only
  std::int64_t DwellMs = 0;
};

// One step of an app visit. JSON: "id", "occurredAt", "userId", "journeyId", "sequence",
// "category", "action", "screen", "feature", "source", "target", then "itemName", "itemType"
// and "outcome", each left out when empty. ID is ignored on insert.
struct JourneyEvent {
  std::int64_t ID = 0;
  platform::Time OccurredAt;
  std::string UserID;  // always the authenticated session's
  std::string JourneyID;
  std::int64_t Sequence = 0;
  std::string Category;
  std::string Action;
  std::string Screen;
  std::string Feature;
  std::string Source;
  std::string Target;
  std::string ItemName;
  std::string ItemType;
  std::string Outcome;
};

// One home row's engagement in a period. JSON: "rowId", "rowKind", "impressions", "focuses",
// "selects", "dwellMs", "viewers", "selectRate".
struct RowStat {
  std::string RowID;
  std::string RowKind;  // the kind of the row's newest event
  std::int64_t Impressions = 0;
  std::int64_t Focuses = 0;
  std::int64_t Selects = 0;
  std::int64_t DwellMs = 0;
  std::int64_t Viewers = 0;
  double SelectRate = 0;  // Selects / Impressions; 0 without impressions
};

platform::Status writeJSON(platform::json::Writer& w, const JourneyEvent& e);
platform::Status writeJSON(platform::json::Writer& w, const RowStat& s);

}  // namespace halvo::store
