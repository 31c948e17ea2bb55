// The JSON forms of the console's views of sessions (sessions.h): the known users and clients
// of the dashboard and the sign-in audit, and the devices of the accounts page. Each writer
// fails only for a time that cannot be written (see json_time.h).
#pragma once

#include "platform/core/error.h"
#include "store/sessions.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

platform::Status writeJSON(platform::json::Writer& w, const DeviceVersion& v);
platform::Status writeJSON(platform::json::Writer& w, const KnownUser& u);
// "versions" is null when the device has no version history.
platform::Status writeJSON(platform::json::Writer& w, const KnownClient& c);
platform::Status writeJSON(platform::json::Writer& w, const HalvoDevice& d);

}  // namespace halvo::store
