#include "platform/http/reverse_proxy.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/text.h"

namespace halvo::platform::http {
namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
    "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
    "Upgrade"};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.values(name)) {
    while (!v.empty()) {
      const auto comma = v.find(',');
      if (asciiEqualFold(trimOWS(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Drops the hop-by-hop fields and those the Connection field names.
void removeHopByHop(Header& h) {
  std::vector<std::string> named;
  for (std::string_view v : h.values("Connection")) {
    while (!v.empty()) {
      const auto comma = v.find(',');
      if (auto f = trimOWS(v.substr(0, comma)); !f.empty()) named.emplace_back(f);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& f : named) h.del(f);
  for (auto f : kHopHeaders) h.del(f);
}

// The request's body as the upstream call pulls it, remembering why it stopped early, if it
// did: the client's failure, not the transport's, decides the answer then.
class RequestBody final : public BodyReader {
 public:
  explicit RequestBody(Request& req) : req_(req) {}
  Result<size_t> read(std::span<char> buf) override {
    auto n = req_.readBody(buf);
    if (!n) {
      failure_ = n.error();
    } else if (*n == 0) {
      ended_ = true;
    }
    return n;
  }

  // Why the body stopped short of its end, if it did, once the call under it ended. A client
  // that hangs up has the request's context cancelled, which can stop the call before the body's
  // next read tells of it: the body is then read on past what the client sent before it left
  // (nothing more comes; the cap bounds it), so that its own failure (ErrClientGone) is told.
  std::optional<Error> whyStopped(const Context& ctx) {
    if (failure_ || ended_) return failure_;
    if (auto why = ctx.err(); !why || !why->is(ErrCanceled)) return std::nullopt;
    std::array<char, 16384> rest;
    while (!failure_ && !ended_) (void)read(rest);
    return failure_;
  }

 private:
  Request& req_;
  std::optional<Error> failure_;
  bool ended_ = false;
};

void answerTooLarge(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(413);
  (void)w.write("request body too large\n");
}

std::string joinPaths(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The host part of "ip:port" or "[v6]:port".
std::string peerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  const auto colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}

}  // namespace

struct ReverseProxy::Impl {
  std::string origin;  // scheme://authority
  std::string path;    // escaped
  std::string query;   // raw
  ReverseProxyOptions opts;
  Client client;

  Impl(std::string o, std::string p, std::string q, ReverseProxyOptions options, ClientOptions co)
      : origin(std::move(o)), path(std::move(p)), query(std::move(q)), opts(std::move(options)),
        client(std::move(co)) {}

  void fail(ResponseWriter& w, Request& req, const Error& err) const {
    if (opts.onError) {
      opts.onError(w, req, err);
    } else if (!w.wroteHeader()) {
      w.WriteHeader(502);
    }
  }
};

ReverseProxy::ReverseProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReverseProxy::~ReverseProxy() = default;

Result<std::unique_ptr<ReverseProxy>> ReverseProxy::singleHost(std::string_view target,
                                                               ReverseProxyOptions options) {
  auto u = boost::urls::parse_uri(target);
  if (!u) return Fail("parse " + quote(target) + ": invalid URL");
  if (!u->has_authority() || u->encoded_host().empty())
    return Fail("parse " + quote(target) + ": no host");
  // Scheme and host only: user information in the address is not sent on.
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  ClientOptions co = options.client;
  co.followRedirects = false;
  auto impl = std::make_unique<Impl>(std::move(origin), std::string(u->encoded_path()),
                                     std::string(u->encoded_query()), std::move(options), co);
  return std::unique_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

void ReverseProxy::serve(ResponseWriter& w, Request& req) {
  const Impl& p = *impl_;
  ClientRequest out;
  out.method = req.method();
  std::string url = p.origin + joinPaths(p.path, req.rawPath());
  if (p.query.empty() || req.rawQuery().empty()) {
    const std::string& q = p.query.empty() ? req.rawQuery() : p.query;
    if (!q.empty()) url += "?" + q;
  } else {
    url += "?" + p.query + "&" + req.rawQuery();
  }
  out.url = std::move(url);

  out.headers = req.header();
  const bool teTrailers = hasToken(out.headers, "Te", "trailers");
  removeHopByHop(out.headers);
  if (teTrailers) out.headers.set("Te", "trailers");
  // Framing is the transport's to write, from the length the client declared.
  out.headers.del("Content-Length");
  out.headers.del("Expect");
  if (!req.host().empty()) out.headers.set("Host", req.host());
  if (const std::string client = peerHost(req.remoteAddr()); !client.empty()) {
    std::string forwarded;
    for (std::string_view prior : out.headers.values("X-Forwarded-For")) {
      forwarded.append(prior).append(", ");
    }
    out.headers.set("X-Forwarded-For", forwarded + client);
  }
  if (p.opts.rewrite) p.opts.rewrite(out.headers);

  std::shared_ptr<RequestBody> body;
  if (req.contentLength().value_or(1) > 0) {
    if (req.contentLength() > p.opts.maxRequestBody) {
      answerTooLarge(w);
      return;
    }
    req.setBodyLimit(p.opts.maxRequestBody);
    body = std::make_shared<RequestBody>(req);
    out.bodySource = body;
    out.bodyLength = req.contentLength();
  }

  auto stream = impl_->client.open(req.ctx(), std::move(out));
  if (!stream) {
    if (auto failure = body ? body->whyStopped(req.ctx()) : std::nullopt) {
      if (failure->is(ErrBodyTooLarge)) {
        answerTooLarge(w);
        return;
      }
      // An upload its client gave up says so (ErrClientGone): that client's doing, not the
      // upstream's.
      impl_->fail(w, req, *failure);
      return;
    }
    impl_->fail(w, req, stream.error());
    return;
  }

  Header answer = stream->headers();
  removeHopByHop(answer);
  for (const auto& f : answer.fields()) w.header().add(f.name, f.value);
  const bool lengthKnown = !answer.get("Content-Length").empty();
  const bool flushEach =
      !lengthKnown || toLower(answer.get("Content-Type")).starts_with("text/event-stream");
  w.WriteHeader(stream->status());
  if (req.method() == "HEAD") return;

  for (;;) {
    auto piece = stream->next(kCopyBlock);
    if (!piece) {
      impl_->fail(w, req, piece.error());
      if (!lengthKnown) throw AbortHandler("reverse proxy: upstream answer cut off");
      return;
    }
    if (piece->empty()) return;
    if (!w.write(*piece)) return;  // the client went away
    if (flushEach) w.Flush();
  }
}

}  // namespace halvo::platform::http
