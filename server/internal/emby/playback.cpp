/*
 * Asks Emby how a television can play an item: the capabilities become a device profile, the
 * profile becomes part of a JSON body, and the answer is decoded through the bindings at the top.
 * Client::PlaybackInfo drives these steps in that order and may narrow the profile to H.264
 * transcoding in between. The helpers keep no state apart from tables built on first use. Object
 * keys are written in alphabetical order, so the order of the writer calls fixes the bytes that
 * are sent.
 */
#include "emby/playback.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "emby/client.h"
#include "emby/detail.h"
#include "platform/json/decode.h"

namespace halvo::emby {

namespace json = platform::json;

// The pointer parameter is unnamed and never read: it only selects the overload for the type. The
// binding is built once, on the first call, and the returned reference stays valid from then on.
const json::Binding<MediaStream>& jsonBinding(const MediaStream*) {
  static const auto b = json::Binding<MediaStream>("emby.MediaStream")
                            .field("Index", &MediaStream::Index, "int")
                            .field("Type", &MediaStream::Type)
                            .field("Codec", &MediaStream::Codec)
                            .field("Title", &MediaStream::Title)
                            .field("DisplayTitle", &MediaStream::DisplayTitle)
                            .field("Language", &MediaStream::Language)
                            .field("IsDefault", &MediaStream::IsDefault)
                            .field("IsForced", &MediaStream::IsForced)
                            .field("IsHearingImpaired", &MediaStream::IsHearingImpaired)
                            .field("IsExternal", &MediaStream::IsExternal)
                            .field("IsTextSubtitleStream", &MediaStream::IsTextSubtitleStream)
                            .field("SupportsExternalStream", &MediaStream::SupportsExternalStream)
                            .field("DeliveryUrl", &MediaStream::DeliveryURL)
                            .field("DeliveryMethod", &MediaStream::DeliveryMethod);
  return b;
}

// The JSON names are Emby's spelling and differ from the members in places, such as TranscodingUrl
// and TranscodingURL. The strings must keep that spelling for the fields to be found.
const json::Binding<MediaSourceInfo>& jsonBinding(const MediaSourceInfo*) {
  static const auto b = json::Binding<MediaSourceInfo>("emby.MediaSourceInfo")
                            .field("Id", &MediaSourceInfo::ID)
                            .field("MediaStreams", &MediaSourceInfo::MediaStreams)
                            .field("SupportsDirectPlay", &MediaSourceInfo::SupportsDirectPlay)
                            .field("SupportsDirectStream", &MediaSourceInfo::SupportsDirectStream)
                            .field("SupportsTranscoding", &MediaSourceInfo::SupportsTranscoding)
                            .field("DirectStreamUrl", &MediaSourceInfo::DirectStreamURL)
                            .field("TranscodingUrl", &MediaSourceInfo::TranscodingURL);
  return b;
}

const json::Binding<PlaybackInfo>& jsonBinding(const PlaybackInfo*) {
  static const auto b = json::Binding<PlaybackInfo>("emby.PlaybackInfo")
                            .field("MediaSources", &PlaybackInfo::MediaSources)
                            .field("PlaySessionId", &PlaybackInfo::PlaySessionID);
  return b;
}

namespace {

// Codecs every Android TV player decodes in software or hardware.
constexpr std::array<std::string_view, 7> kAlwaysDecodableAudioCodecs = {
    "aac", "mp3", "flac", "opus", "vorbis", "pcm_s16le", "pcm_s24le"};

// Links one capability name, as used in the passthrough and decode maps, to the codec names that
// Emby is told about.
struct AudioFamily {
  std::string_view name;
  std::vector<std::string_view> codecs;
};

// Families overlap: eac3 and atmos both give eac3, and dts_hd repeats the names of dts. The caller
// therefore has to drop duplicates. The views point at string literals and cannot dangle.
const std::vector<AudioFamily>& audioFamilies() {
  static const std::vector<AudioFamily> families = {
      {"ac3", {"ac3"}},
      {"eac3", {"eac3"}},
      {"atmos", {"eac3"}},
      {"dts", {"dts", "dca"}},
      {"dts_hd", {"dts", "dca", "dtshd"}},
      {"truehd", {"truehd", "mlp"}},
  };
  return families;
}

// A missing key means the same as false, so a capability the television did not report counts as
// absent. find() is used because operator[] would insert the key and cannot work on a const map.
bool holds(const std::map<std::string, bool>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && it->second;
}

// Keeps the order of first appearance, which sorting the list to remove duplicates would not.
void appendUnique(std::vector<std::string>& list, std::string_view add) {
  if (std::find(list.begin(), list.end(), add) == list.end()) list.emplace_back(add);
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out.append(sep);
    out.append(s);
  }
  return out;
}

// Codec lists are separated by commas, but the values of an EqualsAny condition by pipes. Mixing
// the two up would turn a list into one unknown name.
std::string joinComma(const std::vector<std::string>& list) { return join(list, ","); }
std::string joinProfiles(const std::vector<std::string>& list) { return join(list, "|"); }
bool containsPipe(std::string_view s) { return s.find('|') != std::string_view::npos; }

std::string directPlayAudioCodecs(const PlaybackCapabilities& caps) {
  // Without this flag the two audio maps are not looked at, and the list falls back to the
  // smallest set.
  if (!caps.AudioProfileV1) return "aac,mp3";
  std::vector<std::string> list(kAlwaysDecodableAudioCodecs.begin(),
                                kAlwaysDecodableAudioCodecs.end());
  for (const auto& family : audioFamilies()) {
    // Either ability is enough for direct play. With dts_hd in passthrough alone, dts, dca and
    // dtshd are added after the seven basic codecs.
    if (!holds(caps.AudioPassthrough, family.name) && !holds(caps.AudioDecode, family.name)) {
      continue;
    }
    for (auto codec : family.codecs) appendUnique(list, codec);
  }
  return joinComma(list);
}

// Only what the television can pass through is worth transcoding audio to besides AAC and MP3.
std::string transcodeAudioCodecs(const PlaybackCapabilities& caps) {
  // AudioDecode plays no part here. Passthrough of atmos and ac3 gives "eac3,ac3,aac,mp3", and no
  // passthrough at all gives "aac,mp3".
  std::vector<std::string> list;
  if (holds(caps.AudioPassthrough, "eac3") || holds(caps.AudioPassthrough, "atmos")) {
    list.emplace_back("eac3");
  }
  if (holds(caps.AudioPassthrough, "ac3")) list.emplace_back("ac3");
  appendUnique(list, "aac");
  appendUnique(list, "mp3");
  return joinComma(list);
}

ProfileCondition profileCondition(std::string condition, std::string property, std::string value) {
  return ProfileCondition{std::move(condition), std::move(property), std::move(value)};
}

CodecProfile codecProfile(std::string type, std::string codec,
                          std::vector<ProfileCondition> conditions) {
  // Starts without apply conditions and with the flag off, so the profile covers every stream of
  // its codec until a caller narrows it.
  return CodecProfile{std::move(type), std::move(codec), std::move(conditions), {}, false};
}

// Stereo is the floor: a reported 0 becomes 2, while 6 stays 6. An unset value therefore never
// rules out stereo sound.
CodecProfile audioCodecProfile(const PlaybackCapabilities& caps) {
  return codecProfile("VideoAudio", "",
                      {profileCondition("LessThanEqual", "AudioChannels",
                                        std::to_string(std::max(caps.AudioMaxChannels, 2)))});
}

void appendLevelProfile(std::vector<CodecProfile>& out, std::string_view codec, int level,
                        std::string_view appliesTo) {
  // A level of 0 or less sets no limit, since a condition such as "at most 0" would rule out every
  // real stream.
  if (level <= 0) return;
  CodecProfile p =
      codecProfile("Video", std::string(codec),
                   {profileCondition("LessThanEqual", "VideoLevel", std::to_string(level))});
  // Limits the level check to the named profiles. "main|high" needs EqualsAny, whereas a single
  // name such as "high 10" is compared with Equals.
  p.ApplyConditions = {profileCondition(containsPipe(appliesTo) ? "EqualsAny" : "Equals",
                                        "VideoProfile", std::string(appliesTo))};
  // The writer looks at this flag and not at the list. Left unset, the conditions would be dropped
  // and the level would bind every profile of the codec.
  p.hasApplyConditions = true;
  out.push_back(std::move(p));
}

void appendResolutionProfile(std::vector<CodecProfile>& out, std::string_view codec, int width,
                             int height) {
  // Width and height only count as a pair: if one is missing, no size limit is written at all.
  if (width <= 0 || height <= 0) return;
  out.push_back(
      codecProfile("Video", std::string(codec),
                   {profileCondition("LessThanEqual", "Width", std::to_string(width)),
                    profileCondition("LessThanEqual", "Height", std::to_string(height))}));
}

std::vector<CodecProfile> videoCodecProfiles(const PlaybackCapabilities& caps) {
  std::vector<CodecProfile> out;
  // An empty list adds no profile condition, because an EqualsAny with nothing to match could not
  // be met.
  if (!caps.H264Profiles.empty()) {
    out.push_back(codecProfile(
        "Video", "h264",
        {profileCondition("EqualsAny", "VideoProfile", joinProfiles(caps.H264Profiles))}));
  }
  // Each level has its own entry, because a television may decode High 10 only up to a lower level
  // than the 8-bit profiles.
  appendLevelProfile(out, "h264", caps.H264Level, "baseline|constrained baseline|main|high");
  appendLevelProfile(out, "h264", caps.H264High10Level, "high 10");
  appendResolutionProfile(out, "h264", caps.H264MaxWidth, caps.H264MaxHeight);
  // Without HEVC the remaining HEVC fields are ignored, even if they hold values.
  if (!caps.HEVC) return out;

  // Collects the supported profiles into one condition: both flags give "main|main 10". With
  // neither set, no profile condition is written, but the level and size limits below still can
  // be.
  std::vector<std::string> hevc;
  if (caps.HEVCMain) hevc.emplace_back("main");
  if (caps.HEVCMain10) hevc.emplace_back("main 10");
  if (!hevc.empty()) {
    out.push_back(codecProfile(
        "Video", "hevc", {profileCondition("EqualsAny", "VideoProfile", joinProfiles(hevc))}));
  }
  appendLevelProfile(out, "hevc", caps.HEVCMainLevel, "main");
  appendLevelProfile(out, "hevc", caps.HEVCMain10Level, "main 10");
  appendResolutionProfile(out, "hevc", caps.HEVCMaxWidth, caps.HEVCMaxHeight);
  return out;
}

// Text formats go to the player as files of their own; picture formats are burnt in.
std::vector<SubtitleProfile> androidTVSubtitleProfiles() {
  std::vector<SubtitleProfile> out;
  for (const char* f : {"srt", "subrip", "ass", "ssa", "vtt", "webvtt", "mov_text", "tx3g"}) {
    out.push_back({f, "External"});
  }
  for (const char* f : {"pgs", "pgssub", "sup", "vobsub", "dvdsub"}) out.push_back({f, "Encode"});
  return out;
}

// Serves both Conditions and ApplyConditions. An empty list still gives an empty array, so the key
// written before it always has a value.
void writeConditions(json::Writer& w, const std::vector<ProfileCondition>& list) {
  w.beginArray();
  for (const auto& c : list) {
    w.beginObject()
        .key("Condition")
        .string(c.Condition)
        .key("IsRequired")
        .boolean(false)
        .key("Property")
        .string(c.Property)
        .key("Value")
        .string(c.Value)
        .endObject();
  }
  w.endArray();
}

}  // namespace

