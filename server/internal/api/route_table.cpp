#include "api/route_table.h"

#include "api/respond.h"
#include "api/router.h"

namespace halvo::api {

RouteTable::RouteTable(Gateway& gateway)
    : gateway_(gateway), device_(std::make_shared<Router>()), outer_(std::make_shared<Router>()) {}

RouteTable::~RouteTable() = default;

void RouteTable::device(std::string_view pattern, AuthedFunc handler) {
  device_->handle(pattern, gateway_.authed(std::move(handler)));
}

void RouteTable::deviceOpen(std::string_view pattern, Handler handler) {
  device_->handle(pattern, std::move(handler));
}

void RouteTable::plain(std::string_view pattern, Handler handler) {
  outer_->handle(pattern, std::move(handler));
}

void RouteTable::admin(std::string_view pattern, Handler handler) {
  admin_.emplace_back(pattern, std::move(handler));
}

void RouteTable::adminOpen(std::string_view pattern, Handler handler) {
  adminOpen_.emplace_back(pattern, std::move(handler));
}

Handler RouteTable::handler() {
  // Every request under /admin/ lands on the admin router, whatever its method.
  auto admin = std::make_shared<Router>();
  for (auto& [pattern, h] : admin_) {
    if (guard_) {
      admin->handle(pattern, guard_(std::move(h)));
    } else {
      admin->handle(pattern, [](ResponseWriter& w, Request&) { notFound(w); });
    }
  }
  for (auto& [pattern, h] : adminOpen_) admin->handle(pattern, std::move(h));
  admin_.clear();
  adminOpen_.clear();

  // The outer router: only "/v1/" passes the maintenance gate; the device reads the app needs
  // while maintenance is on are registered on the outer router, and win as the more specific.
  outer_->mount("/v1/", device_,
                gateway_.maintenanceGate(
                    [device = device_](ResponseWriter& w, Request& r) { device->serve(w, r); }));
  outer_->handle("GET /admin", [](ResponseWriter& w, Request&) { redirect(w, 302, "/admin/"); });
  outer_->mount("/admin/", admin, [admin](ResponseWriter& w, Request& r) { admin->serve(w, r); });
  return gateway_.withLogging(
      [outer = outer_](ResponseWriter& w, Request& r) { outer->serve(w, r); });
}

std::vector<std::string> RouteTable::patterns() const { return outer_->patterns(); }

}  // namespace halvo::api
