// Records of viewer preferences (the `user_preferences`, `user_preference_revisions` and
// `user_preference_acks` tables): each viewer's one settings document with the revision every
// accepted write raises, the history of accepted writes, and which television fetched which
// revision. The operations on them are methods of Store (store.h).
//
// The store treats the document as opaque JSON: what it may hold, and the normalising of it,
// belong to the preferences feature, which hands the store complete documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// Revisions kept in a viewer's history; older ones are pruned by the write that passes them.
inline constexpr std::int64_t kPreferenceHistoryLimit = 100;

// The ExpectedRevision of a write that does not care what is stored (the console's).
inline constexpr std::int64_t kAnyPreferenceRevision = -1;

// Who wrote a revision. A read for a viewer with nothing stored reports kPreferenceSourceDefault.
inline constexpr std::string_view kPreferenceSourceDevice = "device";
inline constexpr std::string_view kPreferenceSourceAdmin = "admin";
inline constexpr std::string_view kPreferenceSourceDefault = "default";

// A viewer's current document. Nothing stored: Preferences "{}", Revision 0, UpdatedAt the zero
// time, Source "default". JSON: "preferences" (the document as it is), "revision",
// "updatedAt", "source".
struct UserPreferences {
  std::string Preferences = "{}";
  std::int64_t Revision = 0;
  platform::Time UpdatedAt;
  std::string Source{kPreferenceSourceDefault};
};

// One write (no JSON form). ExpectedRevision is the revision the writer last saw, or
// kAnyPreferenceRevision; RestoredFrom is above 0 only for a restore of that revision.
struct PreferenceWrite {
  std::string Preferences;  // a JSON document
  std::int64_t ExpectedRevision = 0;
  std::string Source;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientVersion;
  std::int64_t RestoredFrom = 0;
};

// One television's fetch of one revision. JSON: "deviceId", "deviceName", "clientVersion" (left
// out when empty), "revision", "ackedAt" (the first fetch of that revision).
struct PreferenceAck {
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientVersion;
  std::int64_t Revision = 0;
  platform::Time AckedAt;
};

// A television's highest fetched revision and when it first fetched it. JSON: "deviceId",
// "revision", "ackedAt".
struct PreferenceDeviceState {
  std::string DeviceID;
  std::int64_t Revision = 0;
  platform::Time AckedAt;
};

// One accepted write as the history keeps it. JSON: "revision", "source", "deviceId",
// "deviceName", "clientVersion" (these three left out when empty), "restoredFrom" (left out when
// 0), "createdAt", "acks" (the fetches of exactly this revision, oldest first; [] when none).
// The document is not part of the JSON form.
struct PreferenceRevision {
  std::int64_t Revision = 0;
  std::string Preferences;
  std::string Source;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientVersion;
  std::int64_t RestoredFrom = 0;
  platform::Time CreatedAt;
  std::vector<PreferenceAck> Acks;
};

// The JSON forms above; an error only for a time or a stored document that cannot be written.
platform::Status writeJSON(platform::json::Writer& w, const UserPreferences& p);
platform::Status writeJSON(platform::json::Writer& w, const PreferenceAck& a);
platform::Status writeJSON(platform::json::Writer& w, const PreferenceDeviceState& s);
platform::Status writeJSON(platform::json::Writer& w, const PreferenceRevision& r);

}  // namespace halvo::store
