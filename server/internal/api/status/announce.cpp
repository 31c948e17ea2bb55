#include "adminevents/bus.h"
#include "api/status/status_area.h"

namespace halvo::api {

void StatusArea::AnnounceServerStart(std::string_view version) {
  store::AdminEvent event;
  event.Type = "server.started";
  event.Severity = "info";
  event.Title = "Halvo server started";
  event.Summary = "The gateway is running version " + std::string(version) + ".";
  event.Actor = "halvo-server";
  event.Link = "/admin";
  event.Metadata = adminevents::Meta({{"version", std::string(version)}});
  // The announcement belongs to no request; the bus puts its own limit on recording it.
  adminevents::Publish(adminEvents_, Context::background(), std::move(event));
}

}  // namespace halvo::api
