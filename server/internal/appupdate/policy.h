// The app update policy: whether a newer app exists, which version every television must at
// least run, and where the release is. Stored whole by the store as the settings document
// "update_policy"; the policy of a gateway that never stored one is the zero Policy (not
// enabled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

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

// What one app is told: whether to update, to which version and from where. JSON members in
// this order: "status", "version", "notes", "downloadUrl", "sha256" (left out when empty),
// "sizeBytes" (left out when 0). The "none" decision has every text empty.
struct Decision {
  std::string Status = "none";  // "none", "optional" or "mandatory"
  std::string Version;
  std::string Notes;
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
};

// The most bytes of release notes (trimmed) a policy takes, from a publication and from the
// console's edit alike: whatever is published the console can save back. Its edit comes in a
// body of at most 8192 bytes, in which a browser's JSON escapes ordinary text to at most twice
// its length (a quote, a backslash, a newline or a tab each to two bytes); 3072 bytes of notes
// so take at most 6144, leaving the rest of the form (its download address with the release's
// access token, three versions) more than 1.8 KB.
inline constexpr std::size_t kMaxNotesBytes = 3072;

// Whether release notes, trimmed, run past kMaxNotesBytes.
bool notesTooLong(std::string_view notes);
// What both answer such notes with (400): "release notes must be at most 3072 bytes".
std::string notesTooLongError();

inline constexpr std::string_view kStatusNone = "none";
inline constexpr std::string_view kStatusOptional = "optional";
inline constexpr std::string_view kStatusMandatory = "mandatory";

// A version text with white space trimmed at both ends and every leading "v" or "V" removed.
std::string normalize(std::string_view version);

// The numbers of a version text: normalised, split at ".", "-", "+" and the space (empty
// fields dropped; a tab does not split), read from the first field on as decimal integers up
// to the first field that is not one (a letter, or too large for 64 bits). May be empty.
std::vector<std::int64_t> parseVersion(std::string_view version);

// -1 when a is lower than b, 0 when equal, 1 when higher: the parsed numbers compared position
// by position, a missing position counting 0 ("1.2" equals "v1.2.0", "1.10" is above "1.9").
int CompareVersions(std::string_view a, std::string_view b);

// The decision for an app at `appVersion`: "none" when the policy is off, has no latest
// version, or the app's version gives no number; "mandatory" (offering the latest version)
// when the app is below a minimum that gives a number; "optional" when it is below the latest
// version; "none" otherwise.
Decision Decide(const Policy& policy, std::string_view appVersion);

// Writes the decision as one JSON object; fails never (kept a Status like its siblings).
platform::Status writeJSON(platform::json::Writer& w, const Decision& decision);

// Writes the policy as one JSON object. Fails only for an UpdatedAt outside years 0..9999
// (see platform::writeTime); the written text must then not be used.
platform::Status writeJSON(platform::json::Writer& w, const Policy& policy);
// Reads a JSON object into `out` with Go's decoding rules: unknown members are ignored,
// missing ones keep the value `out` had, a member of the wrong type fails ("json: cannot
// unmarshal string into Go struct field Policy.sizeBytes of type int64").
platform::Status decodeJSON(std::string_view json, Policy& out);

}  // namespace halvo::appupdate