DeviceProfile androidTVDeviceProfile(const PlaybackCapabilities& caps) {
  // The same codec list goes into direct play and transcoding, so HEVC is offered for both or for
  // neither.
  std::string video = caps.HEVC ? "h264,hevc" : "h264";
  DeviceProfile p;
  p.Name = "HlvATV";
  p.SupportedMediaTypes = "Video";
  p.DirectPlayProfiles = {
      {"mkv,mp4,m4v,mov,ts,mpegts", "Video", video, directPlayAudioCodecs(caps)}};
  p.TranscodingProfiles = {{"ts", "hls", "Video", "Streaming", video, transcodeAudioCodecs(caps)}};
  p.CodecProfiles = videoCodecProfiles(caps);
  // The channel limit goes after the video entries and is always present, whatever the
  // capabilities say.
  p.CodecProfiles.push_back(audioCodecProfile(caps));
  p.SubtitleProfiles = androidTVSubtitleProfiles();
  return p;
}

// Must run after the full profile is built, because it replaces parts of it. Subtitle profiles
// stay as they are.
void forceH264TranscodeProfile(DeviceProfile& profile) {
  profile.DirectPlayProfiles.clear();
  profile.TranscodingProfiles = {{"ts", "hls", "Video", "Streaming", "h264", "aac"}};
  // The H.264 limits on profile, level and size stay, so the transcoded video still has to fit the
  // television. The HEVC entries have no use once that codec is no longer offered.
  std::erase_if(profile.CodecProfiles, [](const CodecProfile& c) { return c.Codec != "h264"; });
}

