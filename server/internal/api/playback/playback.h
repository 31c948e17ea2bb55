// What the playback handlers (playback/*.cpp) and the subtitle handlers (subtitles/*.cpp) share:
// the outcome of one PlaybackInfo call, the viewer's subtitle preference, the active subtitle
// services and one read of the feature policy judged for several flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/features.h"
#include "playback/subtitles.h"
#include "store/settings.h"

namespace halvo::api {

// One playback-information call as the viewer, resolved: the tracks the television may show
// (Emby's merged with the stored ones), what to report playback against, the address Emby
// negotiated (empty: play the static stream) and the play method.
struct PlaybackResolution {
  std::vector<playback::PlayableSubtitle> Subtitles;
  std::string MediaSourceID;
  std::string PlaySessionID;
  std::string URL;
  std::string PlayMethod;
};

// Whether the viewer wants subtitles at all, and in which language ("auto": no preference).
struct SubtitlePreference {
  bool Enabled = true;
  std::string Language = "auto";
};

// The subtitle services a request may use.
struct SubtitleSources {
  bool Bazarr = false;
  bool OpenSubtitles = false;

  bool any() const { return Bazarr || OpenSubtitles; }
};

// A log value that is never blank.
inline std::string_view orUnknown(std::string_view s) { return s.empty() ? "unknown" : s; }

// The flags the playback answers report.
inline constexpr std::string_view kFeatureHEVCDirectPlay = "hevc_direct_play";
inline constexpr std::string_view kFeatureSonarrPreroll = "sonarr_preroll";
inline constexpr std::string_view kFeatureAutomaticMyShows = "automatic_my_shows";
inline constexpr std::string_view kFeatureMyShowsNotifications = "my_shows_notifications";
inline constexpr std::string_view kFeatureSubtitleDownload = "subtitle_download";
inline constexpr std::string_view kFeatureTrickplay = "trickplay";
inline constexpr std::string_view kFeatureSkipIntro = "skip_intro";
inline constexpr std::string_view kFeatureEndCredits = "end_credits";

}  // namespace halvo::api
