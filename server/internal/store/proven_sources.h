// Records of the client addresses that proved a token door's credential (`proven_sources`):
// the room a door keeps in its throttle's full table, outliving the process. The operations on
// them are methods of Store (store.h).
#pragma once

#include <string>

#include "platform/core/duration.h"

namespace halvo::store {

// One address a door keeps, in the form its throttle counts it in, and how long ago it was
// last proven there, by the database's clock (so that gateways whose clocks differ agree).
struct ProvenSource {
  std::string Address;
  platform::Duration Age{};
};

}  // namespace halvo::store
