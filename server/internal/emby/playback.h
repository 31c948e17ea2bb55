// Playback negotiation: the television's decoder abilities, the device profile Emby decides
// play methods from, and the records of Emby's PlaybackInfo answer.
//
// The profile describes the Android TV player of the app: which containers and codecs it plays
// directly, what Emby should transcode to (HLS in MPEG-TS), codec conditions (profiles, levels,
// sizes, audio channels) and how each subtitle format is delivered. It is built anew for every
// request from the PlaybackCapabilities the playback API derives from what the television
// announced; nothing is cached.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace halvo::emby {

// What a television announced about its decoders. A field left at zero, false or empty was not
// announced.
struct PlaybackCapabilities {
  std::vector<std::string> H264Profiles;  // Emby's lower-case profile names, in announced order
  int H264Level = 0;                      // highest level for the profiles up to "high" (41 = 4.1)
  int H264High10Level = 0;                // highest level for "high 10"
  int H264MaxWidth = 0;
  int H264MaxHeight = 0;
  bool HEVC = false;  // HEVC decodes at all
  bool HEVCMain = false;
  bool HEVCMain10 = false;
  int HEVCMainLevel = 0;
  int HEVCMain10Level = 0;
  int HEVCMaxWidth = 0;
  int HEVCMaxHeight = 0;
  bool HEVCHDR10 = false;        // carried, not used by the profile
  bool HEVCHDR10Plus = false;    // carried, not used by the profile
  bool HEVCDolbyVision = false;  // carried, not used by the profile
  // The television announces its audio per codec family; without it the direct-play audio list
  // is only AAC and MP3.
  bool AudioProfileV1 = false;
  // Families ("ac3", "eac3", "atmos", "dts", "dts_hd", "truehd"; other keys are ignored) the
  // television passes through to a receiver, and those it decodes itself.
  std::map<std::string, bool> AudioPassthrough;
  std::map<std::string, bool> AudioDecode;
  int AudioMaxChannels = 0;  // below 2 counts as 2
};

struct MediaStream {
  int Index = 0;
  std::string Type;
  std::string Codec;
  std::string Title;
  std::string DisplayTitle;
  std::string Language;
  bool IsDefault = false;
  bool IsForced = false;
  bool IsHearingImpaired = false;
  bool IsExternal = false;
  bool IsTextSubtitleStream = false;
  bool SupportsExternalStream = false;
  std::string DeliveryURL;  // "DeliveryUrl"
  std::string DeliveryMethod;
};

struct MediaSourceInfo {
  std::string ID;
  std::vector<MediaStream> MediaStreams;
  bool SupportsDirectPlay = false;
  bool SupportsDirectStream = false;
  bool SupportsTranscoding = false;
  std::string DirectStreamURL;  // "DirectStreamUrl"
  std::string TranscodingURL;   // "TranscodingUrl"
};

// Emby's answer to a PlaybackInfo request (other members ignored).
struct PlaybackInfo {
  std::vector<MediaSourceInfo> MediaSources;
  std::string PlaySessionID;  // "PlaySessionId"
};

// --- The device profile ----------------------------------------------------------------------

struct ProfileCondition {
  std::string Condition;  // "LessThanEqual", "Equals", "EqualsAny"
  std::string Property;   // "VideoProfile", "VideoLevel", "Width", "Height", "AudioChannels"
  std::string Value;      // always text, numbers in decimal
};

struct CodecProfile {
  std::string Type;   // "Video" or "VideoAudio"
  std::string Codec;  // "h264", "hevc", or "" for every audio codec
  std::vector<ProfileCondition> Conditions;
  std::vector<ProfileCondition> ApplyConditions;  // written only for level profiles
  bool hasApplyConditions = false;
};

struct DirectPlayProfile {
  std::string Container, Type, VideoCodec, AudioCodec;
};

struct TranscodingProfile {
  std::string Container, Protocol, Type, Context, VideoCodec, AudioCodec;
};

struct SubtitleProfile {
  std::string Format, Method;
};

struct DeviceProfile {
  std::string Name;
  std::string SupportedMediaTypes;
  std::vector<DirectPlayProfile> DirectPlayProfiles;
  std::vector<TranscodingProfile> TranscodingProfiles;
  std::vector<CodecProfile> CodecProfiles;
  std::vector<SubtitleProfile> SubtitleProfiles;
};

// The Android TV profile for these capabilities.
DeviceProfile androidTVDeviceProfile(const PlaybackCapabilities& caps);
// The forced-transcode variant: no direct play, one H.264/AAC HLS transcoding profile, and only
// the H.264 codec profiles.
void forceH264TranscodeProfile(DeviceProfile& profile);
// Writes the profile as a JSON object, members of every object sorted by name.
void writeDeviceProfile(platform::json::Writer& w, const DeviceProfile& profile);

}  // namespace halvo::emby
