// Client alerts: the banners the television shows on top of its screens. This area keeps the
// published alerts in their one Redis document, gives the service status its merged list, and
// holds the producers that are its own: the deployment announcement, the library-import
// announcement and the Radarr import webhook (the status area's Emby reachability watcher
// publishes through it too).
//
// Routes: POST /admin/api/deployment-alert (admin guard); POST /hooks/radarr (its own shared
// token, compared in constant time; the plain 404 while none is configured).
//
// State: alertMu_ serialises the read-modify-write of the document by every publisher of this
// process (request threads, the import callback, the watcher); readers take no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "api/credential_throttle.h"
#include "api/gateway.h"
#include "platform/core/duration.h"

namespace halvo::cache {
class Cache;
}
namespace halvo::library {
struct Result;
}

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// Radarr's import notice.
inline constexpr std::uint64_t kRadarrWebhookBodyLimit = 1 << 20;

class RouteTable;
class ShowsArea;

class AlertsArea {
 public:
  // `cache` may be null: nothing is published or read then, and the deployment endpoint answers
  // 503. `store` keeps the addresses Radarr's right token came from (may be null: this process
  // alone knows them then). The shows area gives the Sonarr airing row the aired-episode alerts
  // come from.
  AlertsArea(Gateway& gateway, store::Store* store, cache::Cache* cache, ShowsArea& shows);
  AlertsArea(const AlertsArea&) = delete;
  AlertsArea& operator=(const AlertsArea&) = delete;

  void routes(RouteTable& table);

  // Stores the alert for `window`, replacing a stored one with its id (nothing for an empty id,
  // a window that is not positive, or without Redis). A failed write is only logged (WARN
  // "alert store failed").
  void publishAlert(const Context& ctx, const alerts::ClientAlert& alert,
                    platform::Duration window);
  // The document as stored, expired entries included; empty when it cannot be read.
  std::vector<alerts::StoredAlert> storedAlerts(const Context& ctx) const;
  // The live published alerts, in stored order.
  std::vector<alerts::ClientAlert> publishedAlerts(const Context& ctx) const;
  // Alerts of episodes that aired within HALVO_SONARR_ALERT_WINDOW, from the cached Sonarr
  // airing row: none without Sonarr or with the window off; WARN "sonarr alerts unavailable"
  // and none when the row cannot be had.
  std::vector<alerts::ClientAlert> sonarrAiredAlerts(const Context& ctx);

  // The deployment alert, for 20 minutes.
  void AnnounceDeployment(const Context& ctx);
  // After an import that changed titles: "<n> titles added or updated", for 30 minutes.
  void AnnounceLibrarySync(const Context& ctx, const library::Result& result);

  // POST /admin/api/deployment-alert: 202 {"status","title","message"}; 503 without Redis.
  void handleAdminDeploymentAlert(ResponseWriter& w, Request& req);
  // POST /hooks/radarr: Radarr's import webhook, for a caller judgeRadarrWebhook let in.
  void handleRadarrWebhook(ResponseWriter& w, Request& req);
  // Its door, judged on the header (the body is not read): the plain 404 while no webhook
  // token is set; 401 "invalid webhook token" unless the token (X-Halvo-Token, a bearer token,
  // the basic-auth password or the `token` query value) is Radarr's. After 10 wrong tokens from
  // one address within a minute, 429 "too many attempts" with Retry-After for the rest of it;
  // the addresses Radarr's right token came from keep their room when a flood fills the
  // throttle's table (credential_throttle.h), at every gateway on the store, after a restart
  // too. True lets the caller in.
  bool judgeRadarrWebhook(ResponseWriter& w, Request& req);
  // Reads the addresses Radarr's right token came from at any gateway on the store
  // (CredentialThrottle::loadProven): start-up calls it before serving, then once a minute. The
  // store's error.
  Status LoadProvenSources(const Context& ctx);

 private:
  Gateway& gateway_;
  cache::Cache* cache_;
  ShowsArea& shows_;
  std::mutex alertMu_;
  CredentialThrottle webhookTokens_;
};

// The token a webhook call presents, the first non-empty of: X-Halvo-Token (trimmed); the
// device token rules (the rest of a "Bearer " Authorization header, else X-Halvo-Token, else
// the query "t"); the basic-authentication password (as sent); the query "token" (trimmed).
// Empty when none.
std::string webhookToken(const Request& req);

}  // namespace halvo::api
