// A single-host HTTP reverse proxy (Go's httputil.NewSingleHostReverseProxy): every request is
// sent on to one upstream address and its answer streamed back as it comes.
//
// For each request:
//   - the URL becomes the upstream's scheme and host, the upstream's path joined in front of the
//     request's path (one "/" between them), the upstream's query in front of the request's
//     (joined by "&");
//   - the browser's Host header is passed on unchanged;
//   - hop-by-hop headers (Connection and the fields it names, Proxy-Connection, Keep-Alive,
//     Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade) are
//     dropped in both directions ("Te: trailers" is kept);
//   - the peer's address is appended to X-Forwarded-For;
//   - `rewrite` may change the outgoing header last (drop credentials, say);
//   - the request body (at most maxRequestBody bytes; more answers 413) goes up as it is read
//     from the client, through a buffer of the transport's own (64 KiB), with the client's
//     Content-Length when it declared one and chunked otherwise, so an upload holds no more of
//     the proxy's memory than that however large it is; its 413 goes out before the upstream
//     is asked when the declared length says so, and ends the upstream's request cut off when
//     a body of unknown length runs past the limit;
//   - the answer's status and header are added to what the response already holds, and its
//     body is copied as it arrives (flushed at once when its length is unknown or it is an
//     event stream). A redirect from the upstream is passed to the client, never followed.
// When the upstream cannot be reached, runs out of the header time limit (counted from the last
// piece of the body read, so a slow client is not the upstream's fault) or fails before its
// header arrived, `onError` answers (default: a bare 502). So it does when the request's body
// cannot be read; when that is because the client's end of the connection went (its stream
// ended or was reset before the body did: an upload it gave up), the error wraps ErrClientGone.
// Either way the upstream's request ends at once, cut off, never as if whole. An upstream that
// answers or fails before the whole body went up (a refusal) is passed on as it stands, and
// nothing more of the body is read: the engine closes the client's connection after the answer.
// The proxy learns of it between two pieces of the body: one that comes while it waits on the
// client for the next piece is seen once that piece comes (or the body stalls past its limit).
// When it fails after its header went out, `onError` is told too (the response's header is then
// written: it may only log) and the answer is cut off: a short body under a declared length closes
// the connection, and an answer of unknown length is aborted by throwing AbortHandler, which the
// server engine turns into a closed connection.
//
// Thread-safe: any number of requests go through one proxy at once, sharing its connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// Thrown to end an answer that cannot be completed; the server closes the connection.
struct AbortHandler : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReverseProxyOptions {
  // The dedicated transport: its pool, idle limits and time limits, and the cap of one
  // answer's body (the body streams through, so it only bounds what one answer may carry).
  // Redirects are never followed, whatever this says.
  ClientOptions client;
  std::size_t maxRequestBody = std::size_t{32} << 20;
  std::function<void(Header& outgoing)> rewrite;
  std::function<void(ResponseWriter&, Request&, const Error&)> onError;
};

class ReverseProxy {
 public:
  // A proxy to `target`, an absolute http or https URL with a host. Fails (nothing built) for
  // anything else.
  static Result<std::unique_ptr<ReverseProxy>> singleHost(std::string_view target,
                                                          ReverseProxyOptions options);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  void serve(ResponseWriter& w, Request& req);

 private:
  struct Impl;
  explicit ReverseProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::platform::http
