// The route table the areas of the HTTP API fill in: each area registers its own routes through
// its `void routes(RouteTable&)`, and the table adds the layers every route of a kind stands
// behind, so an area writes only its pattern and its handler.
//
// The kinds, and what the table puts in front of the handler:
//   device      "/v1/..." of the television's API: the maintenance gate, then the session layer
//               with the update gate (Gateway::authed, and Gateway::judgeSession on the header);
//               the handler gets the caller's session.
//   deviceOpen  "/v1/..." that answers for itself (sign-in): the maintenance gate only.
//   plain       any other path (health, the installer, release downloads, and the few "/v1/"
//               reads the app needs while maintenance is on): nothing.
//   admin       "/admin/api/...": the admin guard (guardAdmin); the plain 404 while no guard
//               is set.
//   adminOpen   "/admin/..." that answers for itself (the console, sign-out).
//   adminDoor   "/admin/..." behind a token of its own instead of the admin guard (the release
//               upload).
//   tokenDoor   a plain route that judges a token in the request's header or target (Radarr's
//               webhook).
// Every request passes the request log layer first.
//
// Each route says what it reads of a request's body (RouteBody: at most so many bytes, the cap
// its handler reads through, or an upload it streams; none unless said), and the engine learns
// it from the header (planBody()): it gathers that much, holding no thread while it comes, and
// no more. A body longer than that is answered by its route as its endpoint prescribes, from
// what the route reads of it; only an upload may be refused on its header for its declared
// length (413 naming the limit, or its own answer), once its door has judged the caller. The
// router caps the body the handler reads at the same limit, so the handler never names it: a
// route's limit is written once, at its registration. The route found for the header is kept on the request, so that the
// judge and the handler do not search again.
//
// Every route whose caller a credential lets in is judged on its header alone while the body it
// reads is still coming: the device routes (the television's session, behind the maintenance
// gate), the token doors and everything under "/admin/" (the admin guard's token or console
// cookie, the release token). judge() judges them, through the route's own judge (the session
// layer's, the guard's, a door's) behind the request log layer. A caller without the credential
// is answered at once, the rest of its body never awaited; a caller let in has its body gathered
// like any other, counted as its credential's share of the engine's memory, and its handler then
// runs without judging the same header again. A request whose body came whole, or whose route
// reads none, is judged in its handler. A door's route that reads a body cannot be registered
// without its judge. The routes that answer for themselves (the sign-in) read no more than a
// connection's free share, so their bodies are gathered first.

// A pattern registered twice, or malformed, stops the process at start-up (router.h), and so
// does a door's route that reads a body without a judge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gateway.h"
#include "api/router.h"

namespace halvo::api {

class RouteTable {
 public:
  template <class Area>
  using DeviceMethod = void (Area::*)(ResponseWriter&, Request&, store::Session);
  template <class Area>
  using PlainMethod = void (Area::*)(ResponseWriter&, Request&);
  template <class Area>
  using JudgeMethod = bool (Area::*)(ResponseWriter&, Request&);
  using HeaderJudge = platform::http::HeaderJudge;

  explicit RouteTable(Gateway& gateway);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  void device(std::string_view pattern, AuthedFunc handler, RouteBody body = {});
  template <class Area>
  void device(std::string_view pattern, Area& area, DeviceMethod<Area> h, RouteBody body = {}) {
    device(
        pattern,
        [&area, h](ResponseWriter& w, Request& r, store::Session s) {
          (area.*h)(w, r, std::move(s));
        },
        body);
  }
  void deviceOpen(std::string_view pattern, Handler handler, RouteBody body = {});

  void plain(std::string_view pattern, Handler handler, RouteBody body = {});
  template <class Area>
  void plain(std::string_view pattern, Area& area, PlainMethod<Area> h, RouteBody body = {}) {
    plain(pattern, bind(area, h), body);
  }

  void admin(std::string_view pattern, Handler handler, RouteBody body = {});
  template <class Area>
  void admin(std::string_view pattern, Area& area, PlainMethod<Area> h, RouteBody body = {}) {
    admin(pattern, bind(area, h), body);
  }
  // `judge`, when given, judges the route's requests on their header (answerOnHeader for a
  // handler whose answer never depends on a body); a route that reads a body must have one.
  void adminOpen(std::string_view pattern, Handler handler, HeaderJudge judge = {},
                 RouteBody body = {});
  // A route behind `judge`, which checks the credential and answers a caller it refuses: on
  // the header alone while the body the route reads is coming, else before the handler.
  void adminDoor(std::string_view pattern, HeaderJudge judge, Handler handler, RouteBody body = {});
  template <class Area>
  void tokenDoor(std::string_view pattern, Area& area, JudgeMethod<Area> j, PlainMethod<Area> h,
                 RouteBody body = {}) {
    tokenDoor(pattern, bind(area, j), bind(area, h), body);
  }
  void tokenDoor(std::string_view pattern, HeaderJudge judge, Handler handler, RouteBody body = {});
  // The guard every admin route stands behind (the admin area's), and its judge of a request
  // on its header alone: the guard does not judge again a request its judge let in
  // (Request::letInOnHeader).
  void guardAdmin(std::function<Handler(Handler)> guard, HeaderJudge judge) {
    guard_ = std::move(guard);
    guardJudge_ = std::move(judge);
  }

  // The complete request handler: the request log layer around the outer router, which holds
  // every route registered. Call once, after every area has registered; the handler keeps the
  // routers alive and refers to the gateway, which must outlive it.
  Handler handler();
  // Every pattern the built table serves, in registration order (the device and admin routes
  // in place of their prefixes): after handler(), for a walk of the whole table.
  std::vector<std::string> patterns() const;
  // What the route of a request with a body reads of it (ServerOptions::planBody): its limit or
  // its upload slots, and whether its door judges it on its header. One search of the table,
  // which the judge and the handler then reuse. After handler().
  std::function<platform::http::BodyPlan(Request&)> planBody() const;
  // The judge of the requests planned so (ServerOptions::judgeHeader): the route's own judge,
  // behind the request log layer. After handler().
  HeaderJudge judge() const;
  // A judge that answers every request with `handler` at once: for a route whose answer never
  // depends on the body.
  static HeaderJudge answerOnHeader(Handler handler);

  template <class Area>
  static Handler bind(Area& area, PlainMethod<Area> h) {
    return [&area, h](ResponseWriter& w, Request& r) { (area.*h)(w, r); };
  }
  template <class Area>
  static HeaderJudge bind(Area& area, JudgeMethod<Area> j) {
    return [&area, j](ResponseWriter& w, Request& r) { return (area.*j)(w, r); };
  }

 private:
  Gateway& gateway_;
  std::shared_ptr<Router> device_;
  std::shared_ptr<Router> outer_;
  struct Route {
    std::string pattern;
    Handler handler;
    HeaderJudge judge;
    RouteBody body;
  };
  std::vector<Route> admin_;  // guarded when the table is built
  std::vector<Route> adminOpen_;
  std::function<Handler(Handler)> guard_;
  HeaderJudge guardJudge_;
};

}  // namespace halvo::api
