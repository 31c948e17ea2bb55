// Redis client: a thread-safe pool of RESP2 connections over TCP, TLS or a unix socket.
// Invalidation messages for client-side caching come on a connection of their own
// (tracking.h).
//
// URL forms (parseURL):
//   redis://[[user]:password@]host[:port][/db][?db=N]    plain TCP, port 6379 when absent,
//                                                        host "localhost" when empty
//   rediss://...                                         the same over TLS; the server
//                                                        certificate is verified against the
//                                                        system trust store (SSL_CERT_FILE and
//                                                        SSL_CERT_DIR are honoured) and the host
//   unix://[[user]:password@]/path/to/socket[?db=N]      a unix socket
// User name and password are percent-decoded. A password makes the client send AUTH (with the
// user name when one is given) on every new connection; a database other than 0 makes it send
// SELECT. No error text of this client ever quotes the URL or its password.
//
// Every command takes a Context. A call ends at the earliest of the context's deadline, its
// cancellation and the client's own time limits (dial, write, read, pool wait, and the whole
// call's callTimeout when one is set); a cancelled call returns at once.
//
// With breakAfterTimeouts set, a server that stops answering (frozen, or a network that drops
// packets) is given up on for a moment: after that many calls in a row ended by the client's
// own time limits, calls fail at once with ErrBackingOff for breakFor; then one call at a time
// is let through as a probe, and the first one the server answers (with any reply) lets every
// call through again. A connection whose command did not finish cleanly (time-out,
// cancellation, transport or protocol failure) is closed, never handed to the next caller,
// because a late reply on it would be read as the answer to someone else's command.
//
// Errors:
//   - a Redis error reply: an Error whose text is the reply's text unchanged
//     ("WRONGTYPE Operation against a key holding the wrong kind of value"), carrying a
//     ReplyError detail; to a new connection's AUTH or SELECT, "redis: <COMMAND>: auth: <reply>"
//     or "...: select: <reply>", carrying a SetupReplyError;
//   - a transport failure: "redis: <COMMAND>: <what failed>", e.g.
//     "redis: GET: dial tcp 127.0.0.1:6379: connection refused";
//   - the context ending: "redis: <COMMAND>: " wrapping ErrCanceled or ErrDeadlineExceeded;
//   - the client's own time limits: wrapping ErrTimeout or ErrPoolTimeout;
//   - a call refused while the server is given up on: wrapping ErrBackingOff;
//   - a client that was closed: ErrClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/redis/resp.h"

namespace halvo::platform::redis {

// GET of a key that does not exist.
inline const Error ErrNil = Error::sentinel("redis: nil");
inline const Error ErrClosed = Error::sentinel("redis: client is closed");
// The client's own read, write or dial limit passed before the context's deadline.
inline const Error ErrTimeout = Error::sentinel("i/o timeout");
// Every pooled connection stayed busy for the whole pool wait.
inline const Error ErrPoolTimeout = Error::sentinel("connection pool timeout");
// Not sent: the server's last answers timed out and it is being given up on for a moment.
inline const Error ErrBackingOff =
    Error::sentinel("not tried: the server stopped answering, backing off");

// The detail of an error reply from the server; the error's text is `text`.
struct ReplyError : ErrorDetail {
  explicit ReplyError(std::string t) : text(std::move(t)) {}
  std::string text;
  std::string message() const override { return text; }
};

// An error reply to what the URL asks of every new connection: AUTH (its user name and
// password) or SELECT (its database, "ERR DB index is out of range"). The address itself is
// wrong, not the server's state. The error reads "<step>: <reply>".
struct SetupReplyError : ReplyError {
  SetupReplyError(std::string s, std::string t) : ReplyError(std::move(t)), step(std::move(s)) {}
  std::string step;  // "auth" or "select"
};

struct Options {
  enum class Network { kTcp, kUnix };

  Network network = Network::kTcp;
  std::string host = "localhost";  // kTcp
  uint16_t port = 6379;            // kTcp
  std::string socketPath;          // kUnix
  bool tls = false;                // kTcp only
  std::string username;
  std::string password;
  int db = 0;

