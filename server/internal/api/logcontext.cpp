/*
 * Gives a request's log lines their identity, level and client address. withRequestIdentity stores
 * one shared, mutable identity in the request's context; identify() later refines that same object
 * from the session, and attrs() turns it into log attributes. The path rules for component and
 * level take the first match, so the order of their tests is part of the result. departureAware
 * wraps a log handler and judges each record by the state of the request's context when it is
 * written. Forwarded addresses count only when the direct peer is a trusted proxy.
 */
#include "api/logcontext.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "api/update.h"
#include "platform/core/ipnet.h"
#include "platform/core/text.h"
#include "platform/http/forwarded.h"

namespace halvo::api {

namespace {

// The identity travels as a shared handle so that layers deeper in the tree fill in the very
// object the logging layer reads.
const platform::ContextKey<std::shared_ptr<RequestIdentity>> kIdentityKey;

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// See departureAware.
class DepartureHandler final : public logging::Handler {
 public:
  DepartureHandler(std::shared_ptr<const logging::Handler> inner, platform::Context ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  bool Enabled(logging::Level level) const override { return inner_->Enabled(level); }
  platform::Status Handle(const logging::Record& record) const override {
    // Lines below ERROR, and those of a request that was not cancelled, pass through untouched.
    if (record.level != logging::Level::kError || !departed()) return inner_->Handle(record);
    // The caller's level check was made for ERROR, so the lowered level has to be checked again.
    // With an inner handler at INFO the line is dropped, and that counts as success.
    if (!inner_->Enabled(logging::Level::kDebug)) return platform::Ok();
    logging::Record quiet = record;
    quiet.level = logging::Level::kDebug;
    return inner_->Handle(quiet);
  }
  std::shared_ptr<const logging::Handler> WithAttrs(
      std::span<const logging::Attr> attrs) const override {
    // Wrapped again with the same context; returning the inner handler's result bare would lose
    // the lowering for every logger derived with attributes.
    return std::make_shared<DepartureHandler>(inner_->WithAttrs(attrs), ctx_);
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<DepartureHandler>(inner_->WithGroup(name), ctx_);
  }

 private:
  // Asked anew for each record, so a logger made while the client was connected changes its
  // behaviour from the moment of the cancellation. An expired deadline is a different error and
  // leaves the level alone.
  bool departed() const {
    const auto why = ctx_.err();
    return why && why->is(platform::ErrCanceled);
  }

  std::shared_ptr<const logging::Handler> inner_;
  platform::Context ctx_;
};

}  // namespace

logging::Logger departureAware(const logging::Logger& log, const platform::Context& ctx) {
  // A logger without a handler is returned as it is, since the wrapper calls its inner handler
  // unconditionally.
  if (!log.handler()) return log;
  return logging::Logger(std::make_shared<DepartureHandler>(log.handler(), ctx));
}

std::vector<logging::Attr> RequestIdentity::attrs() const {
  std::vector<logging::Attr> out;
  out.reserve(4);
  if (!component.empty()) out.push_back({"component", component});
  if (!user.empty()) out.push_back({"user", user});
  if (!device.empty()) out.push_back({"device", device});
  if (!client.empty()) out.push_back({"client", client});
  return out;
}

// User and device stay empty until identify() runs. The caller and the context hold the same
// object, so the caller sees what is filled in later.
std::shared_ptr<RequestIdentity> withRequestIdentity(platform::http::Request& req) {
  auto identity = std::make_shared<RequestIdentity>();
  identity->component = std::string(componentFor(req.path()));
  identity->client = clientVersion(req);
  identity->protocol = clientProtocol(req);
  req.setContext(req.ctx().withValue(kIdentityKey, identity));
  return identity;
}

// The pointer is borrowed: it is valid only as long as something, such as the context, holds the
// shared handle.
RequestIdentity* identityOf(const platform::Context& ctx) {
  const auto* held = ctx.value(kIdentityKey);
  return held == nullptr ? nullptr : held->get();
}

// Empty session values leave in place what the request's headers supplied.
void identify(const platform::Context& ctx, const store::Session& session) {
  RequestIdentity* id = identityOf(ctx);
  if (id == nullptr) return;
  if (!session.Username.empty()) id->user = session.Username;
  if (!session.DeviceName.empty())
    id->device = session.DeviceName;
  else if (!session.DeviceID.empty())
    id->device = session.DeviceID;
  if (!session.ClientVersion.empty()) id->client = session.ClientVersion;
  if (!session.ClientProtocol.empty()) id->protocol = session.ClientProtocol;
}

bool isPlaybackItemPath(std::string_view path) {
  if (!startsWith(path, "/v1/items/")) return false;
  // These match anywhere after the prefix. "/trickplay" has no closing slash, so a path that ends
  // there matches as well as one that goes on.
  if (path.find("/subtitles/") != std::string_view::npos ||
      path.find("/trickplay") != std::string_view::npos ||
      path.find("/trailers") != std::string_view::npos)
    return true;
  // The prefix guarantees a slash, so rfind always finds one. "/v1/items/7/next" gives "next";
  // with a trailing slash the last part is empty and does not match.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return last == "next" || last == "trailer" || last == "playback";
}

// Narrow rules must stay above the wider ones they overlap: "/v1/auth/devices" comes before
// "/v1/auth/", or device requests would be logged as "auth".
std::string_view componentFor(std::string_view path) {
  if (path == "/healthz" || path == "/readyz") return "health";
  if (path == "/v1/status") return "status";
  if (path == "/v1/update" || startsWith(path, "/updates/")) return "updates";
  if (startsWith(path, "/v1/auth/devices")) return "devices";
  if (startsWith(path, "/v1/auth/")) return "auth";
  if (path == "/v1/home" || path == "/v1/features") return "home";
  if (path == "/v1/preferences" || path == "/v1/theme") return "settings";
  if (path == "/v1/screensaver" || path == "/v1/preroll") return "screensaver";
  if (startsWith(path, "/v1/search") || startsWith(path, "/v1/genres/") ||
      path == "/v1/library/items")
    return "search";
  if (startsWith(path, "/v1/requests")) return "requests";
  if (startsWith(path, "/v1/recommendations") || path == "/v1/for-you") return "recommendations";
  if (startsWith(path, "/v1/my-shows") || startsWith(path, "/v1/notifications")) return "my-shows";
  // Must precede the "/v1/items/" rule below: "/v1/items/7/playback" is "playback", while plain
  // "/v1/items/7" falls through to "details".
  if (startsWith(path, "/v1/playback/") || isPlaybackItemPath(path)) return "playback";
  if (startsWith(path, "/v1/images/")) return "artwork";
  if (startsWith(path, "/v1/items/")) return "details";
  if (startsWith(path, "/v1/analytics/")) return "analytics";
  if (startsWith(path, "/admin")) return "admin";
  if (startsWith(path, "/hooks/")) return "webhooks";
  // The root is compared whole, because as a prefix it would match every path.
  if (startsWith(path, "/install") || path == "/") return "installer";
  return "api";
}

platform::Duration requestDuration(platform::Duration elapsed) {
  // std::chrono::round would take an exact half to the even millisecond.
  constexpr auto kMilli = std::chrono::milliseconds(1);
  // For 2.5 ms the rest is 0.5 ms; doubled it reaches 1 ms, so the result is 3 ms. For 2.4 ms the
  // doubled rest is 0.8 ms and the result stays 2 ms.
  const platform::Duration rest = elapsed % kMilli;
  return elapsed - rest + (rest + rest >= kMilli ? kMilli : platform::Duration::zero());
}

std::string_view clientLogValue(std::string_view text) { return text.empty() ? "unknown" : text; }

// The status is judged before the quiet paths, so those are lowered only below 400: a 503 from
// "/readyz" is still an ERROR and a missing image still a WARN.
logging::Level requestLogLevel(std::string_view path, int status) {
  if (status == 499) return logging::Level::kDebug;
  if (status >= 500) return logging::Level::kError;
  // A browser asks for the site's icon on every visit to the console or the installer; there
  // is none, and its 404 is nobody's fault.
  if (status == 404 && path == "/favicon.ico") return logging::Level::kDebug;
  if (status >= 400) return logging::Level::kWarn;
  if (path == "/healthz" || path == "/readyz" || path == "/v1/status" ||
      path == "/admin/api/status" || startsWith(path, "/v1/images/"))
    return logging::Level::kDebug;
  return logging::Level::kInfo;
}

namespace {

// The peer's address in canonical text (IPv4 dotted decimal, an IPv4-mapped IPv6 address too,
// other IPv6 in RFC 5952 form, a zone dropped); nothing when it has none.
std::optional<std::string> peerIP(const platform::http::Request& req) {
  const auto bytes = platform::http::forwardedAddress(platform::trimSpace(req.remoteAddr()));
  if (!bytes) return std::nullopt;
  return platform::formatIP(*bytes);
}

}  // namespace

bool fromTrustedProxy(const platform::http::Request& req,
                      const platform::IPNetworks& trustedProxies) {
  // A peer without a readable address is not trusted.
  const auto peer = peerIP(req);
  return peer && trustedProxies.contains(*peer);
}

std::string requestClientIP(const platform::http::Request& req,
                            const platform::IPNetworks& trustedProxies) {
  const std::optional<std::string> client = peerIP(req);
  if (!client) return "unknown";
  // The forwarding headers are not even looked at here, since any client can write them.
  if (!trustedProxies.contains(*client)) return *client;
  // The unchecked dereference relies on `client` being text that formatIP has just produced.
  return platform::formatIP(
      platform::http::forwardedClient(req.header(), *platform::parseIP(*client), trustedProxies));
}

}  // namespace halvo::api
