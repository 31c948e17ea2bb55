// One connection of the Redis client (redis.h): dialing over TCP, TLS or a unix socket, and
// socket I/O bounded by a deadline. Internal to the client; other packages use Client.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/redis/redis.h"
#include "platform/redis/resp.h"

struct ssl_ctx_st;
struct ssl_st;

namespace halvo::platform::redis {

// Lets another thread (a context's onDone callback) abort a call's socket I/O: it shuts the
// attached socket down, which wakes any poll on it. Shared by one call and that callback, so
// the callback never touches a socket after the call has detached it.
class SocketInterrupt {
 public:
  void attach(int fd);
  void detach();
  void fire();
  bool fired() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool fired_ = false;
};

// The client's TLS settings: peer verification on, TLS 1.2 or later, system trust store.
Result<std::shared_ptr<ssl_ctx_st>> makeTlsContext();

class Conn {
 public:
  // Connects to the server of `opts` (and completes the TLS handshake when `tls` is given),
  // attaching the socket to `intr` as soon as it exists. Errors read "dial tcp host:port: ...",
  // "dial unix path: ..." or "tls handshake with host: ...".
  static Result<std::unique_ptr<Conn>> dial(const Options& opts, ssl_ctx_st* tls,
                                                 Clock::time_point deadline, SocketInterrupt& intr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Sends every byte or fails ("write: ...", wrapping ErrTimeout at the deadline).
  Status write(std::string_view bytes, Clock::time_point deadline);
  // The next reply ("read: ...", "protocol error: ...", wrapping ErrTimeout at the
  // deadline). After any error the connection must be dropped.
  Result<Reply> read(Clock::time_point deadline);
  // Whether bytes beyond the last reply were received (something unasked): such a connection
  // is out of step and must be dropped. Costs no system call; a connection the server closed
  // while it sat idle is found by its next command failing.
  bool hasUnreadData() const;

  Clock::time_point lastUsed;

 private:
  Conn(int fd, ssl_st* ssl);
  Status handshake(Clock::time_point deadline, std::string_view host);
  Status sendRaw(const char* p, size_t n, Clock::time_point deadline, std::string_view op);
  // Bytes read into buf (0 never: end of stream is an error).
  Result<size_t> recvRaw(char* buf, size_t n, Clock::time_point deadline, std::string_view op);
  Status flushTls(Clock::time_point deadline, std::string_view op);
  // Switches the connected socket to blocking calls bounded by the options' read and write
  // limits.
  Status useBlockingIO(const Options& opts);
  Status fillTls(Clock::time_point deadline, std::string_view op);

  int fd_;
  ssl_st* ssl_;
  RespReader reader_;
  std::chrono::milliseconds recvLimit_{0};  // the socket's receive limit (SO_RCVTIMEO)
};

}  // namespace halvo::platform::redis
