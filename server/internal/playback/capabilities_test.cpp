// The capability strings' translation, the HEVC switch and the query flag.
#include "playback/capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::playback {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Caps = emby::PlaybackCapabilities;

// Takes the list by value so that a test can pass a braced list. Nothing is trimmed, lower-cased
// or sorted on the way, so a test has to write the strings as a session would store them.
Caps from(std::vector<std::string> list) { return sessionPlaybackCapabilities(list); }

// Only keys whose value is true are returned. A std::map iterates in ascending key order, so the
// result compares with a literal list whatever the order of the capabilities.
std::vector<std::string> keys(const std::map<std::string, bool>& set) {
  std::vector<std::string> out;
  for (const auto& [k, v] : set) {
    if (v) out.push_back(k);
  }
  return out;
}

TEST(SessionPlaybackCapabilities, NothingDeclaredIsTheZeroRecord) {
  Caps c = from({});
  EXPECT_THAT(c.H264Profiles, IsEmpty());
  EXPECT_FALSE(c.HEVC);
  EXPECT_FALSE(c.AudioProfileV1);
  EXPECT_EQ(c.AudioMaxChannels, 0);
  EXPECT_THAT(c.AudioPassthrough, IsEmpty());
  // Strings that mean nothing are ignored.
  c = from({"hevc", "trickplay", "video_vp9_decode", "video_h264_profile_ultra"});
  // "video_h264_profile_ultra" has a known beginning but an unknown profile: it must match as a
  // whole, so no name is appended. "hevc" alone is likewise not enough to switch HEVC on.
  EXPECT_FALSE(c.HEVC);
  EXPECT_THAT(c.H264Profiles, IsEmpty());
}

// All twelve exact strings at once, in sorted order as a session would hold them.
TEST(SessionPlaybackCapabilities, ExactStrings) {
  Caps c = from({"audio_passthrough_v1", "video_h264_profile_baseline",
                 "video_h264_profile_constrained_baseline", "video_h264_profile_high",
                 "video_h264_profile_high10", "video_h264_profile_main", "video_hevc_decode",
                 "video_hevc_dolby_vision", "video_hevc_hdr10", "video_hevc_hdr10plus",
                 "video_hevc_profile_main", "video_hevc_profile_main10"});
  EXPECT_TRUE(c.AudioProfileV1);
  // In the stored (sorted) order of their strings.
  EXPECT_THAT(c.H264Profiles,
              ElementsAre("baseline", "constrained baseline", "high", "high 10", "main"));
  // The six flags share one expectation, so a failure says that one of them is missing but not
  // which.
  EXPECT_TRUE(c.HEVC && c.HEVCMain && c.HEVCMain10 && c.HEVCHDR10 && c.HEVCHDR10Plus &&
              c.HEVCDolbyVision);
}

