// HTTP request and response types shared by the server engine, the router, the middleware and
// every handler. Nothing here includes Boost.Beast or Asio: handler code stays cheap to compile.
//
// The shapes follow what handlers of a Go-style server expect:
//   - Header: case-insensitive, multi-valued, names stored in canonical form ("X-Halvo-Cache").
//   - Values: parsed query parameters, multi-valued, like url.ParseQuery.
//   - Request: method, raw and decoded path, query, headers, peer address, Host, the request
//     Context, and a body that is read through an optional size cap.
//   - ResponseWriter: headers mutable until the header is written, implicit 200 on the first
//     write, any status code, Flush for streams. Abstract, so that middleware can wrap it and
//     tests can fake it (ResponseRecorder below is the in-memory one).
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace halvo::platform::http {

// A read that would go past the body's size cap fails with this; the handler answers 413 or
// 400 as its endpoint prescribes. The connection is closed after such a request.
inline const Error ErrBodyTooLarge = Error::sentinel("http: request body too large");
// Writing a body under a status that has none (1xx, 204, 304).
inline const Error ErrBodyNotAllowed =
    Error::sentinel("http: request method or response status code does not allow body");
// Writing more bytes than the Content-Length header the handler set.
inline const Error ErrContentLength =
    Error::sentinel("http: wrote more than the declared Content-Length");
// Writing after the handler aborted its answer (ResponseWriter::Abort).
inline const Error ErrAbortedResponse = Error::sentinel("http: response aborted");
// Reading the body after the response header went out, or after the handler returned.
inline const Error ErrBodyReadAfterClose = Error::sentinel("http: invalid Read on closed Body");
// Wrapped by a failed write of the answer when the client has gone (its connection reset or
// closed under the answer), and by a failed read of the body when its stream ended early or was
// reset: the failure's own text names the system error ("http: write response: broken pipe",
// "unexpected EOF"). The same words from an upstream connection say nothing of the client.
inline const Error ErrClientGone = Error::sentinel("http: the client has gone");

// The reason phrase of a status code ("Not Found"); empty for codes without one (499).
std::string_view statusText(int code);

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the rest lower case. Names holding a byte that is not a token character stay as given.
std::string canonicalHeaderKey(std::string_view name);

// ASCII-only case-insensitive comparison, for header names and tokens (text.h's equalFold
// folds Unicode; header names are ASCII and compared on every lookup).
bool asciiEqualFold(std::string_view a, std::string_view b) noexcept;
// Whether `name` may be sent as a header field name (an RFC 7230 token).
bool validHeaderFieldName(std::string_view name) noexcept;

// Percent-decoding. Both fail on a "%" not followed by two hex digits, with the text
// `invalid URL escape "%zz"`. queryUnescape also reads "+" as a space; pathUnescape keeps it.
Result<std::string> queryUnescape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);

// Percent-encoding as Go's url package writes it (upper-case hex digits).
// queryEscape encodes a query key or value (url.QueryEscape): a space becomes "+", ASCII
// letters, digits and "-_.~" stay, every other byte is %XX.
// pathEscape encodes one path segment (url.PathEscape): a space becomes "%20", ASCII letters,
// digits, "-_.~" and "$&+:=@" stay, every other byte is %XX, so a "/", "?", ";" or "," inside
// an id never splits or ends a path.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// Header fields. Lookups ignore case; names are stored canonical; order of insertion is kept.
// What the allocator hands out for a request of `n` bytes: the gateway's allocator (jemalloc)
// rounds to size classes, four to each doubling above 128 bytes (an 8,193-byte block takes
// 10,240), so what a connection holds is counted as the blocks it really takes. (The C library's
// allocator rounds less: counted so, it is held to less than it could take.)
size_t allocatedSize(size_t n) noexcept;
// The heap block a text holds, as allocated: nothing while it fits in the text itself.
size_t heldByText(const std::string& s) noexcept;

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value under `name`, or "" when there is none.
  std::string_view get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value under `name` with this one.
  void set(std::string_view name, std::string value);
  // Adds one more value under `name`.
  void add(std::string_view name, std::string value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // What its fields hold in memory, their texts and the vector's own block, as allocated.
  size_t heldBytes() const;
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Query parameters: each key maps to its values in the order they came. Iteration is in key
// order.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when there is none.
  std::string_view get(std::string_view key) const;
  // Every value of `key` (empty when there is none).
  std::span<const std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value);
  void set(std::string key, std::string value);
  void del(std::string_view key);

  bool empty() const { return m_.empty(); }
  // The query string as url.Values.Encode writes it: keys in ascending byte order, each pair
  // "key=value" with both queryEscape'd, a key with several values repeated once per value in
  // their order, pairs joined by "&"; "" when there are no keys.
  std::string encode() const;
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  Map m_;
};

