// Records of gateway sessions and devices (the `sessions` and `device_versions` tables).
// The operations on them are methods of Store (store.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/timeutil.h"

namespace halvo::store {

// The name a device signs in under when it gives none; devices bearing it never supersede
// one another.
inline constexpr std::string_view kDefaultDeviceName = "Halvo TV";

// One signed-in television. Byte strings (TokenHash) are raw bytes in a std::string.
struct Session {
  std::string TokenHash;  // SHA-256 of the gateway bearer token, 32 bytes
  std::string EmbyUserID;
  std::string EmbyToken;  // in clear; sealed by the store on its way to the database
  std::string Username;
  std::string ServerID;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientVersion;
  std::string ClientProtocol;
  std::vector<std::string> ClientCapabilities;
  platform::Time LastSeenAt;
};

// A device row deleted by a sign-in of the same user on another device with the same name.
struct SupersededDevice {
  std::string DeviceID;
  std::string TokenHash;
};

// What a sign-in replaced: the token hash the same (user, device) held before (empty when
// none) and the devices it superseded. The caller drops their cached copies.
struct SessionCreated {
  std::string ReplacedHash;
  std::vector<SupersededDevice> Superseded;
};

// A session that ended while its Redis copy could not be deleted, and how long that copy may
// still live.
struct PendingRevocation {
  std::string TokenHash;
  platform::Duration Left{};
};

// One app version a device has been seen running. JSON: "version", "firstSeen", "lastSeen".
struct DeviceVersion {
  std::string Version;
  platform::Time FirstSeen;
  platform::Time LastSeen;
};

// One session row as the console's client list shows it. JSON: "deviceId", "deviceName",
// "username", "version", "protocol", "capabilities", "lastSeen", "versions".
struct KnownClient {
  std::string DeviceID;
  std::string DeviceName;
  std::string Username;
  std::string Version;
  std::string Protocol;
  std::vector<std::string> Capabilities;
  platform::Time LastSeen;
  // Absent (JSON null) when the device has no version history or it could not be read.
  std::optional<std::vector<DeviceVersion>> Versions;
};

// One Emby user that has a session. JSON: "id", "username", "lastSeen".
struct KnownUser {
  std::string ID;
  std::string Username;
  platform::Time LastSeen;
};

// One device of an account. JSON: "id", "name", "version", "protocol", "capabilities",
// "signedInAt", "lastSeen", "versions".
struct HalvoDevice {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Protocol;
  std::vector<std::string> Capabilities;
  platform::Time SignedInAt;
  platform::Time LastSeen;
  std::optional<std::vector<DeviceVersion>> Versions;  // absent: no history (JSON null)
};

// One Emby user with its devices. JSON: "id", "username", "createdAt", "lastSeen", "devices";
// RecommendationPreferences (the user's onboarding document, raw JSON, "{}" when none) is
// never serialised.
struct HalvoAccount {
  std::string ID;
  std::string Username;
  platform::Time CreatedAt;
  platform::Time LastSeen;
  std::vector<HalvoDevice> Devices;
  std::string RecommendationPreferences;
};

}  // namespace halvo::store
