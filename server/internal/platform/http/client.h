// HTTP client for calls to outside services (Emby, Sonarr, Radarr, Bazarr, MDBList, ...).
//
// One Client per outside service, built once at start-up and shared by every thread that
// calls that service. Each client owns its own pool of keep-alive connections (never shared with
// another client), its own idle limits and its own time limit. It speaks HTTP/1.1 over plain TCP
// or TLS (certificates and host names always verified), never uses a proxy from the environment,
// and follows redirects itself so that credentials never leave the origin they were meant for.
// A call to an address someone else handed us (a provider's link, a webhook) carries an
// AddressGuard (address_guard.h): it then connects to public addresses only, on every hop.
//
// Limits every call obeys:
//   - the client's time limit covers the whole exchange: connecting, sending, waiting for the
//     answer and reading the whole body, also when the caller streams the body onward;
//   - the context's cancellation and deadline stop a transfer in flight within milliseconds;
//   - a response body larger than the body cap is an error (ErrResponseTooLarge), never a silent
//   cut;
//   - at most 10 requests per call: the 10th redirect answer in a row fails the call.
//
// Errors come back as values whose text never holds a URL's password (shown as "xxxxx") nor its
// query string or fragment (which can hold tokens). Request-phase failures read like
//   Get "http://emby:8096/Users": dial tcp 10.0.0.5:8096: connect: connection refused
// and keep their cause for Error::is: ErrCanceled or ErrDeadlineExceeded when the context
// ended, ErrClientTimeout (which is also ErrDeadlineExceeded) when the client's own time limit
// ran out, ErrInvalidHeader, ErrResponseTooLarge, ErrAddressRefused (a guarded call would have
// connected to a refused address: "dial tcp 127.0.0.1:8080: http: address not allowed
// (loopback)").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/address_guard.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// The client's own time limit ran out. Also satisfies is(ErrDeadlineExceeded), but never
// is(ErrCanceled): a call that timed out is not a caller that went away.
inline const Error ErrClientTimeout =
    Error::withCause("http: client time limit exceeded", ErrDeadlineExceeded);
// The server could not be reached: its name does not resolve, or no connection to it could be
// made (refused, no route). Nothing was sent. The error's text is the dial failure's own
// ("dial tcp 10.0.0.5:8096: connect: connection refused").
inline const Error ErrConnect = Error::sentinel("http: could not connect");
// A response body longer than the cap of the call.
inline const Error ErrResponseTooLarge = Error::sentinel("http: response body too large");
// A request header name or value that may not be sent (control characters, CR, LF, a name that
// is not a token). Nothing was sent.
inline const Error ErrInvalidHeader = Error::sentinel("http: invalid header");
// The call met its 10th redirect answer in a row.
inline const Error ErrTooManyRedirects = Error::sentinel("stopped after 10 redirects");

struct ClientRequest {
  std::string method = "GET";
  // An absolute http or https URL. Its query is sent as written (the caller escapes it).
  std::string url;
  // Sent in order, names in canonical form (as Header keeps them). Without Accept-Encoding or
  // Range the client asks for gzip itself and hands over the decoded body (Content-Encoding and
  // Content-Length then leave the answer's headers); with either, the body comes as sent. A
  // User-Agent is added when absent.
  Header headers;
  // Sent with a Content-Length. POST, PUT and PATCH always send one (0 when empty).
  std::string body;
  // A body sent as it is read, in place of `body`, for one too large to hold (an upload passed
  // on): each piece is read straight into libcurl's upload buffer (64 KiB) when the connection
  // takes more, so the call holds no more of it than that. With bodyLength it goes with that
  // Content-Length (a source that ends short fails the call), without it chunked. A failed read
  // ends the call at once with an error wrapping the source's: the connection is closed with the
  // request cut off, so the server never sees a whole body. Once the answer's header has come,
  // nothing more is read from it (the server answered without the rest: a refusal): the upload
  // ends there and its connection is not reused, and should the connection still want body
  // while the answer comes (a success before the body's end), the exchange ends with an error
  // for the answer's reader. Never sent twice: a redirect that would send it again (307, 308)
  // is the answer. Read on the calling thread, up to the end of the call (the stream's too).
  std::shared_ptr<BodyReader> bodySource;
  std::optional<std::uint64_t> bodyLength;
  // Overrides the client's body cap for this call.
  std::optional<std::size_t> maxBodyBytes;
  // Overrides the client's address guard for this call (see ClientOptions::addressGuard).
  std::shared_ptr<const AddressGuard> addressGuard;
  // How much of the answer one read from the connection takes (libcurl's receive buffer; its
  // default is 16 KiB, its largest 512 KiB). A large body passed on as it comes (an image)
  // moves in fewer, larger pieces with a larger one; the buffer lives as long as the call.
  std::optional<std::size_t> readBuffer;