// Parses a raw query string: pairs split at "&", key and value at the first "=", both
// percent-decoded with "+" as a space. Pairs holding a ";" or a bad escape are skipped; the
// first such problem is stored in *firstError when given ("invalid semicolon separator in
// query", or the escape error).
Values parseQuery(std::string_view raw, std::optional<Error>* firstError = nullptr);

// A source of request body bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes into buf; 0 means the body has ended.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// How far the engine trusts whom a request's memory is counted under (Request::setMemoryHolder):
// a stranger no door has judged, a household member (a television's session), or a trusted
// credential (the operator's, a service's). Each keeps room the lesser cannot take.
enum class Trust : uint8_t { Stranger, Member, Trusted };

// Whom a door names (Request::setMemoryHolder) is asked of the engine serving the request: the
// caller must find its share of the connection table and of the handler slots.
class CallerGate {
 public:
  // False when `holder` has no room left: nothing is counted under it.
  virtual bool admit(std::string_view holder, Trust trust) = 0;

 protected:
  ~CallerGate() = default;
};

// One request as the handler sees it. Copies share the body. The body and the context belong
// to the connection: read the body only while the handler runs.
class Request {
 public:
  // A request for `target`: an origin-form path with an optional query ("/v1/items/a%20b?x=1"),
  // "*", or an absolute URL ("http://host/path?q", which also sets the Host). Fails with
  // "malformed request target" or an escape error when the target cannot be read. Used by the
  // server for every request and by tests to build one by hand.
  static Result<Request> make(std::string method, std::string_view target, std::string body = {});

  const std::string& method() const { return method_; }
  // The path as received, still escaped ("/v1/items/a%2Fb").
  const std::string& rawPath() const { return rawPath_; }
  // The percent-decoded path ("/v1/items/a/b").
  const std::string& path() const { return path_; }
  // The query string without the "?", as received.
  const std::string& rawQuery() const { return rawQuery_; }
  // The parsed query (bad pairs skipped, as parseQuery does).
  const Values& query() const { return query_; }

  const Header& header() const { return header_; }
  Header& header() { return header_; }

  // The peer as "ip:port" ("[2001:db8::1]:5000" for IPv6).
  const std::string& remoteAddr() const { return remoteAddr_; }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  // The Host header (or the host of an absolute request target).
  const std::string& host() const { return host_; }
  void setHost(std::string h) { host_ = std::move(h); }
  // The body length the client declared; nullopt when unknown (chunked).
  std::optional<uint64_t> contentLength() const { return contentLength_; }
  void setContentLength(std::optional<uint64_t> n) { contentLength_ = n; }

  // The request context: cancelled (ErrCanceled) when the client hangs up while the handler
  // runs, and when the handler returns.
  const Context& ctx() const { return ctx_; }
  void setContext(Context c) { ctx_ = std::move(c); }
  // Ends when the server begins its graceful shutdown. Requests in progress are not stopped
  // by the shutdown; a long-lived stream that should end then watches this.
  const Context& shutdownContext() const { return shutdown_; }
  void setShutdownContext(Context c) { shutdown_ = std::move(c); }

