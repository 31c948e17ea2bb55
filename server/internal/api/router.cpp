#include "api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace halvo::api {

// One step of the path tree. A node where a pattern ends holds its handler.
struct detail::RouteNode {
  using Node = RouteNode;
  // Literal segments, percent-decoded; "/" stands for the final slash of a "{$}" pattern.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;  // one whole segment
  std::unique_ptr<Node> multi;     // the rest of the path, however long (a prefix pattern)

  platform::http::Handler handler;
  platform::http::HeaderJudge judge;  // the route's door, if it has one
  RouteBody body;
  std::unique_ptr<platform::http::BodySlots> slots;  // for a body it streams
  std::shared_ptr<const Router> inner;               // a mount's
  const void* tree = nullptr;                        // the router's it belongs to
  std::string pattern;
  std::vector<std::string> names;  // braced names, in order
  bool endsInMulti = false;
  std::size_t segments = 0;  // of the pattern, the prefix's rest counted as one
};

namespace {

using Node = detail::RouteNode;

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "api: route pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Path segments decode leniently: a segment that does not decode is used as it came.
std::string unescapeSegment(std::string_view seg) {
  auto decoded = platform::http::pathUnescape(seg);
  return decoded ? std::move(*decoded) : std::string(seg);
}

// The first segment of `path` (which begins with "/"), decoded, and the rest after it; "/"
// and nothing for a path that is only the slash.
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view seg = path.substr(0, slash);
  return {unescapeSegment(seg),
          slash == std::string_view::npos ? std::string_view{} : path.substr(slash)};
}

const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& values) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->handler ? n : nullptr;
  auto [seg, rest] = firstSegment(path);
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (const Node* m = matchPath(it->second.get(), rest, values)) return m;
  }
  // A braced segment never matches the final slash, nor a segment that decodes to "." or ".."
  // ("%2E%2E"): a handler would hand such a value on into an upstream path, where it climbs.
  if (n->wildcard && seg != "/" && seg != "." && seg != "..") {
    values.push_back(std::move(seg));
    if (const Node* m = matchPath(n->wildcard.get(), rest, values)) return m;
    values.pop_back();
  }
  if (n->multi && n->multi->handler) return n->multi.get();
  return nullptr;
}

// Whether the pattern that matched `path` matched all of it (a prefix pattern matches exactly
// only the path that is the prefix itself).
bool exactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->endsInMulti) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->segments == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool plainURLByte(unsigned char c, bool query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
      return true;
    case '?':
      return query;
    default:
      return false;
  }
}

void appendEncoded(std::string& out, std::string_view text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (plainURLByte(c, query)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

void plainText(platform::http::ResponseWriter& w, int status, std::string_view body) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.write(body);
}

}  // namespace

struct Router::Tree {
  // Where this router is mounted in another (Router::mount), so that a route kept on a request
  // leads each router to its own part of the way.
  const Node* mountedAt = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> byMethod;
  std::unique_ptr<Node> anyMethod = std::make_unique<Node>();
  // For listings: each registration's pattern, and the router mounted there, if any.
  std::vector<std::pair<std::string, std::shared_ptr<const Router>>> registered;

  const Node* match(std::string_view method, std::string_view path,
                    std::vector<std::string>& values) const {
    if (auto it = byMethod.find(method); it != byMethod.end()) {
      if (const Node* n = matchPath(it->second.get(), path, values)) return n;
    }
    if (method == "HEAD") {
      if (auto it = byMethod.find("GET"); it != byMethod.end()) {
        if (const Node* n = matchPath(it->second.get(), path, values)) return n;
      }
    }
    return matchPath(anyMethod.get(), path, values);
  }

