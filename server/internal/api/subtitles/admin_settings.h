// The admin console's view of the subtitle settings, shown by the subtitle settings endpoint and
// embedded in the admin status answer as "subtitles". It tells whether credentials are stored,
// never what they are.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "store/downloaded_subtitles.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

// JSON members in this order: "bazarrConfigured", "bazarrEnabled", "bazarrUrl" (left out when
// empty), "openSubtitlesEnabled", "openSubtitlesKeyConfigured", "openSubtitlesAccount",
// "openSubtitlesUsername" (left out when empty), "featureEnabled", "available", "stored"
// ({"count", "bytes", "latest"}).
struct SubtitleAdminSettings {
  bool BazarrConfigured = false;  // a Bazarr address is configured (the client exists)
  bool BazarrEnabled = false;     // the policy's switch
  std::string BazarrURL;  // the configured address, its password shown as "xxxxx"
  bool OpenSubtitlesEnabled = false;        // the policy's switch as stored
  bool OpenSubtitlesKeyConfigured = false;  // a key is stored
  bool OpenSubtitlesAccount = false;        // both a user name and a password are stored
  std::string OpenSubtitlesUsername;
  bool FeatureEnabled = false;  // the "subtitle_download" flag
  bool Available = false;       // some subtitle source is usable now
  store::DownloadedSubtitleStats Stored;
};

platform::Status writeJSON(platform::json::Writer& w, const SubtitleAdminSettings& s);

}  // namespace halvo::api