  // Whether a door judged this request on its header alone and let it in
  // (ServerOptions::judgeHeader), so that the handler need not judge the same header again.
  // Only a handler whose route registered that very door as its judge may rely on it.
  bool letInOnHeader() const { return letInOnHeader_; }
  void setLetInOnHeader(bool v) { letInOnHeader_ = v; }
  // What the door's judge found of the caller while it let the request in (a console's
  // session), for the handler, so that it is not looked up twice. Empty otherwise.
  const std::any& admission() const { return admission_; }
  void setAdmission(std::any found) { admission_ = std::move(found); }
  // Names the caller a door lets in (a judge on the header, or the handler's own), by the
  // credential it came with ("radarr token", "member u-1") and how far it is trusted, so that a
  // credential's connections, handlers and memory count as one holder's however many addresses
  // and devices they come from (ServerOptions::maxHolderMemory), and the most trusted keep room
  // no lesser credential can take. Never a secret itself. A request no door names is a
  // stranger's, counted under its peer's address. False, naming nobody, when the engine serving
  // the request has no room left for that holder (its share of the connection table or of the
  // handler slots): the door then answers 503 (refuseBusy) instead of letting the request in.
  [[nodiscard]] bool setMemoryHolder(std::string_view holder, Trust trust) {
    return gate_ == nullptr || gate_->admit(holder, trust);
  }
  // The engine's, while it serves the request.
  void setCallerGate(CallerGate* gate) { gate_ = gate; }
  // What the request holds in memory as it stands: its texts, parsed query and header fields with
  // their containers' own bytes. Counted against the engine's bounds while it waits or runs.
  size_t heldBytes() const;
  // The route the router found for this request from its header (ServerOptions::planBody),
  // kept so that the handler's routing does not search again. Opaque here; null when none.
  const void* route() const { return route_; }
  void setRoute(const void* route) { route_ = route; }
  // Values of the braced segments of the matched route pattern, set by the router.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Body. setBodyLimit caps what can be read from here on: reads return at most `maxBytes`
  // bytes in total, and the read that would go past the cap fails with ErrBodyTooLarge.
  void setBody(std::shared_ptr<BodyReader> body);
  void setBodyLimit(uint64_t maxBytes);
  // Reads up to buf.size() bytes; 0 at the end of the body.
  Result<size_t> readBody(std::span<char> buf);
  // The whole body; ErrBodyTooLarge when it holds more than `maxBytes` bytes, or than the cap
  // set before (a route's, which the router sets).
  Result<std::string> readAllBody(uint64_t maxBytes = UINT64_MAX);

 private:
  Request() = default;

  std::string method_;
  std::string rawPath_;
  std::string path_;
  std::string rawQuery_;
  Values query_;
  Header header_;
  std::string remoteAddr_;
  std::string host_;
  std::optional<uint64_t> contentLength_;
  Context ctx_ = Context::background();
  Context shutdown_ = Context::background();
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::shared_ptr<BodyReader> body_;
  std::optional<uint64_t> bodyLeft_;  // bytes still allowed under the cap
  bool bodyOverCap_ = false;
  bool letInOnHeader_ = false;
  std::any admission_;
  CallerGate* gate_ = nullptr;
  const void* route_ = nullptr;
};

