// Method-and-path request routing for the gateway's two routers.
//
// Patterns: "[METHOD ]PATH". PATH begins with "/"; a segment written "{name}" matches one whole
// path segment (its percent-decoded value is then req.pathValue(name)); a PATH ending in "/{$}"
// matches exactly that path with its final slash; any other PATH ending in "/" is a prefix that
// matches every path beginning with it. A pattern without a method matches every method; a GET
// pattern also answers HEAD.
//
// Matching works on the escaped path, one segment at a time, and decodes a segment only to
// compare or hand it over, so an escaped "/" ("%2F") never splits a segment. A braced segment
// never matches a segment that decodes to "." or ".." ("%2E", "%2e%2E"): no handler receives a
// path value that would climb out of the upstream path it is put into. When several
// patterns match, the most specific wins: a pattern with the request's method over one without,
// a literal segment over a braced one, an exact path over a prefix.
//
// The router answers by itself, in plain text:
//   - 301 to the cleaned path (empty, "." or ".." segments, repeated slashes) keeping the query;
//   - 301 to the path with "/" added when only that slash keeps it from a pattern;
//   - 405 "Method Not Allowed" with Allow when the path matches patterns of other methods only;
//   - 404 "404 page not found" otherwise.
// A redirect's Location is always a path on this host: it begins with exactly one "/" and every
// byte that is not plain URL text (a backslash among them) is percent-encoded.
//
// Routes are added while the tree is built; serving only reads it, from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace halvo::api {

namespace detail {
struct RouteNode;  // router.cpp
}

// What a route reads of a request's body, known from its pattern alone, so that the engine
// gathers that much before the handler runs and no more (platform::http::BodyPlan): a caller
// that sends a megabyte to a route that reads a few kilobytes makes the gateway hold a few
// kilobytes.
// Uploads of one route read at once (RouteBody::streamed): each holds a handler thread for as
// long as its client takes to send, so those who may upload (a credential's holders) hold at
// most this many, far below the handlers the televisions need; each route has its own, so that
// one door's uploads never shut out another's.
inline constexpr std::size_t kUploadsAtOnce = 16;

struct RouteBody {
  using OverLimit = platform::http::OverLimit;
  // The most bytes the handler reads, and through which it reads them (the router caps the
  // request's body there, so the handler never names it again): a route's limit is written
  // once, where the route is registered. 0: none. For an upload, the most it may hold
  // (UINT64_MAX: none of the engine's).
  uint64_t limit = 0;
  // What a body longer than `limit` gets. Most routes answer it as their endpoint prescribes
  // from the first `limit` bytes, which are all they are given (RouteReads: a JSON value that
  // ends within them is read, one that runs on is refused). A route whose endpoint answers a
  // body over its limit for its length alone (Radarr's webhook, the uploads) says so: its
  // handler answers it at once (RouteAnswers), or the engine refuses it with 413 naming the
  // limit (Refused, for an endpoint that fixes no answer of its own); either on the header when
  // the declared length says so, after the door has judged the caller.
  OverLimit overLimit = OverLimit::RouteReads;
  // An upload: the handler reads its body from the socket as it comes, beyond what is gathered,
  // at most this many at once (the rest answered 503), in slots of the route's own.
  size_t streams = 0;

  static RouteBody none() { return {}; }
  static RouteBody upTo(uint64_t limit, OverLimit over = OverLimit::RouteReads) {
    return {.limit = limit, .overLimit = over};
  }
  static RouteBody streamed(uint64_t limit, OverLimit over, size_t atOnce = kUploadsAtOnce) {
    return {.limit = limit, .overLimit = over, .streams = atOnce};
  }
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern. A malformed pattern or one registered twice is a programming error:
  // the process stops with a message naming it. `judge`, when given, is the route's door: it
  // judges a request on its header alone (judge below) before the body the route reads (`body`)
  // is gathered; a route that reads a body under a door must have one, or the process stops.
  void handle(std::string_view pattern, platform::http::Handler handler,
              platform::http::HeaderJudge judge = {}, RouteBody body = {});
  // Registers `handler` for a prefix pattern in front of another router (`handler` ends in
  // its serve(), behind whatever layers it adds; `judge`, when given, in its judge()); a request
  // is planned by the inner router's route (plan below). Listings show that router's patterns.
  // A router is mounted once.
  void mount(std::string_view pattern, std::shared_ptr<const Router> inner,
             platform::http::Handler handler, platform::http::HeaderJudge judge = {});

  // Every registered pattern as written, in registration order, a mounted router's patterns in
  // place of its mount: what documents and tests compare the route table with.
  std::vector<std::string> patterns() const;

  // What the route of a request with a body reads of it, from its header alone
  // (platform::http::ServerOptions::planBody): the route found (through mounted routers) is kept
  // on the request, with its path values, so that judge() and serve() do not search again. A
  // request the router answers itself (a redirect, 404, 405) reads none, and is planned
  // without a judge.
  platform::http::BodyPlan plan(platform::http::Request& req) const;
  // Routes one request (or answers it itself, see above). The route's handler reads its body
  // through the route's limit.
  void serve(platform::http::ResponseWriter& w, platform::http::Request& req) const;
  // Routes one request by its header alone, to its route's judge (platform::http::HeaderJudge):
  // what the judge says; false once the router answered itself (none of those answers needs the
  // body), and false with 500 for a route that has no judge: only a route that has one is
  // judged on its header (plan), so a request let in here has passed its own route's door.
  bool judge(platform::http::ResponseWriter& w, platform::http::Request& req) const;

 private:
  struct Tree;
  // The route of a request, with its path values set: the one plan() kept on it, else found
  // now; null once the router answered itself.
  const detail::RouteNode* route(platform::http::ResponseWriter& w,
                                 platform::http::Request& req) const;
  // The route of a request, or what the router answers instead (router.cpp), without answering.
  // Path values go to `values`.
  struct Found;
  Found find(const platform::http::Request& req, std::vector<std::string>& values) const;
  // The router's own answer to a request find() found no route for.
  void answer(platform::http::ResponseWriter& w, const Found& found) const;
  detail::RouteNode* add(std::string_view pattern, platform::http::Handler handler,
                         platform::http::HeaderJudge judge, RouteBody body);
  std::unique_ptr<Tree> tree_;
};

// The answer for a path no route knows: 404, plain text "404 page not found\n".
void notFound(platform::http::ResponseWriter& w);
// A redirect to a path on this host with `status` (301, 302).
void redirect(platform::http::ResponseWriter& w, int status, std::string_view location);

// Go's cleanPath: "/" for an empty path, a leading "/" added, "." and ".." segments and repeated
// slashes resolved, a final "/" kept.
std::string cleanPath(std::string_view path);
// A Location for `escapedPath` (and `rawQuery` when not empty) that can only point at this
// host.
std::string localLocation(std::string_view escapedPath, std::string_view rawQuery);

}  // namespace halvo::api
