// The console's edit of the app update policy: the rules that turn the operator's form into the
// stored policy. Pure.
#pragma once

#include <string>
#include <variant>

#include "appupdate/policy.h"
#include "platform/json/decode.h"

namespace halvo::api {

// The form of POST /admin/api/update-policy.
struct UpdatePolicyEdit {
  bool Enabled = false;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string Notes;
  bool Required = false;     // every app below the latest version must update
  bool Destructive = false;  // ... and those below it are signed out
  std::string RetireBelowVersion;
  std::string MinimumVersion;
};

// The form's JSON members: "enabled", "latestVersion", "downloadUrl", "notes", "required",
// "destructive", "retireBelowVersion", "minimumVersion".
const platform::json::Binding<UpdatePolicyEdit>& jsonBinding(const UpdatePolicyEdit*);

// The policy the edit makes of `current`, or the refusal to answer with 400:
//   - notes, trimmed, of at most appupdate::kMaxNotesBytes (appupdate::notesTooLongError);
//   - texts trimmed; the release's SHA-256 and size kept only while the latest version and the
//     download address stay exactly as they were;
//   - Required makes the minimum the latest version; without it a minimum equal to the latest
//     version is dropped; Destructive makes both the minimum and the retire floor the latest
//     version;
//   - switched on, it needs a latest version ("set the latest version before enabling update
//     prompts") and a download address ("set the APK download URL before enabling update
//     prompts");
//   - a retire floor must be three dot-separated groups of digits ("the destructive update floor
//     must look like 0.2.44") and, switched on, not newer than the latest version ("the
//     destructive update floor cannot be newer than the latest version").
// UpdatedAt is left for the store to stamp.
std::variant<appupdate::Policy, std::string> applyUpdatePolicyEdit(const appupdate::Policy& current,
                                                                   const UpdatePolicyEdit& edit);

}  // namespace halvo::api