// Slots for uploads, whose handlers read a body beyond what the engine gathers for them from the
// socket themselves, each holding its thread for as long as its client takes to send. A slot is
// taken on the header, and what is gathered for it is its own room, counted nowhere else. One set
// per door that streams, so that one door's callers cannot take another's room, and bodies sent
// elsewhere cannot take theirs.
class BodySlots {
 public:
  explicit BodySlots(size_t max) : max_(max) {}
  BodySlots(const BodySlots&) = delete;
  BodySlots& operator=(const BodySlots&) = delete;
  // Takes a slot: false when all are taken.
  bool enter() {
    if (held_.fetch_add(1, std::memory_order_relaxed) >= max_) {
      held_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void leave() { held_.fetch_sub(1, std::memory_order_relaxed); }
  size_t max() const { return max_; }

 private:
  std::atomic<size_t> held_{0};
  const size_t max_;
};

// What becomes of a body longer than its route reads (BodyPlan::overLimit). Whichever, none of it
// is read past the limit, a door judges its caller first (ServerOptions::judgeHeader, or the
// handler), and the connection closes after the answer when the rest of the body is not read.
enum class OverLimit : uint8_t {
  // The handler reads what its route reads of it, the first `limit` bytes, and answers as its
  // endpoint prescribes: a JSON reader takes a first value that ends within them and ignores what
  // follows, and refuses one that runs on. A read past them fails with ErrBodyTooLarge. The
  // engine gathers them as for any body, "100 Continue" included.
  RouteReads,
  // The engine refuses it itself, "413 Request Entity Too Large" naming the limit: on the header
  // when the declared length runs past the limit (before any "100 Continue"), else the moment
  // the body does. For a route whose endpoint fixes no answer of its own for it.
  Refused,
  // The route answers it from its declared length alone: its handler runs at once on the header
  // when the declared length runs past the limit (no "100 Continue"), and its first read fails
  // with ErrBodyTooLarge.
  RouteAnswers,
};

// What the engine is told of a request's body by its route, once the header is in and before
// any of the body is awaited (ServerOptions::planBody).
struct BodyPlan {
  // The most bytes of body the route's handler reads. The engine gathers at most one byte more
  // (so that a body running past the limit is seen as such without waiting for the rest) and
  // never reads further for the handler. 0: the handler reads no body, and none is awaited.
  uint64_t limit = 0;
  OverLimit overLimit = OverLimit::RouteReads;
  // A handler that streams its body (an upload): before any of the body is gathered the request
  // takes one of these slots (none free: 503 with Retry-After), which come with room of their
  // own for what is gathered (up to maxBufferedBody); the handler reads the rest from the socket
  // itself. `limit` is then the most the upload may hold (UINT64_MAX: no limit of the engine's).
  // The slot is given back as soon as the handler returns, before its answer goes out; the slots
  // must outlive the server.
  BodySlots* streams = nullptr;
  // A door judges the request on its header (ServerOptions::judgeHeader) when the body it
  // gathers has not all come with the header.
  bool judge = false;
};

// Bytes held once in memory and sent to any number of clients without a copy (a cached page):
// immutable once shared. Point into a larger object with shared_ptr's aliasing constructor.
using SharedBytes = std::shared_ptr<const std::string>;

// A body the writer sends on its own once the handler has returned (ResponseWriter::sendFrom).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes of the body, at most `max`; an empty view at its end. The view stays valid
  // until the next call. May wait for its own input (an upstream answer), never for the client.
  virtual Result<std::string_view> next(size_t max) = 0;
  // Told once, when the answer has ended: Ok once every byte went out, otherwise why not (the
  // client went away or took nothing for the write limit, the body was longer or shorter than
  // the declared Content-Length, or next() failed: then its error). Called on whichever thread
  // ends the answer; the source is destroyed after it.
  virtual void done(const Status& result) { (void)result; }
};

// Writes one response. Not safe for concurrent use; valid only while the handler runs.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after the header has been written (WriteHeader, or the
  // first write or Flush) are kept here but do not reach the client.
  virtual Header& header() = 0;
  // Sends the status line with `code` (100 to 999; anything else is sent as 500) and the
  // header. Only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, calling WriteHeader(200) first when the header is not written yet.
  // Fails once the client is gone (the text names the socket error, such as "broken pipe"),
  // with ErrBodyNotAllowed under 1xx/204/304, and with ErrContentLength past a declared
  // Content-Length. A HEAD request accepts the bytes and sends none.
  virtual Status write(std::string_view data) = 0;
  // Writes `bytes` as body bytes without copying them: the writer keeps a reference until they
  // have gone out. Otherwise as write(). The server engine holds shared bytes back until the
  // handler returns (or writes past them), so an answer made of its header and shared bytes
  // goes out in one gathered system call with its Content-Length, whatever its size; what the
  // client does not take at once is sent as it reads, holding no handler thread.
  virtual Status writeShared(SharedBytes bytes) {
    return write(bytes ? std::string_view(*bytes) : "");
  }
  // Hands the rest of the body over: after the handler returns, the writer pulls `body` and
  // sends it as the client takes it, so a client that reads slowly holds no handler thread. The
  // handler's last call on the writer (later writes fail). Framing as for a stream: the
  // declared Content-Length, else chunks; a body that ends short of or beyond a declared length
  // closes the connection. The request's Context stays alive until done() (cancelled when the
  // client hangs up), so a source reading an upstream answer opened under it goes on. A HEAD
  // request, or a status without a body, sends nothing of it. This default (wrappers that do
  // not pass it on, test recorders) sends the whole body at once on the calling thread and
  // calls done() before returning.
  virtual void sendFrom(std::unique_ptr<BodySource> body);
  // Makes this answer a long-lived stream (server-sent events): the handler goes on writing on
  // its thread for as long as the stream lasts, but gives its handler slot back to the requests
  // and holds one of the engine's stream slots instead (ServerOptions::maxStreams), so open
  // streams never make other requests wait or be refused. False when every stream slot is
  // taken: nothing changed, and the handler refuses the stream. Call it before anything is
  // written, at most once. This default (wrappers that do not pass it on, test recorders) has
  // no slots to count and returns true.
  virtual bool beginStream() { return true; }
  // Sends everything written so far to the client now (the header too, with 200 when none was
  // written). The answer is then sent in chunks unless the handler set Content-Length.
  virtual void Flush() = 0;
  // Whether the header has been written, and its status (0 before).
  virtual bool wroteHeader() const = 0;
  virtual int status() const = 0;
  // Ends the answer as broken (Go's http.ErrAbortHandler): nothing more is sent, what has not
  // gone out yet is dropped (no last chunk, no missing bytes of a declared length) and the
  // connection is closed, so the client sees an incomplete answer rather than a short one that
  // looks whole. For a stream that failed after its status was sent. Later writes fail.
  virtual void Abort() = 0;
};

