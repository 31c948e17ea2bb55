// The HTTP/1.1 server engine: a listener, one thread per connection, keep-alive, and graceful
// shutdown. It calls one Handler for every request; routing belongs to the caller.
//
// Behaviour a handler can rely on:
//   - The request Context is cancelled (ErrCanceled) as soon as the client hangs up while the
//     handler runs (a watcher sees the socket close; no failed write is needed), and when the
//     handler returns.
//   - A small answer is sent in one piece with Content-Length; an answer that outgrows the
//     buffer, or that the handler flushes, goes out in chunks (HTTP/1.1).
//   - Shutdown stops accepting, closes idle connections and waits for requests in progress;
//     it does not stop them. Request::shutdownContext() ends when the shutdown begins, so a
//     long-lived stream can choose to end.
//
// Limits (ServerOptions): the request header must arrive within readHeaderTimeout of the first
// byte (of the accept for a new connection), an idle keep-alive connection is closed after
// idleTimeout, a header over maxHeaderBytes is refused with 431, a malformed request with 400;
// both close the connection. Reading a body and writing an answer have no time limit. At most
// maxConnections connections are served at once; further ones wait in the listen queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// What Serve returns after Shutdown or close: the normal end, as opposed to a listener failure.
inline const Error ErrServerClosed = Error::sentinel("http: Server closed");

struct ServerOptions {
  // "host:port": "0.0.0.0:9000", "127.0.0.1:0", "[::]:8080", "[::1]:8080", "localhost:8080",
  // or ":8080" for every interface (IPv6 and IPv4). Port 0 picks a free port (see address()).
  std::string addr = ":8080";
  // Zero durations mean no limit.
  Clock::duration readHeaderTimeout = std::chrono::seconds(10);
  Clock::duration idleTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 1 << 20;
  size_t maxConnections = 4096;
  // Told about accept failures, handler exceptions and misuse of the writer; never about a
  // client's own errors. May be empty.
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes everything (as close()) and waits for the connection threads. A handler that
  // ignores its cancelled Context keeps this waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails with "listen tcp <addr>: <cause>" ("bind: address already in
  // use", "bind: permission denied", a bad address). Called by serve() when not called before.
  Status listen();
  // The bound address as "ip:port" (for ":0", the port chosen); empty before listen().
  std::string address() const;
  // Accepts and serves until shutdown() or close(), then returns ErrServerClosed; returns
  // another error when listening or accepting fails. Blocks the calling thread.
  Status serve();

  // Graceful shutdown: ends shutdownContext(), stops accepting (new connections are refused),
  // closes idle connections and waits for the requests in progress. Returns when every
  // connection has closed, or with the context's error (ErrDeadlineExceeded: "context
  // deadline exceeded") when `ctx` ends first; the remaining requests go on until close().
  Status shutdown(const Context& ctx);
  // Immediate stop: stops accepting, closes every connection and cancels every request
  // Context. Does not wait for handlers to return (the destructor does).
  void close();

  // Ends when shutdown() or close() begins.
  const Context& shutdownContext() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::platform::http
