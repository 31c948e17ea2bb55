// POST /hooks/radarr: Radarr's call after it imported a film. A first import becomes the "NEW
// MOVIE ADDED" alert. The endpoint needs no device session and no maintenance pass; it exists
// only while HALVO_RADARR_WEBHOOK_TOKEN is set, and the body is read only once the token
// matched.
#include "alerts/alerts.h"
#include "api/alerts/alerts_area.h"
#include "api/respond.h"
#include "api/router.h"
#include "api/sessions.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace {

// The password of a "Basic" Authorization header (the scheme in any case); empty when the
// header is not one, does not decode, or has no ":".
std::string basicAuthPassword(const Request& req) {
  const std::string_view auth = req.header().get("Authorization");
  constexpr std::string_view kScheme = "Basic ";
  if (auth.size() < kScheme.size() || !platform::equalFold(auth.substr(0, kScheme.size()), kScheme))
    return {};
  auto decoded = platform::base64Decode(auth.substr(kScheme.size()));
  if (!decoded) return {};
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return decoded->substr(colon + 1);
}

}  // namespace

std::string webhookToken(const Request& req) {
  std::string token(platform::trimSpace(req.header().get("X-Halvo-Token")));
  if (!token.empty()) return token;
  token = bearerToken(req);
  if (!token.empty()) return token;
  token = basicAuthPassword(req);
  if (!token.empty()) return token;
  return std::string(platform::trimSpace(req.query().get("token")));
}

bool AlertsArea::judgeRadarrWebhook(ResponseWriter& w, Request& req) {
  const std::string& configured = gateway_.cfg().RadarrWebhookToken;
  if (configured.empty()) {
    notFound(w);
    return false;
  }
  // Guessed like the admin token: an address that keeps presenting wrong tokens is held off,
  // the right one included, for the rest of its minute.
  if (!tokenLetsIn(webhookTokens_, gateway_, w, req, webhookToken(req), configured,
                   "invalid webhook token"))
    return false;
  return gateway_.letIn(w, req, "radarr token", platform::http::Trust::Trusted);
}

void AlertsArea::handleRadarrWebhook(ResponseWriter& w, Request& req) {
  alerts::RadarrWebhookPayload payload;
  // A body of more than its megabyte is refused whatever it begins with.
  auto doc = readJSONBody(req, PastCap::Fails);
  if (!doc || !platform::json::decode(doc->root(), payload)) {
    writeError(w, 400, "invalid webhook payload");
    return;
  }
  const logging::Logger log = gateway_.loggerFor(req.ctx());
  if (alerts::isRadarrTestEvent(payload.EventType)) {
    log.info("radarr webhook test received");
    writeJSON(w, 200, [](platform::json::Writer& jw) {
      jw.beginObject().key("ok").boolean(true).key("test").boolean(true).endObject();
    });
    return;
  }
  const auto imported = alerts::radarrImportAlert(gateway_.now().utc(), payload);
  const auto window = gateway_.cfg().RadarrAlertWindow;
  const bool announce = imported.announceable && window > platform::Duration::zero();
  if (announce) {
    publishAlert(req.ctx(), imported.alert, window);
    log.info("radarr import announced", {{"movie", imported.alert.Title},
                                         {"alert_id", imported.alert.ID},
                                         {"quality", payload.MovieFile.Quality}});
  }
  writeJSON(w, 200, [&](platform::json::Writer& jw) {
    jw.beginObject().key("ok").boolean(true).key("announced").boolean(announce).endObject();
  });
}

}  // namespace halvo::api
