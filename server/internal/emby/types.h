// The Emby client's plain value types: whose call it is and a page of items. Kept apart from
// client.h so that packages which only pass these values along (the recommendation engine's
// source interfaces) need neither the HTTP client's headers nor its library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvo::emby {

// On whose behalf a call is made.
struct Credentials {
  std::string UserID;         // placed into paths and queries by the endpoints
  std::string Token;          // sent as X-Emby-Token when not empty
  std::string DeviceID;       // announced device id ("halvo-gateway" when empty)
  std::string DeviceName;     // announced device name
  std::string ClientVersion;  // announced client version (the gateway's version when blank)
  bool Gateway = false;       // the gateway's own call rather than a television's
};

// A page of items. Each element of Items is one Emby item exactly as Emby sent it (its raw JSON
// bytes, never re-modelled); TotalRecordCount is 0 when Emby left it out.
struct ItemsResult {
  std::vector<std::string> Items;
  std::int64_t TotalRecordCount = 0;
};

}  // namespace halvo::emby
