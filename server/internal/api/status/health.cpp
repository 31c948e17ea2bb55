// Health, readiness and the service status the television polls.
#include <array>
#include <functional>

#include "api/features.h"
#include "api/logcontext.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "api/status/emby_health.h"
#include "api/status/status_area.h"
#include "api/update.h"
#include "buildinfo/buildinfo.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/task_pool.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// Each readiness check may take this long; they run side by side, so the answer takes no longer
// either.
constexpr auto kReadyTimeout = std::chrono::seconds(3);

}  // namespace

StatusArea::StatusArea(Gateway& gateway, const FeatureSwitches& features, const PrefsArea& prefs,
                       AlertsArea& alerts, RequestsArea& requests, emby::Client* emby,
                       store::Store* store, cache::Cache* cache, adminevents::Bus* adminEvents)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      features_(features),
      prefs_(prefs),
      alerts_(alerts),
      requests_(requests),
      emby_(emby),
      store_(store),
      cache_(cache),
      adminEvents_(adminEvents) {}

void StatusArea::routes(RouteTable& r) {
  using S = StatusArea;
  // Outside the maintenance gate: the app reads these while maintenance is on.
  r.plain("GET /healthz", *this, &S::handleHealth);
  r.plain("GET /readyz", *this, &S::handleReady);
  r.plain("GET /v1/config", *this, &S::handleRemoteConfig);
  r.plain("GET /v1/update",
          gateway_.identifyOptionalSession(RouteTable::bind(*this, &S::handleUpdate)));
  r.plain("GET /v1/status",
          gateway_.authed([this](ResponseWriter& w, Request& q, store::Session s) {
            handleServiceStatus(w, q, std::move(s));
          }));
  r.device("GET /v1/features", *this, &S::handleFeatures);
  r.admin("POST /admin/api/features", *this, &S::handleAdminFeaturePolicy,
          RouteBody::upTo(kFeaturePolicyBodyLimit));
}

std::string healthBody() {
  std::string body;
  json::Writer jw(body);
  jw.beginObject()
      .key("protocol")
      .int64(kServerProtocol)
      .key("status")
      .string("ok")
      .key("version")
      .string(buildinfo::Version())
      .endObject();
  body.push_back('\n');
  return body;
}

void StatusArea::handleHealth(ResponseWriter& w, Request&) { writeRaw(w, 200, healthBody()); }

void StatusArea::handleReady(ResponseWriter& w, Request& req) {
  const logging::Logger lg = gateway_.loggerFor(req.ctx());

  // The body is for anyone who asks: it says whether a check passed, never the driver's error
  // (addresses, user names, server versions); the cause goes to the log. Each check has its own
  // deadline, so a member that stops answering is the only one reported as timed out.
  const auto check = [&](std::string_view name,
                         const std::function<Status(const Context&)>& ping) -> std::string {
    auto limited = req.ctx().withTimeout(kReadyTimeout);
    const Status st = ping(limited.ctx());
    if (st) return "ok";
    lg.warn("readiness check failed", {{"check", name}, {"error", st.error()}});
    // Redis's client gives up on its own, shorter limit; that is a member not answering too.
    const auto ended = limited.ctx().err();
    const bool timedOut = (ended && ended->is(platform::ErrDeadlineExceeded)) ||
                          st.error().is(platform::redis::ErrTimeout);
    return timedOut ? "timed out" : "unavailable";
  };
  const Status missing = platform::Fail("not configured");
  std::string postgres;
  std::string redis;
  platform::TaskGroup checks(gateway_.tasks());
  checks.spawn([&] {
    postgres =
        check("postgres", [&](const Context& c) { return store_ ? store_->Ping(c) : missing; });
  });
  checks.spawn([&] {
    redis = check("redis", [&](const Context& c) { return cache_ ? cache_->Ping(c) : missing; });
  });
  const std::string emby =
      check("emby", [&](const Context& c) { return emby_ ? emby_->Ping(c) : missing; });
  checks.wait();

  // Emby is reported but never makes the gateway unready: it can serve cached pages and the
  // status without it.
  const int status = postgres == "ok" && redis == "ok" ? 200 : 503;
  writeJSON(w, status, [&](json::Writer& jw) {
    jw.beginObject()
        .key("emby")
        .string(emby)
        .key("postgres")
        .string(postgres)
        .key("redis")
        .string(redis)
        .endObject();
  });
}

void StatusArea::handleServiceStatus(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const store::Maintenance maintenance = gateway_.maintenance().get();
  std::vector<ClientAlert> alerts;
  if (!maintenance.Enabled) alerts = mergeAlerts({publishedAlerts(ctx), sonarrAiredAlerts(ctx)});
  const Compatibility compat = compatibilityFor(req);
  const store::FeaturePolicy policy = features_.currentFeaturePolicy(ctx);
  const std::map<std::string, bool> features =
      featureMap(policy, clientProtocolNumber(req), clientCapabilities(req));
  const EmbyHealthPayload emby = embyHealthFor(embyHealth_.get());
  const std::int64_t preferences = prefs_.preferenceRevisionFor(ctx, session);
  const ThemeStatus theme = prefs_.themeStatusFor(ctx, session);
  const bool requests = requestAllowed(req, session);
  const std::string message =
      maintenance.Enabled ? maintenanceMessage(maintenance) : maintenance.Message;
  const std::string version = buildinfo::Version();

  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject();
    jw.key("alerts").beginArray();
    for (const auto& a : alerts) writeJSON(jw, a);
    jw.endArray();
    jw.key("clientProtocol").string(clientProtocol(req));
    jw.key("clientVersion").string(clientVersion(req));
    jw.key("compatibilityMessage").string(compat.message);
    jw.key("compatible").boolean(compat.compatible);
    jw.key("emby");
    writeJSON(jw, emby);
    jw.key("featureRevision").int64(policy.Revision);
    jw.key("featureSchemaVersion").int64(1);
    jw.key("features").sortedObject(features, [](json::Writer& v, bool on) { v.boolean(on); });
    jw.key("gatewayVersion").string(version);
    jw.key("maintenance").boolean(maintenance.Enabled);
    jw.key("message").string(message);
    jw.key("preferencesRevision").int64(preferences);
    jw.key("requests").beginObject().key("allowed").boolean(requests).endObject();
    jw.key("safeMode").boolean(policy.SafeMode);
    jw.key("serverProtocol").int64(kServerProtocol);
    jw.key("theme")
        .beginObject()
        .key("id")
        .string(theme.ID)
        .key("locked")
        .boolean(theme.Locked)
        .key("revision")
        .string(theme.Revision)
        .key("seasonal")
        .boolean(theme.Seasonal)
        .endObject();
    jw.endObject();
  });
}

}  // namespace halvo::api
