// TCP on 127.0.0.1 for the stand-in servers and the tests that need a port of their own.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/core/error.h"

namespace halvo::testing {

// A socket listening on 127.0.0.1 at a port the kernel chose: its descriptor and port.
platform::Result<std::pair<int, uint16_t>> listenOnLoopback(int backlog = 64);

// A loopback port nobody listens on right now: one such a socket had, closed again.
uint16_t freeLoopbackPort();

}  // namespace halvo::testing
