// Records of the admin activity feed (the `admin_events` table). The store interprets none of
// an event's texts: any part of the gateway may announce any kind of event through the bus
// (adminevents), and the one operator read state is kept per event. The operations on them
// are methods of Store (store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One entry of the feed; the same record is stored, returned, streamed and handed to sinks.
// JSON: "id", "occurredAt", "type", "severity", "title", "summary", then "actor", "target",
// "link" (each left out when empty), "metadata" (the raw JSON value, left out when empty) and
// "readAt" (left out while unread).
struct AdminEvent {
  std::int64_t ID = 0;
  platform::Time OccurredAt;
  std::string Type;
  std::string Severity;  // "info", "warning", "error" by convention; empty stores "info"
  std::string Title;
  std::string Summary;
  std::string Actor;
  std::string Target;
  std::string Link;
  std::string Metadata;  // a JSON object's bytes, never decoded; empty means none
  std::optional<platform::Time> ReadAt;

  bool Read() const { return ReadAt.has_value(); }
};

// The page query's filter (never serialised). Empty lists, UnreadOnly off and the zero Since
// filter nothing; type and severity matches are exact.
struct AdminEventFilter {
  std::vector<std::string> Types;
  std::vector<std::string> Severities;
  bool UnreadOnly = false;
  platform::Time Since;  // inclusive
  int Limit = 0;
  int Offset = 0;
};

// JSON: "events" (newest first, never null), "total" (matching the filter), "unread" (in the
// whole feed), "limit", "offset" (the values used).
struct AdminEventPage {
  std::vector<AdminEvent> Events;
  std::int64_t Total = 0;
  std::int64_t Unread = 0;
  int Limit = 0;
  int Offset = 0;
};

// JSON: "type", "count".
struct AdminEventTypeCount {
  std::string Type;
  std::int64_t Count = 0;
};

// The memory an event holds: the record and its texts' heap. What bounds the events waiting to
// be recorded or delivered.
std::size_t footprint(const AdminEvent& e);

// The JSON forms above. Errors: a time that cannot be written, or metadata that is not valid
// JSON (Go's marshalling error for a raw message).
platform::Status writeJSON(platform::json::Writer& w, const AdminEvent& e);
platform::Status writeJSON(platform::json::Writer& w, const AdminEventPage& p);
platform::Status writeJSON(platform::json::Writer& w, const AdminEventTypeCount& c);

}  // namespace halvo::store
