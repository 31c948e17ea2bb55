// A stand-in PostgreSQL server that refuses every connection as a real one does: it declines
// TLS and GSS encryption, reads the start-up message, answers with a FATAL error carrying the
// SQLSTATE and message it was given, and hangs up. For refusals the test server cannot make:
// a wrong password (it trusts every connection), a server still starting up.
// Given another TlsAnswer it meets a TLS request as something else would: a front (a TCP proxy,
// a load balancer) whose database is not up yet, which cuts the handshake short, or a server
// with TLS whose certificate the client may refuse.
//
//   auto refuser = PgRefuser::start("28P01", "password authentication failed for user \"u\"");
//   auto url = fmt::format("postgres://u:x@127.0.0.1:{}/db", (*refuser)->port());
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/core/error.h"

namespace halvo::testing {

// What the stand-in does with a TLS request.
struct TlsAnswer {
  enum Kind {
    kDecline,         // "N", as a server without TLS
    kClose,           // hangs up without a word
    kReset,           // resets the connection
    kAgreeThenClose,  // "S", then hangs up before the handshake's first answer
    kHandshake,       // "S", then the handshake with `server`'s certificate
  };
  Kind kind = kDecline;
  SSL_CTX* server = nullptr;  // kHandshake; outlives the stand-in
};

class PgRefuser {
 public:
  // Listens on 127.0.0.1 (a free port).
  static platform::Result<std::unique_ptr<PgRefuser>> start(std::string sqlState,
                                                            std::string message,
                                                            TlsAnswer tls = {});
  ~PgRefuser();
  PgRefuser(const PgRefuser&) = delete;
  PgRefuser& operator=(const PgRefuser&) = delete;

  uint16_t port() const { return port_; }
  // Start-up messages refused so far.
  int refused() const { return refused_.load(); }
  // TLS requests met so far.
  int tlsRequests() const { return tlsRequests_.load(); }

 private:
  PgRefuser() = default;
  void acceptLoop();
  void refuse(int client);
  void meetTls(int client);

  std::string code_;
  std::string message_;
  TlsAnswer tls_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> tlsRequests_{0};
  std::thread acceptor_;
};

}  // namespace halvo::testing
