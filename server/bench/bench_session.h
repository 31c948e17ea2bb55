// The session the gateway benchmarks serve: "Authorization: Bearer bench-token", a device that
// announces version 1.0.0 and protocol 1.
#pragma once

#include <string_view>

#include "platform/core/crypto.h"
#include "store/sessions.h"

namespace halvo::bench {

inline constexpr std::string_view kBenchToken = "bench-token";

inline store::Session benchSession() {
  store::Session s;
  s.TokenHash = platform::sha256(kBenchToken);
  s.EmbyUserID = "bench-user";
  s.EmbyToken = "bench-emby-token";
  s.Username = "bench";
  s.ServerID = "bench-server";
  s.DeviceID = "bench-device";
  s.DeviceName = "Bench";
  s.ClientVersion = "1.0.0";
  s.ClientProtocol = "1";
  return s;
}

}  // namespace halvo::bench
