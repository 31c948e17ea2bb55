// TCP on 127.0.0.1 for the stand-in servers and the tests that need a port of their own.
#pragma once

#include <cstdint>
#include <utility>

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

}  // namespace halvo::testing
