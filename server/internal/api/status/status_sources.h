// What the service status shows that other features own: client alerts, the viewer's theme
// summary. The StatusArea operations that read them (publishedAlerts, themeStatusFor, ...) are
// declared in status_area.h.
#pragma once

#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

// Client alerts are the alerts package's (alerts/alerts.h); the status serves them.
using ClientAlert = alerts::ClientAlert;
using alerts::mergeAlerts;
using alerts::reachabilityAlert;
inline constexpr auto kReachabilityAlertWindow = alerts::kReachabilityWindow;

// The viewer's theme as the status summarises it. JSON members in ascending order: "id",
// "locked", "revision", "seasonal".
struct ThemeStatus {
  std::string ID;
  std::string Revision;
  bool Seasonal = false;
  bool Locked = false;
};

}  // namespace halvo::api