// Writes one complete object at the writer's current position, so the caller must have written the
// key first.
void writeDeviceProfile(json::Writer& w, const DeviceProfile& p) {
  w.beginObject().key("CodecProfiles").beginArray();
  for (const auto& c : p.CodecProfiles) {
    w.beginObject();
    // The key is left out altogether when there are no apply conditions, instead of being sent as
    // an empty array.
    if (c.hasApplyConditions) {
      w.key("ApplyConditions");
      writeConditions(w, c.ApplyConditions);
    }
    w.key("Codec").string(c.Codec).key("Conditions");
    writeConditions(w, c.Conditions);
    w.key("Type").string(c.Type).endObject();
  }
  w.endArray().key("DirectPlayProfiles").beginArray();
  for (const auto& d : p.DirectPlayProfiles) {
    w.beginObject()
        .key("AudioCodec")
        .string(d.AudioCodec)
        .key("Container")
        .string(d.Container)
        .key("Type")
        .string(d.Type)
        .key("VideoCodec")
        .string(d.VideoCodec)
        .endObject();
  }
  w.endArray().key("Name").string(p.Name).key("SubtitleProfiles").beginArray();
  for (const auto& s : p.SubtitleProfiles) {
    w.beginObject().key("Format").string(s.Format).key("Method").string(s.Method).endObject();
  }
  w.endArray().key("SupportedMediaTypes").string(p.SupportedMediaTypes);
  w.key("TranscodingProfiles").beginArray();
  for (const auto& t : p.TranscodingProfiles) {
    w.beginObject()
        .key("AudioCodec")
        .string(t.AudioCodec)
        .key("Container")
        .string(t.Container)
        .key("Context")
        .string(t.Context)
        .key("Protocol")
        .string(t.Protocol)
        .key("Type")
        .string(t.Type)
        .key("VideoCodec")
        .string(t.VideoCodec)
        .endObject();
  }
  w.endArray().endObject();
}

