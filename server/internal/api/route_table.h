// The route table the areas of the HTTP API fill in: each area registers its own routes through
// its `void routes(RouteTable&)`, and the table adds the layers every route of a kind stands
// behind, so an area writes only its pattern and its handler.
//
// The kinds, and what the table puts in front of the handler:
//   device      "/v1/..." of the television's API: the maintenance gate, then the session layer
//               with the update gate (Gateway::authed); the handler gets the caller's session.
//   deviceOpen  "/v1/..." that answers for itself (sign-in): the maintenance gate only.
//   plain       any other path (health, the installer, release downloads, and the few "/v1/"
//               reads the app needs while maintenance is on): nothing.
//   admin       "/admin/api/...": the admin guard (guardAdmin); the plain 404 while no guard
//               is set.
//   adminOpen   "/admin/..." that answers for itself (the console, sign-out).
//   adminDoor   "/admin/..." behind a token of its own instead of the admin guard (the release
//               upload).
//   tokenDoor   a plain route that judges a token in the request's header or target (Radarr's
//               webhook): an exact path, no braces, no prefix.
// Every request passes the request log layer first.
//
// The token doors and everything under "/admin/" (the admin guard's token or console cookie,
// the release token) are judged on their header alone while their body is still coming: the
// engine asks headerDoor() which requests, and judge() judges them, through the route's own
// judge (the guard's, a door's) behind the request log layer. A caller without the credential
// is answered at once, the rest of its body never awaited; a caller let in has its body
// gathered like any other, holding no thread while it comes, and its handler then runs without
// judging the same header again. A request whose body came whole is judged in its handler. Every
// other route's body is gathered first; the device API's session is judged after that, so a
// television on a slow link never holds a thread while it sends.
//
// A pattern registered twice, or malformed, stops the process at start-up (router.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gateway.h"

namespace halvo::api {

class Router;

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

  void device(std::string_view pattern, AuthedFunc handler);
  template <class Area>
  void device(std::string_view pattern, Area& area, DeviceMethod<Area> h) {
    device(pattern, [&area, h](ResponseWriter& w, Request& r, store::Session s) {
      (area.*h)(w, r, std::move(s));
    });
  }
  void deviceOpen(std::string_view pattern, Handler handler);

  void plain(std::string_view pattern, Handler handler);
  template <class Area>
  void plain(std::string_view pattern, Area& area, PlainMethod<Area> h) {
    plain(pattern, bind(area, h));
  }

  void admin(std::string_view pattern, Handler handler);
  template <class Area>
  void admin(std::string_view pattern, Area& area, PlainMethod<Area> h) {
    admin(pattern, bind(area, h));
  }
  // `judge`, when given, judges the route's requests on their header (answerOnHeader for a
  // handler that never reads the body); without one they are let in.
  void adminOpen(std::string_view pattern, Handler handler, HeaderJudge judge = {});
  // A route behind `judge`, which checks the credential and answers a caller it refuses: on
  // the header alone for a request with a body, else before the handler.
  void adminDoor(std::string_view pattern, HeaderJudge judge, Handler handler);
  template <class Area>
  void tokenDoor(std::string_view pattern, Area& area, JudgeMethod<Area> j, PlainMethod<Area> h) {
    tokenDoor(pattern, bind(area, j), bind(area, h));
  }
  void tokenDoor(std::string_view pattern, HeaderJudge judge, Handler handler);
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
  // Which requests with a body the engine has judged on their header (ServerOptions::headerDoor):
  // those whose decoded path is a token door's or lies under "/admin/". A string comparison or
  // two, no allocation; any method, so that a door's 405 is not held behind a body either.
  std::function<bool(const Request&)> headerDoor() const;
  // Their judge (ServerOptions::judgeHeader): the route's own judge, or the router's own answer,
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
  };
  std::vector<std::pair<std::string, Handler>> admin_;  // guarded when the table is built
  std::vector<Route> adminOpen_;
  std::function<Handler(Handler)> guard_;
  HeaderJudge guardJudge_;
  std::shared_ptr<std::vector<std::string>> doorPaths_;  // the token doors' paths
};

}  // namespace halvo::api
