// GET /v1/update: what the update policy says to the app that asks (nothing, optional or
// mandatory, with the version and where to get it).
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/status/status_area.h"
#include "api/update.h"

namespace halvo::api {

void StatusArea::handleUpdate(ResponseWriter& w, Request& req) {
  const appupdate::Decision decision = gateway_.updateDecision(req);
  if (!decision.Status.empty() && decision.Status != appupdate::kStatusNone) {
    gateway_.loggerFor(req.ctx()).info("update offered",
                                       {{"status", decision.Status},
                                        {"from", clientLogValue(clientVersion(req))},
                                        {"to", decision.Version}});
  }
  writeJSON(w, 200, decision);
}

}  // namespace halvo::api