  // Sets "Range: bytes=first-last" (inclusive offsets). A server that honours it answers 206
  // with those bytes; one that ignores it answers 200 with the whole body, so readers take at
  // most last - first + 1 bytes (ClientStream::readInto) either way.
  void setRange(std::uint64_t first, std::uint64_t last);
};

struct ClientResponse {
  int status = 0;
  Header headers;
  std::string body;
};

// An answer whose status and headers have arrived and whose body is still on the wire. The
// body is pulled chunk by chunk; the client's time limit, the context and the body cap keep
// applying while it is read. Closing (or destroying) it returns the connection to the pool when
// the whole body was read, and closes the connection otherwise.
//
// Not thread-safe: one thread reads a stream at a time.
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  int status() const;
  const Header& headers() const;

  // The next chunk of the body, at most `max` bytes; an empty chunk at the end of the body. The
  // view stays valid until the next call on this stream. After an error every later call
  // returns the same error. Read errors carry no URL prefix (as "unexpected EOF").
  Result<std::string_view> next(std::size_t max = SIZE_MAX);
  // Appends at most `limit` bytes of the body to `out`, stopping early at its end. What was read
  // before an error stays in `out`.
  Status readInto(std::string& out, std::size_t limit);
  // The rest of the body (ErrResponseTooLarge beyond the cap).
  Result<std::string> readAll();
  // Reads the rest of the body and throws it away, so that the connection can be reused.
  Status drain();
  // Ends the exchange at once; idempotent.
  void close();

  struct Transfer;

 private:
  friend class Client;
  explicit ClientStream(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

struct ClientOptions {
  // Limit of one whole call including reading the body; zero means no limit of the client's own
  // (the context's deadline still applies).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Idle keep-alive connections kept in all and per origin (scheme, host and port).
  int maxIdleConns = 100;
  int maxIdleConnsPerHost = 2;
  // An idle connection is closed after this long unused; zero means no age limit.
  std::chrono::milliseconds idleConnTimeout{std::chrono::seconds(90)};
  // Cap of every response body unless the request sets its own.
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  // Whether redirect answers are followed (at most 10 hops). Off: a 3xx is the answer, for a
  // caller that passes it on (a reverse proxy) or must never be led to another address (a
  // webhook).
  bool followRedirects = true;
  // Limit on waiting for the answer's status and headers, counted from the start of the call
  // and, for a body read as it is sent (ClientRequest::bodySource), from the last piece read of
  // it: the server has this long to take each piece and then to answer, while the pace of
  // whoever feeds the body is not the server's. Zero means none besides `timeout`. Reading the
  // answer's body is not covered, so a long stream can run as long as it keeps going. Running
  // out fails the call with ErrClientTimeout.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // When set, every connection of every call (redirect hops included) goes to a public address
  // or to an origin the guard allows; anything else fails the call with ErrAddressRefused
  // before a byte is sent. For clients whose every address comes from outside (webhooks).
  std::shared_ptr<const AddressGuard> addressGuard;
};

// Thread-safe: any number of threads call send() and open() on one client at once.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer (any status). Fails on a request that cannot
  // be sent (bad URL, method or header: nothing goes out), on a transport failure, on the time
  // limit or the context's end, on more than 10 redirects, and on a body over the cap.
  Result<ClientResponse> send(const Context& ctx, ClientRequest req);

  // Sends the request and returns once the status and headers of the final answer (after
  // redirects) have arrived; the caller streams the body. Fails as send() does, except for
  // failures while reading the body, which the stream reports.
  Result<ClientStream> open(const Context& ctx, ClientRequest req);

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The URL as it may appear in an error text or a log line: the password of its user
// information replaced by "xxxxx", its query and fragment dropped.
std::string redactURL(std::string_view url);

}  // namespace halvo::platform::http
