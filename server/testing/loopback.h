// TCP on 127.0.0.1 for the stand-in servers and the tests that need a port of their own.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace halvo::testing {

// A socket listening on 127.0.0.1 at a port the kernel chose: its descriptor and port.
platform::Result<std::pair<int, uint16_t>> listenOnLoopback(int backlog = 64);

// A loopback port held bound without listening, for as long as this lives: a connection to it
// is refused, and no other socket can take it meanwhile (a port merely found free is anyone's
// again at once: another program on the machine may bind it before the test has used it).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that neither takes a connection nor refuses one: its listener's queue is held
// full, so the kernel drops every new connection's SYN, as on an address whose packets go
// nowhere (a client without a limit of its own waits out the kernel's SYN retries, minutes).
// port() is 0 when the queue could not be filled.
class DroppingPort {
 public:
  DroppingPort();
  ~DroppingPort();
  DroppingPort(const DroppingPort&) = delete;
  DroppingPort& operator=(const DroppingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> held_;  // the connections that fill the queue, never accepted
  uint16_t port_ = 0;
};

}  // namespace halvo::testing
