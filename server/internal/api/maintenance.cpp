/*
 * Keeps an in-memory copy of the stored maintenance document and answers requests with a 503 while
 * it is on. LoadMaintenance fills the copy and WatchMaintenance repeats that at an interval;
 * maintenanceGate and maintenanceJudge read it for each request they see and both answer through
 * writeMaintenance. A failed load leaves the previous copy in force.
 */
#include "api/maintenance.h"

#include "api/gateway.h"
#include "api/respond.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

std::string maintenanceMessage(const store::Maintenance& m) {
  return m.Message.empty() ? std::string(kDefaultMaintenanceMessage) : m.Message;
}

Status Gateway::LoadMaintenance(const Context& ctx) {
  auto doc = store_->Maintenance(ctx);
  if (!doc) return platform::Fail(doc.error());
  if (doc->Enabled) {
    log_.warn("starting in maintenance mode",
              {{"component", "maintenance"}, {"message", doc->Message}});
  }
  maintenance_.set(std::move(*doc));
  return platform::Ok();
}

void Gateway::WatchMaintenance(const Context& ctx, platform::Duration interval) {
  runEvery(ctx, interval, [&] {
    // An error that comes once ctx is done belongs to the shutdown and is not logged.
    if (auto st = LoadMaintenance(ctx); !st && !ctx.done()) {
      log_.warn("maintenance refresh failed",
                {{"component", "maintenance"}, {"error", st.error()}});
    }
  });
}

Handler Gateway::maintenanceGate(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    // One copy serves both the test and the message, so a reload in between cannot mix two states.
    const store::Maintenance m = maintenance_.get();
    if (!m.Enabled) {
      next(w, req);
      return;
    }
    writeMaintenance(w, m);
  };
}

platform::http::HeaderJudge Gateway::maintenanceJudge(platform::http::HeaderJudge next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    const store::Maintenance m = maintenance_.get();
    if (!m.Enabled) return next(w, req);
    writeMaintenance(w, m);
    return false;
  };
}

void Gateway::writeMaintenance(ResponseWriter& w, const store::Maintenance& m) const {
  const std::string message = maintenanceMessage(m);
  w.header().set("Retry-After", "300");
  writeJSON(w, 503, [&](platform::json::Writer& jw) {
    jw.beginObject()
        .key("error")
        .string(message)
        .key("maintenance")
        .boolean(true)
        .key("message")
        .string(message)
        .endObject();
  });
}

}  // namespace halvo::api