// The engine's own "503 Service Unavailable" with "Retry-After: 1", written by a door whose caller
// the engine has no room for (Request::setMemoryHolder said no), so that the client sees the
// same answer whichever of them refused it.
void refuseBusy(ResponseWriter& w);

// The handler the server calls for every request.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// A door's judgement of a request on its header alone, before its body is read
// (ServerOptions::judgeHeader): true lets the request go on to its handler; false once it has
// written its answer.
using HeaderJudge = std::function<bool(ResponseWriter&, Request&)>;

// An in-memory ResponseWriter for tests: records the status, the header as it was when
// written, the body and whether Flush was called.
class ResponseRecorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int code) override;
  Status write(std::string_view data) override;
  void Flush() override;
  bool wroteHeader() const override { return code_ != 0; }
  int status() const override { return code_; }
  void Abort() override { aborted_ = true; }

  // Whether the handler aborted the answer (the client would see the connection end).
  bool aborted() const { return aborted_; }
  // The status the client would see (200 when the handler wrote nothing).
  int code() const { return code_ == 0 ? 200 : code_; }
  // The header as it was when written (the live header when nothing was written yet).
  const Header& sentHeader() const { return code_ == 0 ? header_ : sent_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 private:
  Header header_;
  Header sent_;
  int code_ = 0;
  std::string body_;
  bool flushed_ = false;
  bool aborted_ = false;
};

}  // namespace halvo::platform::http
