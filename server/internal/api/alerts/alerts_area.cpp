// The published alerts' document, the status list and the announcements.
#include "api/alerts/alerts_area.h"

#include "airing/rows.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/shows/shows_area.h"
#include "cache/cache.h"
#include "library/syncer.h"
#include "platform/json/decode.h"

namespace halvo::api {

// Publishing reads the whole cached document, merges one alert into it and writes it back under
// alertMu_, while readers decode it without the lock and drop expired entries by the gateway's
// clock. The announcements build an alert and hand it to that one publishing path. Alerts of aired
// episodes take another way: they are worked out from the Sonarr row on each call and are not
// stored.
AlertsArea::AlertsArea(Gateway& gateway, store::Store* store, cache::Cache* cache, ShowsArea& shows)
    : gateway_(gateway),
      cache_(cache),
      shows_(shows),
      webhookTokens_("webhook", "too many wrong webhook tokens",
                     gateway.log().with({{"component", "webhooks"}}),
                     tokenDoorOptions(gateway, store)) {}

Status AlertsArea::LoadProvenSources(const Context& ctx) { return webhookTokens_.loadProven(ctx); }

void AlertsArea::routes(RouteTable& table) {
  table.admin("POST /admin/api/deployment-alert", *this, &AlertsArea::handleAdminDeploymentAlert);
  table.tokenDoor("POST /hooks/radarr", *this, &AlertsArea::judgeRadarrWebhook,
                  &AlertsArea::handleRadarrWebhook,
                  // A body of more than its megabyte is refused for its length alone.
                  RouteBody::upTo(kRadarrWebhookBodyLimit, RouteBody::OverLimit::RouteAnswers));
}

std::vector<alerts::StoredAlert> AlertsArea::storedAlerts(const Context& ctx) const {
  // No cache, a failed read and a document that doesn't decode all give an empty list, so callers
  // have no error to handle.
  if (cache_ == nullptr) return {};
  auto bytes = cache_->Get(ctx, alerts::kDocumentKey);
  if (!bytes) return {};
  auto doc = alerts::decodeDocument(*bytes);
  if (!doc) return {};
  return std::move(*doc);
}

std::vector<alerts::ClientAlert> AlertsArea::publishedAlerts(const Context& ctx) const {
  return alerts::liveAlerts(storedAlerts(ctx), gateway_.now());
}

void AlertsArea::publishAlert(const Context& ctx, const alerts::ClientAlert& alert,
                              platform::Duration window) {
  if (window <= platform::Duration::zero() || alert.ID.empty() || cache_ == nullptr) return;
  // Held from the read to the write: two publishers that both started from the old document would
  // otherwise each store it without the other's alert.
  std::lock_guard lock(alertMu_);
  const platform::Time now = gateway_.now().utc();
  const auto next = alerts::appendAlert(storedAlerts(ctx), alert, now.add(window), now);
  const std::string text = alerts::encodeDocument(next);
  // The key has to outlive its longest entry, not just the new one: a 10-minute alert added while
  // another has 2 h 55 min left must not shorten the document's life to its own.
  const auto lifetime = alerts::documentLifetime(next, window, now);
  if (auto st = cache_->Set(ctx, alerts::kDocumentKey, text, lifetime); !st) {
    gateway_.loggerFor(ctx).warn("alert store failed", {{"error", st.error()}});
  }
}

std::vector<alerts::ClientAlert> AlertsArea::sonarrAiredAlerts(const Context& ctx) {
  const auto window = gateway_.cfg().SonarrAlertWindow;
  // Checked first, so a switched-off window costs no Sonarr lookup.
  if (window <= platform::Duration::zero()) return {};
  auto row = shows_.sonarrAiringTodayRow(ctx);
  // Two levels: the outer result is an error, which is logged; an empty value inside means Sonarr
  // isn't set up, which is normal and silent.
  if (!row) {
    gateway_.loggerFor(ctx).warn("sonarr alerts unavailable", {{"error", row.error()}});
    return {};
  }
  if (!*row) return {};  // no Sonarr
  std::vector<alerts::AiredEpisode> items;
  for (const std::string& raw : (*row)->Items) {
    alerts::AiredEpisode item;
    // An item that doesn't decode is left out and the rest still count.
    if (platform::json::unmarshal(raw, item)) items.push_back(std::move(item));
  }
  // The clock is moved to Sonarr's time zone because the message names a local time of day.
  return alerts::buildSonarrAlerts(items, gateway_.now().in(gateway_.cfg().SonarrLocation), window);
}

void AlertsArea::AnnounceDeployment(const Context& ctx) {
  publishAlert(ctx, alerts::deploymentAlert(gateway_.now()), alerts::kDeploymentWindow);
}

void AlertsArea::AnnounceLibrarySync(const Context& ctx, const library::Result& result) {
  // Only Changed counts: an import that removed 5 titles and changed none is not announced.
  if (result.Changed <= 0) return;
  publishAlert(ctx, alerts::libraryAlert(gateway_.now(), result.Changed), alerts::kLibraryWindow);
}

void AlertsArea::handleAdminDeploymentAlert(ResponseWriter& w, Request& req) {
  // publishAlert returns silently without a cache, so the endpoint has to find this out itself to
  // answer 503.
  if (cache_ == nullptr) {
    writeError(w, 503, "alerts are unavailable without Redis");
    return;
  }
  AnnounceDeployment(req.ctx());
  gateway_.loggerFor(req.ctx()).warn(
      "deployment announced to clients",
      {{"window", platform::formatDuration(alerts::kDeploymentWindow)}});
  // Built a second time for its title and message only; its id and time are not sent.
  const alerts::ClientAlert shown = alerts::deploymentAlert(gateway_.now());
  writeJSON(w, 202, [&](platform::json::Writer& jw) {
    jw.beginObject();
    jw.key("status").string("announced");
    jw.key("title").string(shown.Title);
    jw.key("message").string(shown.Message);
    jw.endObject();
  });
}

}  // namespace halvo::api
