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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace halvo::api {

namespace detail {
struct RouteNode;  // router.cpp
}

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern. A malformed pattern or one registered twice is a programming error:
  // the process stops with a message naming it. `judge`, when given, is the route's door: it
  // judges a request on its header alone (judge below).
  void handle(std::string_view pattern, platform::http::Handler handler,
              platform::http::HeaderJudge judge = {});
  // Registers `handler` for a prefix pattern in front of another router (`handler` ends in
  // its serve(), behind whatever layers it adds; `judge`, when given, in its judge());
  // listings show that router's patterns.
  void mount(std::string_view pattern, std::shared_ptr<const Router> inner,
             platform::http::Handler handler, platform::http::HeaderJudge judge = {});

  // Every registered pattern as written, in registration order, a mounted router's patterns in
  // place of its mount: what documents and tests compare the route table with.
  std::vector<std::string> patterns() const;

  // Routes one request (or answers it itself, see above).
  void serve(platform::http::ResponseWriter& w, platform::http::Request& req) const;
  // Routes one request by its header alone, to its route's judge (platform::http::HeaderJudge):
  // what the judge says; true for a route without one; false once the router answered itself
  // (none of those answers needs the body).
  bool judge(platform::http::ResponseWriter& w, platform::http::Request& req) const;

 private:
  struct Tree;
  // The route of a request, with its path values set; null once the router answered itself.
  const detail::RouteNode* route(platform::http::ResponseWriter& w,
                                 platform::http::Request& req) const;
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
