// The app update policy: whether a newer app exists, which version every television must at
// least run, and where the release is. Stored whole by the store as the settings document
// "update_policy"; the policy of a gateway that never stored one is the zero Policy (not
// enabled).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::appupdate {

// JSON members in this order: "enabled", "latestVersion", "minimumVersion",
// "retireBelowVersion" (left out when empty), "downloadUrl", "sha256" (left out when empty),
// "sizeBytes" (left out when 0), "notes", "updatedAt".
struct Policy {
  bool Enabled = false;
  std::string LatestVersion;
  std::string MinimumVersion;
  std::string RetireBelowVersion;  // apps below it are signed out and refused at sign-in
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string Notes;
  platform::Time UpdatedAt;
};

// Writes the policy as one JSON object. Fails only for an UpdatedAt outside years 0..9999
// (see platform::writeTime); the written text must then not be used.
platform::Status writeJSON(platform::json::Writer& w, const Policy& policy);
// Reads a JSON object into `out` with Go's decoding rules: unknown members are ignored,
// missing ones keep the value `out` had, a member of the wrong type fails ("json: cannot
// unmarshal string into Go struct field Policy.sizeBytes of type int64").
platform::Status decodeJSON(std::string_view json, Policy& out);

}  // namespace halvo::appupdate
