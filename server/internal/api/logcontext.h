// Who a request is, for its log lines: the request identity that the logging layer creates and
// the session layer fills in, the status recorder the logging layer reads the answer's status
// from, and the small rules the "request" line is made of (component, level, client address).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/ipnet.h"
#include "platform/http/types.h"
#include "store/sessions.h"

namespace halvo::api {

// The log identity of one request; empty texts are not known. Created once per request by the
// logging layer and shared by reference through the request's context, so the session layer
// deeper in the tree fills in the object the logging layer reads afterwards. Written and read
// only on the request's own thread (background work started by a handler reads it after it
// has been filled).
struct RequestIdentity {
  std::string component;
  std::string user;
  std::string device;
  std::string client;
  std::string protocol;
  // The answer is a refusal counted and logged with its count elsewhere (a credential
  // throttle's tally, credential_throttle.h; a session that does not open here, sessions.cpp):
  // the "request" line is written at DEBUG.
  bool tallied = false;

  // "component", "user", "device", "client", each only when not empty (never "protocol").
  std::vector<logging::Attr> attrs() const;
};

// Gives `req`'s context a new identity (component from the path, client and protocol from the
// request's headers) and returns it. In place: a copy of the request would copy its header,
// which may be a megabyte.
std::shared_ptr<RequestIdentity> withRequestIdentity(platform::http::Request& req);
// The identity carried by `ctx`, or null.
RequestIdentity* identityOf(const platform::Context& ctx);
// Fills the identity of `ctx` (if any) from a found session: user name, device name (else id),
// client version and protocol, each only when the session's value is not empty.
void identify(const platform::Context& ctx, const store::Session& session);

// The log component of a request path ("health", "auth", "playback", ..., "api").
std::string_view componentFor(std::string_view path);
// Whether the path is one of an item's playback paths (/v1/items/... with /subtitles/,
// /trickplay or /trailers, or ending in next, trailer or playback).
bool isPlaybackItemPath(std::string_view path);
// The "duration" of the request line: `elapsed` to the nearest whole millisecond, a half
// millisecond rounded up.
platform::Duration requestDuration(platform::Duration elapsed);
// The text, or "unknown" when it is empty.
std::string_view clientLogValue(std::string_view text);
// The level of the "request" line: DEBUG for 499, ERROR for 5xx, DEBUG for a 404 of
// /favicon.ico, WARN for other 4xx, DEBUG for the health, status and image paths, INFO
// otherwise.
logging::Level requestLogLevel(std::string_view path, int status);
// The client's address, for the sign-in audit, log lines and credential throttling alike; in
// canonical text (IPv4-mapped IPv6 as IPv4, other IPv6 in RFC 5952 form, a zone dropped),
// "unknown" without one.
// From a peer outside `trustedProxies` it is the peer itself, whatever the request says it
// forwards. From a trusted peer (a reverse proxy) it is found by walking X-Forwarded-For (every
// header line, in order, as one comma-separated list) from the right, past the addresses that
// are themselves trusted proxies: the first other entry, or, should that not be an address, the
// last trusted hop before it (a proxy appends the address it was handed by, so only the entries
// the trusted chain wrote are believed). A chain of trusted hops only gives its leftmost entry.
// Without X-Forwarded-For, a trusted peer's X-Real-IP when it is an address, else the peer.
// A forwarded address may carry a port ("203.0.113.5:41234", "[2001:db8::1]:443"): the
// address is taken without it. An entry whose port is not one (beyond 65535, not digits) is
// no address, like any other entry that does not parse.
std::string requestClientIP(const platform::http::Request& req,
                            const platform::IPNetworks& trustedProxies);
// Whether the request's peer itself is one of `trustedProxies` (a reverse proxy in front).
bool fromTrustedProxy(const platform::http::Request& req,
                      const platform::IPNetworks& trustedProxies);

// `log` for the lines of the request whose context is `ctx`: a line written at ERROR once that
// context has been cancelled (its client hung up or half-closed; not a deadline) is written at
// DEBUG. What fails under a request whose client has left (a store read cancelled with it, say)
// is the client's departure, not a fault of the gateway. A logger made from a context without
// cancellation (book-keeping's) never changes a line.
logging::Logger departureAware(const logging::Logger& log, const platform::Context& ctx);

// The response writer routers and handlers see: records the status the handler sends (200
// until WriteHeader says otherwise) and passes everything else through.
class StatusRecorder final : public platform::http::ResponseWriter {
 public:
  explicit StatusRecorder(platform::http::ResponseWriter& inner) : inner_(inner) {}

  platform::http::Header& header() override { return inner_.header(); }
  // Only the first call reaches the client, so only it is recorded: the log line states the
  // status the client got.
  void WriteHeader(int code) override {
    if (!inner_.wroteHeader()) status_ = code;
    inner_.WriteHeader(code);
  }
  platform::Status write(std::string_view data) override { return inner_.write(data); }
  platform::Status writeShared(platform::http::SharedBytes bytes) override {
    return inner_.writeShared(std::move(bytes));
  }
  void sendFrom(std::unique_ptr<platform::http::BodySource> body) override {
    inner_.sendFrom(std::move(body));
  }
  bool beginStream() override { return inner_.beginStream(); }
  void Flush() override { inner_.Flush(); }
  bool wroteHeader() const override { return inner_.wroteHeader(); }
  int status() const override { return inner_.status(); }
  void Abort() override { inner_.Abort(); }

  // The recorded status: 200 unless WriteHeader was called (the code that was sent).
  int recorded() const { return status_; }

 private:
  platform::http::ResponseWriter& inner_;
  int status_ = 200;
};

}  // namespace halvo::api