  // The client's defaults; parseURL does not change them.
  int poolSize = 0;  // 0: ten connections per hardware thread
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds readTimeout{3000};
  std::chrono::milliseconds writeTimeout{3000};
  std::chrono::milliseconds poolTimeout{4000};
  std::chrono::milliseconds maxIdleTime{30 * 60 * 1000};
  // The most one call may take from start to reply, whatever its parts took; 0: no such bound
  // beyond the limits above.
  std::chrono::milliseconds callTimeout{0};
  // Calls ended in a row by the client's own time limits before the server is given up on
  // (0: never), and how long before the next probe.
  int breakAfterTimeouts = 0;
  std::chrono::milliseconds breakFor{1000};
};

// Parses a Redis URL of the forms above. Errors (texts never include the password):
//   "redis: invalid URL: <reason>"                 not a URL ("no redis://, rediss:// or
//                                                  unix:// in front of it" without a scheme)
//   "redis: invalid URL scheme: <scheme>"          anything but redis, rediss, unix
//   "redis: invalid URL path: <path>"              more than one path segment
//   "redis: invalid database number: \"<text>\""   not a non-negative integer
//   "redis: invalid port: \"<text>\""              not 1..65535
//   "redis: empty unix socket path"
//   "redis: unexpected option: <name>"             a query parameter other than db
Result<Options> parseURL(std::string_view url);

// Whether the server at the TCP address of `opts` answers Redis's protocol without TLS: an
// inline PING, in the clear and without the address's credentials, on a connection of its own,
// answered (with any reply) within `limit`. Tells a rediss:// address that reaches a server
// speaking no TLS (which waits on the TLS hello, or answers it with an error in plain text) from
// a server that does not answer at all.
bool answersWithoutTls(const Options& opts, std::chrono::milliseconds limit);

// An expiry for SET: none, whole seconds (EX) or milliseconds (PX).
struct Expiry {
  enum class Unit { kNone, kSeconds, kMilliseconds };
  Unit unit = Unit::kNone;
  int64_t amount = 0;

  static Expiry none() { return {}; }
  static Expiry seconds(int64_t s) { return {Unit::kSeconds, s}; }
  static Expiry milliseconds(int64_t ms) { return {Unit::kMilliseconds, ms}; }
};

// One page of a SCAN walk: the cursor to continue from (0: the walk is over) and its keys.
// Pages may be empty while the cursor is not 0, and a key may appear on more than one page.
struct ScanPage {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

class Client {
 public:
  // Builds the client; connects nothing (the first command dials). TLS set-up errors (an
  // unusable trust store) are reported here.
  static Result<std::unique_ptr<Client>> create(Options options);
  // parseURL, then create.
  static Result<std::unique_ptr<Client>> open(std::string_view url);

  ~Client();  // closes every connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of `key`; ErrNil when it does not exist.
  Result<std::string> get(const Context& ctx, std::string_view key);
  // GET and PTTL of `key` in one round trip: the value and its remaining lifetime (nullopt when
  // it has none), or ErrNil. The two run one after the other, not atomically.
  struct ValueWithTTL {
    std::string value;
    std::optional<std::chrono::milliseconds> ttl;
  };
  Result<ValueWithTTL> getWithTTL(const Context& ctx, std::string_view key);
  // SET key value [EX n | PX n].
  Status set(const Context& ctx, std::string_view key, std::string_view value,
             Expiry expiry = Expiry::none());
  // DEL of all `keys` in one command; the number removed. No keys: sends nothing, returns 0.
  Result<int64_t> del(const Context& ctx, std::span<const std::string> keys);
  // SCAN cursor [MATCH match] [COUNT count]; an empty match or a count <= 0 is left out.
  Result<ScanPage> scan(const Context& ctx, uint64_t cursor, std::string_view match, int64_t count);
  Status ping(const Context& ctx);

  // Any other command, its name first. Every argument is sent as a bulk string. An error
  // reply comes back as an Error (see above); anything else as the reply.
  Result<Reply> command(const Context& ctx, std::span<const std::string_view> args);
  Result<Reply> command(const Context& ctx, std::initializer_list<std::string_view> args) {
    return command(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Closes idle connections now and busy ones as their calls end; later calls fail with
  // ErrClosed. Calling it again does nothing.
  Status close();

  const Options& options() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvo::platform::redis
