/*
 * Turns the capability strings of a session into one PlaybackCapabilities record. Each string is
 * offered to the exact names, then to the audio parser, then to the prefixed video limits, and the
 * first that claims it ends the search. A parser claims a string by its form even when its value
 * is unusable, in which case the record is left as it was. Unknown strings are ignored, so nothing
 * here reports an error. The record can then be stripped of its HEVC part, and a separate helper
 * reads boolean query values.
 */
#include "playback/capabilities.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "platform/core/text.h"

namespace halvo::playback {

namespace {

using Caps = emby::PlaybackCapabilities;

constexpr std::array<std::string_view, 6> kAudioCodecs = {"ac3",  "eac3",   "atmos",
                                                          "dts", "dts_hd", "truehd"};

bool validAudioCapabilityCodec(std::string_view codec) {
  for (std::string_view c : kAudioCodecs) {
    if (c == codec) return true;
  }
  return false;
}

// A decimal integer as the capability strings write it (an optional sign), within the
// record's int; nullopt otherwise.
std::optional<int> parseNumber(std::string_view text) {
  auto n = platform::parseInt64(text);
  // The range is checked before narrowing, since a cast alone could turn a huge number into a
  // plausible one: 4294967298 would become 2 where int has 32 bits.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

// The exact strings: true when `s` is one of them (applied).
bool parseExactCapability(Caps& caps, std::string_view s) {
  // Each name is paired with a pointer to the member it sets, so a new on/off capability needs
  // only a row here and the new array size. "audio_passthrough_v1" has to be matched in this
  // table, because the audio parser would claim it and set nothing.
  static const std::array<std::pair<std::string_view, bool Caps::*>, 7> flags = {{
      {"video_hevc_decode", &Caps::HEVC},
      {"video_hevc_profile_main", &Caps::HEVCMain},
      {"video_hevc_profile_main10", &Caps::HEVCMain10},
      {"video_hevc_hdr10", &Caps::HEVCHDR10},
      {"video_hevc_hdr10plus", &Caps::HEVCHDR10Plus},
      {"video_hevc_dolby_vision", &Caps::HEVCDolbyVision},
      {"audio_passthrough_v1", &Caps::AudioProfileV1},
  }};
  for (const auto& [name, field] : flags) {
    if (s == name) {
      caps.*field = true;
      return true;
    }
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 5> profiles = {{
      {"video_h264_profile_baseline", "baseline"},
      {"video_h264_profile_constrained_baseline", "constrained baseline"},
      {"video_h264_profile_main", "main"},
      {"video_h264_profile_high", "high"},
      {"video_h264_profile_high10", "high 10"},
  }};
  for (const auto& [name, profile] : profiles) {
    if (s == name) {
      // Profiles accumulate in the order given, and a string sent twice adds its profile twice.
      caps.H264Profiles.emplace_back(profile);
      return true;
    }
  }
  return false;
}

// Every "audio_" string ends here, whether or not it means anything.
bool parseAudioCapability(Caps& caps, std::string_view s) {
  constexpr std::string_view kPrefix = "audio_";
  if (!s.starts_with(kPrefix)) return false;
  constexpr std::string_view kChannels = "audio_max_channels_";
  if (s.starts_with(kChannels)) {
    // A count outside 2 to 8 keeps the earlier value: "audio_max_channels_6" stores 6, while
    // "audio_max_channels_9" changes nothing.
    if (auto n = parseNumber(s.substr(kChannels.size())); n && *n >= 2 && *n <= 8) {
      caps.AudioMaxChannels = *n;
    }
    return true;
  }
  const std::string_view rest = s.substr(kPrefix.size());
  // The suffix is cut from the end, so codec names may contain underscores: "audio_dts_hd_decode"
  // leaves "dts_hd_decode", then "dts_hd", and sets AudioDecode["dts_hd"]. A codec missing from
  // kAudioCodecs is dropped, which keeps arbitrary client text out of the maps.
  for (auto [suffix, set] : {std::pair{std::string_view("_passthrough"), &Caps::AudioPassthrough},
                             std::pair{std::string_view("_decode"), &Caps::AudioDecode}}) {
    if (!rest.ends_with(suffix)) continue;
    const std::string_view codec = rest.substr(0, rest.size() - suffix.size());
    if (validAudioCapabilityCodec(codec)) (caps.*set)[std::string(codec)] = true;
    return true;
  }
  return true;
}

// "<prefix><positive integer>" into `field`; true when the prefix matched.
bool parseIntCapability(std::string_view s, std::string_view prefix, int& field) {
  if (!s.starts_with(prefix)) return false;
  // Zero, negative or unreadable numbers leave the field alone, yet the string still counts as
  // handled. "video_h264_level_41" stores 41.
  if (auto n = parseNumber(s.substr(prefix.size())); n && *n > 0) field = *n;
  return true;
}

// "<prefix><width>x<height>", both positive, into the two fields; true when the prefix matched.
bool parseResolutionCapability(std::string_view s, std::string_view prefix, int& width,
                               int& height) {
  if (!s.starts_with(prefix)) return false;
  std::string_view rest = s.substr(prefix.size());
  const auto x = rest.find('x');
  // Exactly one 'x' is accepted, so "1920x1080x2" is claimed but ignored.
  if (x == std::string_view::npos || rest.find('x', x + 1) != std::string_view::npos) return true;
  auto w = parseNumber(rest.substr(0, x));
  auto h = parseNumber(rest.substr(x + 1));
  // Both numbers must be good before either is stored; otherwise a new width could end up beside
  // the height of an earlier string.
  if (w && h && *w > 0 && *h > 0) {
    width = *w;
    height = *h;
  }
  return true;
}

// None of these prefixes is the beginning of another, so the order of the calls does not affect
// the result. The last result is unused because no parser follows.
void parsePlaybackCapabilityValue(Caps& caps, std::string_view s) {
  if (parseIntCapability(s, "video_h264_level_", caps.H264Level)) return;
  if (parseIntCapability(s, "video_h264_high10_level_", caps.H264High10Level)) return;
  if (parseIntCapability(s, "video_hevc_main_level_", caps.HEVCMainLevel)) return;
  if (parseIntCapability(s, "video_hevc_main10_level_", caps.HEVCMain10Level)) return;
  if (parseResolutionCapability(s, "video_h264_max_", caps.H264MaxWidth, caps.H264MaxHeight)) {
    return;
  }
  parseResolutionCapability(s, "video_hevc_max_", caps.HEVCMaxWidth, caps.HEVCMaxHeight);
}

}  // namespace

// Starts from a default record and applies the strings in order, so for a level, a size or the
// channel count the last usable string wins.
emby::PlaybackCapabilities sessionPlaybackCapabilities(const std::vector<std::string>& capabilities) {
  Caps caps;
  for (const std::string& s : capabilities) {
    if (parseExactCapability(caps, s)) continue;
    if (parseAudioCapability(caps, s)) continue;
    parsePlaybackCapabilityValue(caps, s);
  }
  return caps;
}

// Works on its own copy and resets each HEVC field the parsers above can set, leaving H.264 and
// audio as they were. An HEVC field added to the parsers must be reset here too, or it would
// survive.
emby::PlaybackCapabilities withoutHEVC(emby::PlaybackCapabilities caps) {
  caps.HEVC = false;
  caps.HEVCMain = false;
  caps.HEVCMain10 = false;
  caps.HEVCMainLevel = 0;
  caps.HEVCMain10Level = 0;
  caps.HEVCMaxWidth = 0;
  caps.HEVCMaxHeight = 0;
  caps.HEVCHDR10 = false;
  caps.HEVCHDR10Plus = false;
  caps.HEVCDolbyVision = false;
  return caps;
}

// Text that does not parse as a boolean gives false, the same as an explicit false, so callers
// cannot tell the two apart. Surrounding space is trimmed first.
bool queryFlag(std::string_view value) {
  auto b = platform::parseBool(platform::trimSpace(value));
  return b && *b;
}

}  // namespace halvo::playback