TEST(SessionPlaybackCapabilities, AudioStrings) {
  struct Case {
    std::vector<std::string> list;
    int channels;
    std::vector<std::string> passthrough, decode;
  };
  // 1 and 9 lie just outside the accepted range of 2 to 8, and the twenty-digit number does not
  // fit 64 bits. "audio_ac3_passthrough_decode" ends in "_decode", which leaves "ac3_passthrough"
  // as the codec, and that is not a known one. "audio_truehd" has no suffix and is ignored, while
  // atmos is entered in both sets.
  const Case cases[] = {
      {{"audio_max_channels_6"}, 6, {}, {}},
      {{"audio_max_channels_+8"}, 8, {}, {}},
      {{"audio_max_channels_1"}, 0, {}, {}},
      {{"audio_max_channels_9"}, 0, {}, {}},
      {{"audio_max_channels_six"}, 0, {}, {}},
      {{"audio_max_channels_99999999999999999999"}, 0, {}, {}},
      {{"audio_eac3_passthrough", "audio_dts_hd_decode"}, 0, {"eac3"}, {"dts_hd"}},
      {{"audio_aac_passthrough", "audio_flac_decode"}, 0, {}, {}},
      {{"audio_ac3_passthrough_decode"}, 0, {}, {}},
      {{"audio_truehd", "audio_atmos_passthrough", "audio_atmos_decode"}, 0, {"atmos"}, {"atmos"}},
      // An "audio_" string never reaches the video rules.
      {{"audio_video_h264_level_41"}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    Caps caps = from(c.list);
    // The first string of the list labels a failure, so a row must not have an empty list.
    EXPECT_EQ(caps.AudioMaxChannels, c.channels) << c.list.front();
    EXPECT_EQ(keys(caps.AudioPassthrough), c.passthrough) << c.list.front();
    EXPECT_EQ(keys(caps.AudioDecode), c.decode) << c.list.front();
    // Checked for every row, though it matters for the last one, whose text contains a complete
    // H.264 level string after "audio_".
    EXPECT_EQ(caps.H264Level, 0);
  }
}

TEST(SessionPlaybackCapabilities, VideoNumbersAndSizes) {
  struct Case {
    const char* capability;
    // A pointer to member lets one table check different fields of the record. A size string sets
    // two fields, so it appears once for the width and once for the height.
    int Caps::*field;
    int want;
  };
  // 4294967337 is 2^32 + 41: cut down to 32 bits it would pass for level 41, so the range has to
  // be checked before the number is stored. Sizes are taken whole or not at all: "1920x" leaves
  // the width 0, and "0x1080" leaves the height 0 although 1080 is valid.
  const Case cases[] = {
      {"video_h264_level_41", &Caps::H264Level, 41},
      {"video_h264_level_+41", &Caps::H264Level, 41},
      {"video_h264_level_0", &Caps::H264Level, 0},
      {"video_h264_level_-41", &Caps::H264Level, 0},
      {"video_h264_level_", &Caps::H264Level, 0},
      {"video_h264_level_4294967337", &Caps::H264Level, 0},  // beyond the record's int
      {"video_h264_high10_level_51", &Caps::H264High10Level, 51},
      {"video_hevc_main_level_120", &Caps::HEVCMainLevel, 120},
      {"video_hevc_main10_level_153", &Caps::HEVCMain10Level, 153},
      {"video_h264_max_1920x1080", &Caps::H264MaxWidth, 1920},
      {"video_h264_max_1920x1080", &Caps::H264MaxHeight, 1080},
      {"video_h264_max_1920x", &Caps::H264MaxWidth, 0},
      {"video_h264_max_0x1080", &Caps::H264MaxHeight, 0},
      {"video_h264_max_1920x1080x2", &Caps::H264MaxWidth, 0},
      {"video_hevc_max_3840x2160", &Caps::HEVCMaxHeight, 2160},
  };
  // Each row is translated from a list of its own, so no number carries over from the row before.
  for (const Case& c : cases) EXPECT_EQ(from({c.capability}).*c.field, c.want) << c.capability;
  // The sorted list puts level 9 after level 51: the last one wins.
  EXPECT_EQ(from({"video_h264_level_51", "video_h264_level_9"}).H264Level, 9);
}

TEST(WithoutHEVC, ClearsEveryHEVCFieldAndKeepsTheRest) {
  Caps c = from({"audio_max_channels_6", "audio_passthrough_v1", "audio_eac3_passthrough",
                 "video_h264_level_41", "video_h264_profile_high", "video_hevc_decode",
                 "video_hevc_hdr10", "video_hevc_main10_level_153", "video_hevc_max_3840x2160",
                 "video_hevc_profile_main10"});
  // Stops the test here if HEVC was never set; the cleared fields below would otherwise prove
  // nothing.
  ASSERT_TRUE(c.HEVC);
  Caps gated = withoutHEVC(c);
  EXPECT_FALSE(gated.HEVC || gated.HEVCMain10 || gated.HEVCHDR10);
  // Only positive numbers are accepted by the translation, so a sum of 0 cannot come from values
  // that cancel out.
  EXPECT_EQ(gated.HEVCMain10Level + gated.HEVCMaxWidth + gated.HEVCMaxHeight, 0);
  EXPECT_EQ(gated.H264Level, 41);
  EXPECT_THAT(gated.H264Profiles, ElementsAre("high"));
  EXPECT_TRUE(gated.AudioProfileV1);
  EXPECT_EQ(gated.AudioMaxChannels, 6);
  EXPECT_THAT(keys(gated.AudioPassthrough), ElementsAre("eac3"));
}

TEST(QueryFlag, Cases) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    EXPECT_TRUE(queryFlag(yes)) << yes;
  }
  // "tRuE" shows that the accepted spellings are a fixed list and not a comparison that ignores
  // case.
  for (const char* no : {"", "0", "false", "yes", "2", "tRuE", "on"}) {
    EXPECT_FALSE(queryFlag(no)) << no;
  }
}

}  // namespace
}  // namespace halvo::playback
