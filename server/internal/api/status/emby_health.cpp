/*
 * Probes Emby at a fixed interval, keeps the verdict for the status answer and raises alerts when
 * an outage starts and ends. The watcher writes each result into the locked state, which readers
 * copy and turn into the JSON payload. Alerts follow the watcher's own count with a higher
 * threshold, so the visible state turns before an alert goes out.
 */
#include "api/status/emby_health.h"

#include <mutex>

#include "api/status/status_area.h"
#include "emby/client.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace {

// Time one reachability probe may take.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
// Failed probes in a row before an outage is announced (the state turns at two).
constexpr int kAnnounceAfterFailures = 3;

std::string utcText(const platform::Time& t) {
  return t.isZero() ? std::string() : t.utc().formatRFC3339();
}

}  // namespace

EmbyHealthState EmbyHealth::get() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Replaces the whole state under the lock, so a reader never sees monitoring on with an old
// verdict or count.
void EmbyHealth::begin(platform::Duration interval, platform::Time now) {
  std::unique_lock lock(mu_);
  state_ = EmbyHealthState{.monitored = true,
                           .reachable = true,
                           .since = now,
                           .checkedAt = {},
                           .retryEvery = interval,
                           .consecutive = 0};
}

void EmbyHealth::record(bool ok, platform::Time now) {
  std::unique_lock lock(mu_);
  state_.checkedAt = now;
  if (ok) {
    // Any success restarts the count, so fail, success, fail leaves the state reachable.
    state_.consecutive = 0;
    if (!state_.reachable) {
      state_.reachable = true;
      // `since` moves only when the verdict flips, while `checkedAt` moves with each probe.
      state_.since = now;
    }
    return;
  }
  ++state_.consecutive;
  // One lost probe is noise; two in a row is an outage.
  if (state_.reachable && state_.consecutive >= 2) {
    state_.reachable = false;
    state_.since = now;
  }
}

EmbyHealthPayload embyHealthFor(const EmbyHealthState& state) {
  return EmbyHealthPayload{
      .Monitored = state.monitored,
      .Reachable = state.reachable || !state.monitored,
      .Since = utcText(state.since),
      .CheckedAt = utcText(state.checkedAt),
      .RetrySeconds = std::chrono::duration_cast<std::chrono::seconds>(state.retryEvery).count(),
  };
}

void writeJSON(platform::json::Writer& w, const EmbyHealthPayload& p) {
  w.beginObject();
  w.key("monitored").boolean(p.Monitored);
  w.key("reachable").boolean(p.Reachable);
  if (!p.Since.empty()) w.key("since").string(p.Since);
  if (!p.CheckedAt.empty()) w.key("checkedAt").string(p.CheckedAt);
  w.key("retrySeconds").int64(p.RetrySeconds);
  w.endObject();
}

void StatusArea::WatchEmbyReachability(const Context& ctx, platform::Duration interval) {
  // Leaves before begin(), so the state stays unmonitored and is shown as reachable.
  if (interval <= platform::Duration::zero() || emby_ == nullptr) return;
  const logging::Logger lg = log_.with({{"component", "emby-health"}});
  embyHealth_.begin(interval, platform::Time::now().utc());

  // The watcher's own view: whether an outage is announced, and the failures behind it.
  bool announcedUp = true;
  int failures = 0;
  // The callback holds the two locals above by reference, so it must not run after this function
  // returns.
  runEvery(ctx, interval, [&] {
    platform::Status probe;
    {
      auto limited = ctx.withTimeout(kProbeTimeout);
      probe = emby_->Ping(limited);
    }
    if (ctx.done()) return;  // shutting down: a cancelled probe says nothing about Emby
    const platform::Time now = platform::Time::now().utc();
    embyHealth_.record(probe.has_value(), now);
    if (!probe) {
      ++failures;
      // With three failed probes in a row, the first changes nothing, the second turns the state
      // and the third announces. Later failures stay silent because `announcedUp` is then false.
      if (announcedUp && failures >= kAnnounceAfterFailures) {
        lg.warn("emby unreachable, announcing", {{"failures", failures}, {"error", probe.error()}});
        publishAlert(ctx, reachabilityAlert(false, now), kReachabilityAlertWindow);
        announcedUp = false;
      }
      return;
    }
    // An outage that ended after two failures was never announced, so its recovery is not
    // announced either.
    if (!announcedUp) {
      lg.info("emby reachable again, announcing");
      publishAlert(ctx, reachabilityAlert(true, now), kReachabilityAlertWindow);
    }
    failures = 0;
    announcedUp = true;
  });
}

}  // namespace halvo::api