  // The methods whose patterns match the path (or the path with a final slash added), HEAD
  // included with GET, in ascending order.
  std::vector<std::string> allowed(std::string_view path) const {
    std::set<std::string> methods;
    std::vector<std::string> scratch;
    const std::string withSlash = std::string(path) + "/";
    for (const auto& [method, root] : byMethod) {
      scratch.clear();
      if (matchPath(root.get(), path, scratch) ||
          (!path.ends_with('/') && matchPath(root.get(), withSlash, scratch)))
        methods.insert(method);
    }
    if (methods.contains("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Router::Router() : tree_(std::make_unique<Tree>()) {}
Router::~Router() = default;

void Router::handle(std::string_view pattern, platform::http::Handler handler,
                    platform::http::HeaderJudge judge, RouteBody body) {
  (void)add(pattern, std::move(handler), std::move(judge), body);
}

detail::RouteNode* Router::add(std::string_view pattern, platform::http::Handler handler,
                               platform::http::HeaderJudge judge, RouteBody body) {
  std::string_view method;
  std::string_view path = pattern;
  if (const auto space = pattern.find(' '); space != std::string_view::npos) {
    method = pattern.substr(0, space);
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path.front() != '/') badPattern(pattern, "path must begin with /");
  if (!handler) badPattern(pattern, "no handler");

  Node* n;
  if (method.empty()) {
    n = tree_->anyMethod.get();
  } else {
    auto& root = tree_->byMethod[std::string(method)];
    if (!root) root = std::make_unique<Node>();
    n = root.get();
  }

  std::vector<std::string> names;
  std::size_t segments = 0;
  bool multi = false;
  std::string_view rest = path.substr(1);
  while (true) {
    if (rest.empty()) {  // the pattern ended in "/": a prefix
      if (!n->multi) n->multi = std::make_unique<Node>();
      n = n->multi.get();
      multi = true;
      ++segments;
      break;
    }
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    ++segments;
    if (seg == "{$}") {
      if (slash != std::string_view::npos) badPattern(pattern, "{$} not at the end");
      auto& child = n->literals["/"];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
      break;
    }
    if (seg.empty()) badPattern(pattern, "empty segment");
    if (seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}') badPattern(pattern, "bad wildcard");
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) badPattern(pattern, "bad segment");
      auto& child = n->literals[unescapeSegment(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (n->handler) badPattern(pattern, fmt::format("already registered as \"{}\"", n->pattern));
  n->handler = std::move(handler);
  n->judge = std::move(judge);
  n->body = body;
  if (body.streams > 0) n->slots = std::make_unique<platform::http::BodySlots>(body.streams);
  n->tree = tree_.get();
  n->pattern = std::string(pattern);
  n->names = std::move(names);
  n->endsInMulti = multi;
  n->segments = segments;
  tree_->registered.emplace_back(std::string(pattern), nullptr);
  return n;
}

void Router::mount(std::string_view pattern, std::shared_ptr<const Router> inner,
                   platform::http::Handler handler, platform::http::HeaderJudge judge) {
  if (inner->tree_->mountedAt != nullptr) badPattern(pattern, "router mounted twice");
  Node* n = add(pattern, std::move(handler), std::move(judge), {});
  inner->tree_->mountedAt = n;
  n->inner = inner;
  tree_->registered.back().second = std::move(inner);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& [pattern, inner] : tree_->registered) {
    if (!inner) {
      out.push_back(pattern);
      continue;
    }
    auto below = inner->patterns();
    out.insert(out.end(), std::make_move_iterator(below.begin()),
               std::make_move_iterator(below.end()));
  }
  return out;
}

// What the tree says of a request: the route that serves it, or else what the router answers
// itself (a 301 to `location` when it redirects, else a 404 or 405 for `path`).
struct Router::Found {
  const Node* route = nullptr;
  std::string location;
  std::string path;  // cleaned
};

namespace {

// The path values of the route `n` found, handed to the request.
void giveValues(platform::http::Request& req, const Node& n, std::vector<std::string>& values) {
  for (std::size_t i = 0; i < n.names.size() && i < values.size(); ++i)
    req.setPathValue(n.names[i], std::move(values[i]));
}

}  // namespace

platform::http::BodyPlan Router::plan(platform::http::Request& req) const {
  std::vector<std::string> values;
  const Node* n = find(req, values).route;
  // Through the routers mounted on the way, to the route that serves the request.
  while (n != nullptr) {
    giveValues(req, *n, values);
    req.setRoute(n);
    if (!n->inner) break;
    values.clear();
    n = n->inner->find(req, values).route;
  }
  if (n == nullptr) return {};  // a router answers it itself
  return {.limit = n->body.limit,
          .overLimit = n->body.overLimit,
          .streams = n->slots.get(),
          .judge = bool(n->judge)};
}

void Router::serve(platform::http::ResponseWriter& w, platform::http::Request& req) const {
  const Node* n = route(w, req);
  if (n == nullptr) return;
  // The handler reads no more than its route said it would: what the engine gathered, or what
  // an upload may hold.
  if (!n->inner && n->body.limit != UINT64_MAX) req.setBodyLimit(n->body.limit);
  n->handler(w, req);
}

bool Router::judge(platform::http::ResponseWriter& w, platform::http::Request& req) const {
  const Node* n = route(w, req);
  if (n == nullptr) return false;
  if (!n->judge) {
    // Never asked (a route without a door is not judged on its header): refused all the same,
    // so that a route cannot be let in by a door it does not have.
    plainText(w, 500, "500 Internal Server Error\n");
    return false;
  }
  return n->judge(w, req);
}

const detail::RouteNode* Router::route(platform::http::ResponseWriter& w,
                                       platform::http::Request& req) const {
  // The route plan() kept, or the mount on its way that is this router's.
  for (auto* n = static_cast<const Node*>(req.route()); n != nullptr;
       n = static_cast<const Tree*>(n->tree)->mountedAt) {
    if (n->tree == tree_.get()) return n;
  }
  std::vector<std::string> values;
  const Found found = find(req, values);
  if (found.route == nullptr) {
    answer(w, found);
    return nullptr;
  }
  giveValues(req, *found.route, values);
  return found.route;
}

Router::Found Router::find(const platform::http::Request& req,
                           std::vector<std::string>& values) const {
  const std::string& escaped = req.rawPath();
  Found found{.path = cleanPath(escaped)};
  const std::string& path = found.path;
  const Node* n = tree_->match(req.method(), path, values);
  if (!exactMatch(n, path) && !path.ends_with('/')) {
    const std::string withSlash = path + "/";
    std::vector<std::string> ignored;
    if (exactMatch(tree_->match(req.method(), withSlash, ignored), withSlash)) {
      found.location = localLocation(withSlash, req.rawQuery());
      return found;
    }
  }
  if (path != escaped) {
    found.location = localLocation(path, req.rawQuery());
    return found;
  }
  found.route = n;
  return found;
}

void Router::answer(platform::http::ResponseWriter& w, const Found& found) const {
  if (!found.location.empty()) {
    redirect(w, 301, found.location);
    return;
  }
  const auto methods = tree_->allowed(found.path);
  if (methods.empty()) {
    notFound(w);
    return;
  }
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().set("Allow", std::move(allow));
  plainText(w, 405, "Method Not Allowed\n");
}

void notFound(platform::http::ResponseWriter& w) { plainText(w, 404, "404 page not found\n"); }

void redirect(platform::http::ResponseWriter& w, int status, std::string_view location) {
  w.header().set("Location", std::string(location));
  plainText(w, status, std::string(platform::http::statusText(status)) + "\n");
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string localLocation(std::string_view escapedPath, std::string_view rawQuery) {
  // One leading slash, whatever came: "//host" and "/\host" would leave this host.
  while (!escapedPath.empty() && escapedPath.front() == '/') escapedPath.remove_prefix(1);
  std::string out = "/";
  appendEncoded(out, escapedPath, false);
  if (!rawQuery.empty()) {
    out.push_back('?');
    appendEncoded(out, rawQuery, true);
  }
  return out;
}

}  // namespace halvo::api
