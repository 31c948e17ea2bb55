// The service's own state as the television and the operator see it: liveness and readiness,
// the status the television polls (maintenance, alerts, compatibility, flags, Emby's
// reachability, preference revision, theme, request permission), the remote configuration, the
// update check, the feature flags and their admin endpoint; and what runs beside the requests:
// the Emby reachability watcher, the start and library announcements, the housekeeping tasks.
//
// Nothing else of the API uses this area: the feature switches the other areas test are the
// shared FeatureSwitches (api/features.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/gateway.h"
#include "api/status/emby_health.h"
#include "api/status/status_sources.h"
#include "platform/core/duration.h"

namespace halvo::emby {
class Client;
}
namespace halvo::library {
struct Result;
}

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// The feature policy.
inline constexpr std::uint64_t kFeaturePolicyBodyLimit = 16384;

class AlertsArea;
class FeatureSwitches;
class PrefsArea;
class RequestsArea;
class RouteTable;

// The body of every GET /healthz answer, with its closing line feed: {"protocol":1,
// "status":"ok","version":V}. It never changes while the process runs, so the HTTP engine can
// answer the probe itself (cmd/halvo-server gives it these bytes) without a handler.
std::string healthBody();

class StatusArea {
 public:
  StatusArea(Gateway& gateway, const FeatureSwitches& features, const PrefsArea& prefs,
             AlertsArea& alerts, RequestsArea& requests, emby::Client* emby, store::Store* store,
             cache::Cache* cache, adminevents::Bus* adminEvents);
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  // GET /healthz, /readyz, /v1/config, /v1/update (the viewer named when a token comes along),
  // /v1/status (behind the session layer, outside the maintenance gate), GET /v1/features and
  // POST /admin/api/features.
  void routes(RouteTable& r);

  // GET /healthz: always 200, touches nothing.
  void handleHealth(ResponseWriter& w, Request& req);
  // GET /readyz: pings PostgreSQL, Redis and Emby side by side, each within 3 s of its own; 503
  // when PostgreSQL or Redis failed. The body names each check "ok", "timed out" or
  // "unavailable"; the cause is logged.
  void handleReady(ResponseWriter& w, Request& req);
  // GET /v1/status: what the television polls. Always 200.
  void handleServiceStatus(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/config: the remote configuration document with its entity tag (304 on a match).
  void handleRemoteConfig(ResponseWriter& w, Request& req);
  // GET /v1/update: the update decision for the app's version.
  void handleUpdate(ResponseWriter& w, Request& req);
  // GET /v1/features.
  void handleFeatures(ResponseWriter& w, Request& req, store::Session session);
  // POST /admin/api/features (behind the admin guard).
  void handleAdminFeaturePolicy(ResponseWriter& w, Request& req);

  // Probes Emby every `interval` (5 s limit each) until the context ends, recording each result
  // in the reachability state, and announces an outage at the third failed probe in a row and
  // the recovery at the next success. Returns at once, leaving the state unmonitored, when the
  // interval is not positive or there is no Emby client.
  void WatchEmbyReachability(const Context& ctx, platform::Duration interval);
  EmbyHealth& embyHealth() { return embyHealth_; }

  // Publishes "server.started" on the admin event bus ("Halvo server started", "The gateway is
  // running version <version>.", actor "halvo-server", link "/admin", metadata {"version"}) on a
  // context of its own. Nothing without a bus; never fails.
  void AnnounceServerStart(std::string_view version);
  // Called after every successful library import with its counts: raises the television's
  // "titles added or updated" alert through the alerts area.
  void AnnounceLibrarySync(const Context& ctx, const library::Result& result);
  // Registers the built-in housekeeping tasks (housekeeping.h) with `scheduler`, their bodies
  // reaching the store and the cache with AnalyticsRetention and SessionIdleExpiry. Called once
  // at start-up, before the scheduler starts.
  void RegisterHousekeeping(scheduler::Scheduler& scheduler);

  // --- owned by other features (status_sources.cpp) -------------------------------------------
  //
  // The alerts and requests areas answer through the areas this one takes. A feature not built
  // yet gives what it gives while absent or with nothing to say; when built it replaces the body
  // (and this area takes the feature's area in its constructor).

  // The live published client alerts (the alerts area's).
  std::vector<ClientAlert> publishedAlerts(const Context& ctx) const;
  // Alerts for episodes that just aired (none without a Sonarr client).
  std::vector<ClientAlert> sonarrAiredAlerts(const Context& ctx) const;
  // Publishes a client alert for `window` through the alerts area.
  void publishAlert(const Context& ctx, const ClientAlert& alert, platform::Duration window);
  // Whether the viewer may make media requests (the requests area's policy; false when the
  // policy cannot be read).
  bool requestAllowed(const Request& req, const store::Session& session) const;

 private:
  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  const FeatureSwitches& features_;
  const PrefsArea& prefs_;
  AlertsArea& alerts_;
  RequestsArea& requests_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  adminevents::Bus* adminEvents_;
  EmbyHealth embyHealth_;
};

}  // namespace halvo::api
