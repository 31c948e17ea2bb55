// The service status's inputs that other features own. Until a feature is built its operation
// here gives what the feature gives when it has nothing to say (no alerts, revision 0, an empty
// theme summary); it is never made to look as if it worked.
#include "api/status/status_sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/alerts/alerts_area.h"
#include "api/logcontext.h"
#include "api/requests/requests_area.h"
#include "api/status/status_area.h"
#include "library/syncer.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

// --- seams: what the alerts and requests areas give the status, and features not built yet ---

std::vector<ClientAlert> StatusArea::publishedAlerts(const Context& ctx) const {
  return alerts_.publishedAlerts(ctx);
}

std::vector<ClientAlert> StatusArea::sonarrAiredAlerts(const Context& ctx) const {
  return alerts_.sonarrAiredAlerts(ctx);
}

void StatusArea::publishAlert(const Context& ctx, const ClientAlert& alert,
                              platform::Duration window) {
  alerts_.publishAlert(ctx, alert, window);
}

void StatusArea::AnnounceLibrarySync(const Context& ctx, const library::Result& result) {
  alerts_.AnnounceLibrarySync(ctx, result);
}

bool StatusArea::requestAllowed(const Request& req, const store::Session& session) const {
  return requests_.requestAllowed(req, session);
}

}  // namespace halvo::api
