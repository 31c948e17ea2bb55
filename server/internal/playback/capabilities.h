// What a television can decode and pass through, from the capability strings it announced
// (stored with its session: trimmed, lower-cased, 1 to 64 characters, no repeats, sorted),
// as the record the Emby client turns into a device profile.
//
// Only the record type of emby/playback.h is used here; nothing of the Emby client is linked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "emby/playback.h"

namespace halvo::playback {

// The translation of a capability list, in its order (the last of several strings setting one
// number wins). Unknown strings are ignored without a message.
//   - exact strings: "video_hevc_decode", "video_hevc_profile_main", "video_hevc_profile_main10",
//     "video_hevc_hdr10", "video_hevc_hdr10plus", "video_hevc_dolby_vision", the five
//     "video_h264_profile_<p>" (appending Emby's profile name), "audio_passthrough_v1";
//   - any other "audio_" string: "audio_max_channels_<n>" with n from 2 to 8, or
//     "audio_<codec>_passthrough" / "audio_<codec>_decode" for ac3, eac3, atmos, dts, dts_hd
//     and truehd (the "_passthrough" suffix is judged first);
//   - "video_h264_level_", "video_h264_high10_level_", "video_hevc_main_level_",
//     "video_hevc_main10_level_" followed by a positive decimal integer (a sign allowed);
//   - "video_h264_max_" and "video_hevc_max_" followed by "<width>x<height>", both positive.
// A number too large for the record is ignored like one that does not parse.
emby::PlaybackCapabilities sessionPlaybackCapabilities(const std::vector<std::string>& capabilities);

// The capabilities with everything about HEVC cleared (the operator keeps HEVC out of the
// device profile); H.264 and audio are kept.
emby::PlaybackCapabilities withoutHEVC(emby::PlaybackCapabilities caps);

// A query parameter's first value read as a flag: trimmed, then 1, t, T, TRUE, true, True are
// true; everything else (absent, empty, yes, 2, the false forms) is false.
bool queryFlag(std::string_view value);

}  // namespace halvo::playback