Result<PlaybackInfo> Client::PlaybackInfo(const Context& ctx, const Credentials& cred,
                                          std::string_view id, std::int64_t startTicks,
                                          std::optional<int> subtitleStreamIndex,
                                          std::string_view playSessionID, bool forceTranscode,
                                          const PlaybackCapabilities& caps) const {
  Values query;
  query.set("UserId", cred.UserID);
  query.set("IsPlayback", "true");

  DeviceProfile profile = androidTVDeviceProfile(caps);
  if (forceTranscode) forceH264TranscodeProfile(profile);

  // Forcing a transcode takes more than the narrowed profile: direct play, direct stream and
  // copying the video are refused here too. Copying the audio stays allowed.
  const bool allowDirect = !forceTranscode;
  std::string body;
  // The writer fills body by reference, so body may be moved into the request only after the last
  // endObject().
  json::Writer w(body);
  w.beginObject()
      .key("AllowAudioStreamCopy")
      .boolean(true)
      .key("AllowVideoStreamCopy")
      .boolean(allowDirect);
  // Sent only when there is a session to continue. An empty id would otherwise go out as if it
  // named one.
  if (!playSessionID.empty()) w.key("CurrentPlaySessionId").string(playSessionID);
  w.key("DeviceProfile");
  writeDeviceProfile(w, profile);
  w.key("EnableDirectPlay")
      .boolean(allowDirect)
      .key("EnableDirectStream")
      .boolean(allowDirect)
      .key("EnableTranscoding")
      .boolean(true)
      .key("Id")
      .string(id)
      .key("IsPlayback")
      .boolean(true)
      .key("StartTimeTicks")
      .int64(startTicks);
  // Tests whether a value is present, not whether it is non-zero: index 0 is sent, and only an
  // absent choice is left out.
  if (subtitleStreamIndex) w.key("SubtitleStreamIndex").int64(*subtitleStreamIndex);
  w.key("UserId").string(cred.UserID).endObject();

  // The id is escaped because it forms a path segment, where a slash inside it would change the
  // route.
  auto req =
      newRequest("POST", "/Items/" + platform::http::pathEscape(id) + "/PlaybackInfo", &query, cred);
  detail::setJSONBody(req, std::move(body));
  auto answer = send(ctx, std::move(req));
  if (!answer) return Fail(answer.error());
  // The namespace is needed because inside Client the plain name means this method, not the
  // struct.
  emby::PlaybackInfo out;
  if (auto st = detail::decodeAnswer(*answer, out); !st) return Fail(st.error());
  return out;
}

}  // namespace halvo::emby
