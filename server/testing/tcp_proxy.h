// A TCP relay on loopback between the code under test and a real backend (the PostgreSQL or
// Redis that scripts/test starts), so that a test can make the backend misbehave for its own
// connections only, without touching the server other suites share:
//   freeze()   connections stay open but no byte moves either way (a hung server);
//   cut()      every connection is closed, and new ones are closed as soon as they arrive
//              (an outage);
//   restore()  bytes flow again; connections cut meanwhile stay closed.
//
//   auto proxy = TcpProxy::start("127.0.0.1", 6379);
//   auto url = fmt::format("redis://127.0.0.1:{}/{}", (*proxy)->port(), db);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace halvo::testing {

// `url` with the port of its first "127.0.0.1:<port>" replaced by `port`, and the port it had
// (0 when the URL holds no such address): the URL of a backend reached through a proxy.
std::pair<std::string, uint16_t> viaPort(const std::string& url, uint16_t port);

class TcpProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and relays every connection to host:port.
  static platform::Result<std::unique_ptr<TcpProxy>> start(std::string host, uint16_t port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  void freeze();
  void cut();
  void restore();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  enum class Mode { kFlow, kFrozen, kCut };
  TcpProxy() = default;
  void acceptLoop();
  void relay(int client, int server);

  std::string host_;
  uint16_t target_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<Mode> mode_{Mode::kFlow};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace halvo::testing
