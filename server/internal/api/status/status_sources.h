// What the service status shows that other features own: client alerts, the viewer's theme
// summary. The records and the pure rules live here; the Server operations that read them
// (publishedAlerts, themeStatusFor, ...) are declared in api.h.
#pragma once

#include <string>
#include <vector>

#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

// A banner alert for the television. JSON members in this order: "id", "kind", "label"
// (left out when empty), "title", "message", "itemId", "imageTag", "airedAt" (each left out
// when empty; airedAt is RFC 3339 text and the only sort key).
struct ClientAlert {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Title;
  std::string Message;
  std::string ItemID;
  std::string ImageTag;
  std::string AiredAt;
};

void writeJSON(platform::json::Writer& w, const ClientAlert& alert);

// The groups joined in order, sorted stably by AiredAt newest first (an empty or unreadable
// time counts as the oldest), at most 3.
std::vector<ClientAlert> mergeAlerts(const std::vector<std::vector<ClientAlert>>& groups);

// How long a reachability alert is shown.
inline constexpr auto kReachabilityAlertWindow = std::chrono::minutes(10);

// The alert announcing that Emby stopped answering (`up` false) or answers again (`up` true),
// dated `now` (written in UTC, whole seconds).
ClientAlert reachabilityAlert(bool up, platform::Time now);

// The viewer's theme as the status summarises it. JSON members in ascending order: "id",
// "locked", "revision", "seasonal".
struct ThemeStatus {
  std::string ID;
  std::string Revision;
  bool Seasonal = false;
  bool Locked = false;
};

}  // namespace halvo::api
