#include "adminevents/bus.h"
#include "api/api.h"
#include "library/syncer.h"

namespace halvo::api {

void Server::AnnounceServerStart(std::string_view version) {
  store::AdminEvent event;
  event.Type = "server.started";
  event.Severity = "info";
  event.Title = "Halvo server started";
  event.Summary = "The gateway is running version " + std::string(version) + ".";
  event.Actor = "halvo-server";
  event.Link = "/admin";
  event.Metadata = adminevents::Meta({{"version", std::string(version)}});
  // The bus gives the record its own time limit; the start must not be held up by it either
  // way, and nothing here depends on a caller's context.
  adminevents::Publish(adminEvents_, Context::background(), std::move(event));
}

// The library alert is raised here once client alerts exist; until then an import announces
// nothing to the televisions.
void Server::AnnounceLibrarySync(const Context&, const library::Result&) {}

}  // namespace halvo::api
