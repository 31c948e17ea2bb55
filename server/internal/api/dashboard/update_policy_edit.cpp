#include "api/dashboard/update_policy_edit.h"

#include "api/install/installer.h"
#include "platform/core/text.h"

namespace halvo::api {

const platform::json::Binding<UpdatePolicyEdit>& jsonBinding(const UpdatePolicyEdit*) {
  static const auto b = platform::json::Binding<UpdatePolicyEdit>("api.updatePolicyRequest")
                            .field("enabled", &UpdatePolicyEdit::Enabled)
                            .field("latestVersion", &UpdatePolicyEdit::LatestVersion)
                            .field("downloadUrl", &UpdatePolicyEdit::DownloadURL)
                            .field("notes", &UpdatePolicyEdit::Notes)
                            .field("required", &UpdatePolicyEdit::Required)
                            .field("destructive", &UpdatePolicyEdit::Destructive)
                            .field("retireBelowVersion", &UpdatePolicyEdit::RetireBelowVersion)
                            .field("minimumVersion", &UpdatePolicyEdit::MinimumVersion);
  return b;
}

std::variant<appupdate::Policy, std::string> applyUpdatePolicyEdit(const appupdate::Policy& current,
                                                                   const UpdatePolicyEdit& edit) {
  // The cap the publisher keeps too, so that what it published can always be saved back.
  if (appupdate::notesTooLong(edit.Notes)) return appupdate::notesTooLongError();
  appupdate::Policy next;
  next.Enabled = edit.Enabled;
  next.LatestVersion = platform::trimSpace(edit.LatestVersion);
  next.MinimumVersion = platform::trimSpace(edit.MinimumVersion);
  next.RetireBelowVersion = platform::trimSpace(edit.RetireBelowVersion);
  next.DownloadURL = platform::trimSpace(edit.DownloadURL);
  next.Notes = platform::trimSpace(edit.Notes);
  // The checksum and size describe one published file: they survive only an edit that leaves
  // the file where it was.
  if (next.LatestVersion == current.LatestVersion && next.DownloadURL == current.DownloadURL) {
    next.SHA256 = current.SHA256;
    next.SizeBytes = current.SizeBytes;
  }
  if (edit.Required) {
    next.MinimumVersion = next.LatestVersion;
  } else if (next.MinimumVersion == next.LatestVersion) {
    next.MinimumVersion.clear();
  }
  if (edit.Destructive) {
    next.MinimumVersion = next.LatestVersion;
    next.RetireBelowVersion = next.LatestVersion;
  }
  if (next.Enabled && next.LatestVersion.empty()) {
    return std::string("set the latest version before enabling update prompts");
  }
  if (next.Enabled && next.DownloadURL.empty()) {
    return std::string("set the APK download URL before enabling update prompts");
  }
  if (!next.RetireBelowVersion.empty() && !install::validReleaseVersion(next.RetireBelowVersion)) {
    return std::string("the destructive update floor must look like 0.2.44");
  }
  if (next.Enabled && !next.RetireBelowVersion.empty() &&
      appupdate::CompareVersions(next.RetireBelowVersion, next.LatestVersion) > 0) {
    return std::string("the destructive update floor cannot be newer than the latest version");
  }
  return next;
}

}  // namespace halvo::api
