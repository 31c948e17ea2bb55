// Whether the Emby server answers: the state the reachability watcher writes after every probe
// and the service status shows the television.
//
// Unmonitored (the zero state, shown as reachable) until the watcher begins; then reachable,
// and unreachable from the second failed probe in a row until the next success. One failed
// probe changes nothing visible.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

struct EmbyHealthState {
  bool monitored = false;
  bool reachable = false;
  platform::Time since;      // when the current verdict (or the monitoring) began
  platform::Time checkedAt;  // the last probe; zero before the first
  platform::Duration retryEvery{};
  int consecutive = 0;  // failed probes in a row
};

// The state behind its reader-writer lock; readers get copies. Written only by the watcher.
class EmbyHealth {
 public:
  EmbyHealthState get() const;
  // Starts monitoring: reachable since `now`, not yet checked, probing every `interval`.
  void begin(platform::Duration interval, platform::Time now);
  // Records one probe's result.
  void record(bool ok, platform::Time now);

 private:
  mutable std::shared_mutex mu_;
  EmbyHealthState state_;
};

// The state as the status answer shows it. JSON members in this order: "monitored",
// "reachable" (true while not monitored), "since" and "checkedAt" (UTC, whole seconds, "Z";
// each left out while zero), "retrySeconds" (the interval in whole seconds, truncated).
struct EmbyHealthPayload {
  bool Monitored = false;
  bool Reachable = false;
  std::string Since;
  std::string CheckedAt;
  std::int64_t RetrySeconds = 0;
};

EmbyHealthPayload embyHealthFor(const EmbyHealthState& state);
void writeJSON(platform::json::Writer& w, const EmbyHealthPayload& payload);

}  // namespace halvo::api
