#include "testing/pg_refuser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "testing/loopback.h"

namespace halvo::testing {

namespace {

constexpr int kPollMs = 20;
// The request codes of a TLS and of a GSS encryption request, in place of a protocol version.
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssRequest = 80877104;

bool readAll(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

uint32_t bigEndian(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

}  // namespace

platform::Result<std::unique_ptr<PgRefuser>> PgRefuser::start(std::string sqlState,
                                                              std::string message, TlsAnswer tls) {
  std::unique_ptr<PgRefuser> p(new PgRefuser());
  p->code_ = std::move(sqlState);
  p->message_ = std::move(message);
  p->tls_ = tls;
  // OpenSSL writes to the socket with plain write(2): a client that refuses the certificate and
  // hangs up mid-handshake would end the whole test process with SIGPIPE.
  if (tls.kind == TlsAnswer::kHandshake) std::signal(SIGPIPE, SIG_IGN);
  auto listener = listenOnLoopback();
  if (!listener) return platform::Fail(listener.error().message());
  std::tie(p->listener_, p->port_) = *listener;
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

PgRefuser::~PgRefuser() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
}

void PgRefuser::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    refuse(client);
    ::close(client);
  }
}

// Whatever the answer, the connection ends here: the client is only ever let down.
void PgRefuser::meetTls(int client) {
  switch (tls_.kind) {
    case TlsAnswer::kReset: {
      const linger abort{1, 0};  // closing sends a reset, not a goodbye
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return;
    }
    case TlsAnswer::kAgreeThenClose:
      sendAll(client, "S");
      return;
    case TlsAnswer::kHandshake: {
      sendAll(client, "S");
      SSL* ssl = SSL_new(tls_.server);
      SSL_set_fd(ssl, client);
      (void)SSL_accept(ssl);  // the client gives up on the certificate
      SSL_free(ssl);
      return;
    }
    case TlsAnswer::kClose:
    case TlsAnswer::kDecline:
      return;
  }
}

void PgRefuser::refuse(int client) {
  timeval limit{5, 0};  // a client that stops talking is let go
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    char head[8];
    if (!readAll(client, head, sizeof head)) return;
    const uint32_t length = bigEndian(head);
    const uint32_t code = bigEndian(head + 4);
    if (length < 8 || length > 10000) return;
    if (code == kSslRequest && tls_.kind != TlsAnswer::kDecline) {
      ++tlsRequests_;
      meetTls(client);
      return;
    }
    if (code == kSslRequest || code == kGssRequest) {
      sendAll(client, "N");
      continue;
    }
    std::string rest(length - 8, '\0');
    if (!readAll(client, rest.data(), rest.size())) return;
    break;
  }
  std::string fields;
  for (const auto& [tag, value] : {std::pair<char, std::string_view>{'S', "FATAL"},
                                   {'V', "FATAL"},
                                   {'C', code_},
                                   {'M', message_},
                                   {'R', "auth_failed"}}) {
    fields += tag;
    fields += value;
    fields += '\0';
  }
  fields += '\0';
  const uint32_t length = htonl(static_cast<uint32_t>(fields.size() + 4));
  std::string answer(1, 'E');
  answer.append(reinterpret_cast<const char*>(&length), 4);
  answer += fields;
  sendAll(client, answer);
  ++refused_;
}

}  // namespace halvo::testing
