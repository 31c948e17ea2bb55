#include "api/route_table.h"

#include <cstdio>
#include <cstdlib>

#include "api/respond.h"
#include "api/router.h"

namespace halvo::api {

namespace {

// Where the admin router is mounted: all of it is judged on the header.
constexpr std::string_view kAdminPrefix = "/admin/";

// `handler` behind `judge`, which is also the route's judge on the header: a request it let in
// there is not judged again.
Handler behind(platform::http::HeaderJudge judge, Handler handler) {
  return [judge = std::move(judge), handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (!r.letInOnHeader() && !judge(w, r)) return;
    handler(w, r);
  };
}

}  // namespace

RouteTable::RouteTable(Gateway& gateway)
    : gateway_(gateway),
      device_(std::make_shared<Router>()),
      outer_(std::make_shared<Router>()),
      doorPaths_(std::make_shared<std::vector<std::string>>()) {}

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

void RouteTable::adminOpen(std::string_view pattern, Handler handler, HeaderJudge judge) {
  adminOpen_.push_back({std::string(pattern), std::move(handler), std::move(judge)});
}

void RouteTable::adminDoor(std::string_view pattern, HeaderJudge judge, Handler handler) {
  adminOpen_.push_back({std::string(pattern), behind(judge, std::move(handler)), judge});
}

void RouteTable::tokenDoor(std::string_view pattern, HeaderJudge judge, Handler handler) {
  const auto slash = pattern.find('/');
  const std::string_view path = slash == std::string_view::npos ? "" : pattern.substr(slash);
  auto decoded = platform::http::pathUnescape(path);
  // A door is known to the engine by its one path: a pattern matching others would gather
  // their bodies first.
  if (path.empty() || !decoded || path.find_first_of("{}") != std::string_view::npos ||
      path.ends_with('/')) {
    std::fprintf(stderr, "api: token door \"%.*s\": not one exact path\n",
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  outer_->handle(pattern, behind(judge, std::move(handler)), judge);
  doorPaths_->push_back(std::move(*decoded));
}

Handler RouteTable::handler() {
  // Every request under /admin/ lands on the admin router, whatever its method.
  auto admin = std::make_shared<Router>();
  for (auto& [pattern, h] : admin_) {
    if (guard_) {
      admin->handle(pattern, guard_(std::move(h)), guardJudge_);
    } else {
      Handler absent = [](ResponseWriter& w, Request&) { notFound(w); };
      admin->handle(pattern, absent, answerOnHeader(absent));
    }
  }
  for (auto& r : adminOpen_) admin->handle(r.pattern, std::move(r.handler), std::move(r.judge));
  admin_.clear();
  adminOpen_.clear();

  // The outer router: only "/v1/" passes the maintenance gate; the device reads the app needs
  // while maintenance is on are registered on the outer router, and win as the more specific.
  outer_->mount("/v1/", device_,
                gateway_.maintenanceGate(
                    [device = device_](ResponseWriter& w, Request& r) { device->serve(w, r); }));
  outer_->handle("GET /admin", [](ResponseWriter& w, Request&) { redirect(w, 302, "/admin/"); });
  outer_->mount(
      kAdminPrefix, admin, [admin](ResponseWriter& w, Request& r) { admin->serve(w, r); },
      [admin](ResponseWriter& w, Request& r) { return admin->judge(w, r); });
  return gateway_.withLogging(
      [outer = outer_](ResponseWriter& w, Request& r) { outer->serve(w, r); });
}

std::vector<std::string> RouteTable::patterns() const { return outer_->patterns(); }

std::function<bool(const Request&)> RouteTable::headerDoor() const {
  // The router matches decoded segments of a clean path, so every path it gives to a door
  // decodes to the door's path (or begins with the admin prefix).
  return [doors = doorPaths_](const Request& r) {
    const std::string& path = r.path();
    if (path.starts_with(kAdminPrefix)) return true;
    for (const std::string& door : *doors)
      if (path == door) return true;
    return false;
  };
}

platform::http::HeaderJudge RouteTable::judge() const {
  return gateway_.judgeWithLogging(
      [outer = outer_](ResponseWriter& w, Request& r) { return outer->judge(w, r); });
}

platform::http::HeaderJudge RouteTable::answerOnHeader(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    handler(w, r);
    return false;
  };
}

}  // namespace halvo::api
