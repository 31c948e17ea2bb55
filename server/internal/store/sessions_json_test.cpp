// The JSON forms of the console's views of sessions.
#include "store/sessions_json.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using testing::encoded;

// Compares whole strings, so a renamed, reordered or missing member fails the test as surely as a
// wrong value.
TEST(SessionsJSON, ClientsDevicesAndUsers) {
  // 1750000000 seconds after the Unix epoch is 2025-06-15T15:06:40Z, the time expected throughout.
  const Time t = Time::unix(1'750'000'000);
  // The records are filled by position, so the order of the struct's fields matters here. No
  // history must come out as null.
  KnownClient client{"tv-1", "Lounge", "ann", "1.4.0", "1", {"hevc", "hdr10"}, t, std::nullopt};
  EXPECT_EQ(encoded(client),
            R"({"deviceId":"tv-1","deviceName":"Lounge","username":"ann","version":"1.4.0",)"
            R"("protocol":"1","capabilities":["hevc","hdr10"],"lastSeen":"2025-06-15T15:06:40Z",)"
            R"("versions":null})");

  // The opposite case: empty protocol and capabilities stay as "" and [], and a present history is
  // written as nested objects.
  HalvoDevice device{"tv-2", "Den", "1.3.9", "",
                     {},     t,     t,       std::vector<DeviceVersion>{{"1.3.9", t, t}}};
  EXPECT_EQ(encoded(device),
            R"({"id":"tv-2","name":"Den","version":"1.3.9","protocol":"","capabilities":[],)"
            R"("signedInAt":"2025-06-15T15:06:40Z","lastSeen":"2025-06-15T15:06:40Z",)"
            R"("versions":[{"version":"1.3.9","firstSeen":"2025-06-15T15:06:40Z",)"
            R"("lastSeen":"2025-06-15T15:06:40Z"}]})");

  EXPECT_EQ(encoded(KnownUser{"u1", "ann", t}),
            R"({"id":"u1","username":"ann","lastSeen":"2025-06-15T15:06:40Z"})");
}

}  // namespace
}  // namespace halvo::store
