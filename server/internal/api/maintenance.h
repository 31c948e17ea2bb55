// Maintenance mode as the request pipeline sees it: an in-memory copy of the store's
// "maintenance" document, loaded at start-up, reloaded every 30 s and after every console
// change, and read (never the store) by the gate in front of the device API.
#pragma once

#include <string>
#include <string_view>

#include "api/locked_value.h"
#include "store/settings.h"

namespace halvo::api {

// Shown whenever maintenance is on and the stored message is empty.
inline constexpr std::string_view kDefaultMaintenanceMessage =
    "Halvo is down for maintenance. Try again shortly.";

// Off with an empty message until the first load.
using MaintenanceState = LockedValue<store::Maintenance>;

// The text shown while maintenance is on: the stored message, or the default when it is empty.
std::string maintenanceMessage(const store::Maintenance& m);

}  // namespace halvo::api
