#include "api/route_table.h"

#include <cstdio>
#include <cstdlib>

#include "api/respond.h"
#include "api/router.h"

namespace halvo::api {

namespace {

// Where the admin router is mounted.
constexpr std::string_view kAdminPrefix = "/admin/";

// `handler` behind `judge`, which is also the route's judge on the header: a request it let in
// there is not judged again.
Handler behind(platform::http::HeaderJudge judge, Handler handler) {
  return [judge = std::move(judge), handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (!r.letInOnHeader() && !judge(w, r)) return;
    handler(w, r);
  };
}

// A door's route that reads a body is judged on its header before the body is gathered: it
// cannot be let in by a judge it does not have.
void needsJudge(std::string_view pattern, const platform::http::HeaderJudge& judge,
                const RouteBody& body) {
  if (judge || (body.limit == 0 && body.streams == 0)) return;
  std::fprintf(stderr, "api: route \"%.*s\": reads a body behind a door without a judge\n",
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

RouteTable::RouteTable(Gateway& gateway)
    : gateway_(gateway), device_(std::make_shared<Router>()), outer_(std::make_shared<Router>()) {}

RouteTable::~RouteTable() = default;

void RouteTable::device(std::string_view pattern, AuthedFunc handler, RouteBody body) {
  device_->handle(pattern, gateway_.authed(std::move(handler)), gateway_.judgeSession(), body);
}

void RouteTable::deviceOpen(std::string_view pattern, Handler handler, RouteBody body) {
  device_->handle(pattern, std::move(handler), {}, body);
}

void RouteTable::plain(std::string_view pattern, Handler handler, RouteBody body) {
  outer_->handle(pattern, std::move(handler), {}, body);
}

void RouteTable::admin(std::string_view pattern, Handler handler, RouteBody body) {
  admin_.push_back({std::string(pattern), std::move(handler), {}, body});
}

void RouteTable::adminOpen(std::string_view pattern, Handler handler, HeaderJudge judge,
                           RouteBody body) {
  needsJudge(pattern, judge, body);
  adminOpen_.push_back({std::string(pattern), std::move(handler), std::move(judge), body});
}

void RouteTable::adminDoor(std::string_view pattern, HeaderJudge judge, Handler handler,
                           RouteBody body) {
  needsJudge(pattern, judge, body);
  adminOpen_.push_back({std::string(pattern), behind(judge, std::move(handler)), judge, body});
}

void RouteTable::tokenDoor(std::string_view pattern, HeaderJudge judge, Handler handler,
                           RouteBody body) {
  needsJudge(pattern, judge, body);
  outer_->handle(pattern, behind(judge, std::move(handler)), judge, body);
}

Handler RouteTable::handler() {
  // Every request under /admin/ lands on the admin router, whatever its method.
  auto admin = std::make_shared<Router>();
  for (auto& r : admin_) {
    if (guard_) {
      needsJudge(r.pattern, guardJudge_, r.body);
      admin->handle(r.pattern, guard_(std::move(r.handler)), guardJudge_, r.body);
    } else {
      // Without the guard the route answers the plain 404 whatever comes: none of a body is
      // awaited for that.
      Handler absent = [](ResponseWriter& w, Request&) { notFound(w); };
      admin->handle(r.pattern, absent, answerOnHeader(absent));
    }
  }
  for (auto& r : adminOpen_)
    admin->handle(r.pattern, std::move(r.handler), std::move(r.judge), r.body);
  admin_.clear();
  adminOpen_.clear();

  // The outer router: only "/v1/" passes the maintenance gate; the device reads the app needs
  // while maintenance is on are registered on the outer router, and win as the more specific.
  outer_->mount("/v1/", device_,
                gateway_.maintenanceGate(
                    [device = device_](ResponseWriter& w, Request& r) { device->serve(w, r); }),
                gateway_.maintenanceJudge(
                    [device = device_](ResponseWriter& w, Request& r) { return device->judge(w, r); }));
  outer_->handle("GET /admin", [](ResponseWriter& w, Request&) { redirect(w, 302, "/admin/"); });
  outer_->mount(
      kAdminPrefix, admin, [admin](ResponseWriter& w, Request& r) { admin->serve(w, r); },
      [admin](ResponseWriter& w, Request& r) { return admin->judge(w, r); });
  return gateway_.withLogging(
      [outer = outer_](ResponseWriter& w, Request& r) { outer->serve(w, r); });
}

std::vector<std::string> RouteTable::patterns() const { return outer_->patterns(); }

std::function<platform::http::BodyPlan(Request&)> RouteTable::planBody() const {
  return [outer = outer_](Request& r) { return outer->plan(r); };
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
