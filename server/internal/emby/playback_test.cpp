// The device profile built from a television's capabilities (golden JSON), and the
// PlaybackInfo request and answer against the stand-in.
#include "emby/playback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emby/client.h"
#include "platform/json/json.h"
#include "testing/fake_emby.h"

namespace halvo::emby {
namespace {

namespace json = platform::json;
using testing::FakeEmby;

// Builds a new profile on each call, since forceH264TranscodeProfile changes it in place. The
// request tests paste this same text into the body they expect, so they check how the profile is
// embedded and sent, while the golden files pin its content.
std::string profileJSON(const PlaybackCapabilities& caps, bool forceTranscode) {
  DeviceProfile p = androidTVDeviceProfile(caps);
  if (forceTranscode) forceH264TranscodeProfile(p);
  std::string out;
  json::Writer w(out);
  writeDeviceProfile(w, p);
  return out;
}

// Compares with testdata/<name>.json; HALVO_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& got) {
  // The golden files are found through the path this source was compiled under, so the source tree
  // must still be there when the test runs.
  auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / (name + ".json");
  // Only the presence of the variable counts: an empty value or "0" rewrites the files too.
  // Nothing is compared in such a run.
  if (std::getenv("HALVO_UPDATE_GOLDEN") != nullptr) {
    // The newline added here is matched by the one appended to the text in the comparison below,
    // so both must change together.
    std::ofstream(path) << got << "\n";
    return;
  }
  std::ifstream in(path);
  // A failed ASSERT leaves only this helper, not the test that called it, so the remaining golden
  // files are still compared.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(got + "\n", text.str()) << name;
}

// The limits differ from one another, so a swapped field shows up in the golden text: HEVC Main
// has 153, Main 10 has 150. The false "truehd" entry and the unknown "opus" key are there to
// exercise a refused family and an ignored one.
PlaybackCapabilities rich() {
  PlaybackCapabilities c;
  c.H264Profiles = {"high", "main", "constrained baseline"};
  c.H264Level = 41;
  c.H264High10Level = 51;
  c.H264MaxWidth = 1920;
  c.H264MaxHeight = 1080;
  c.HEVC = true;
  c.HEVCMain = true;
  c.HEVCMain10 = true;
  c.HEVCMainLevel = 153;
  c.HEVCMain10Level = 150;
  c.HEVCMaxWidth = 3840;
  c.HEVCMaxHeight = 2160;
  c.HEVCHDR10 = true;
  c.AudioProfileV1 = true;
  c.AudioPassthrough = {{"eac3", true}, {"atmos", true}, {"truehd", false}};
  c.AudioDecode = {{"dts_hd", true}, {"opus", true}};
  c.AudioMaxChannels = 8;
  return c;
}

TEST(DeviceProfile, GoldenJSON) {
  expectGolden("device_profile_none", profileJSON({}, false));
  expectGolden("device_profile_rich", profileJSON(rich(), false));
  expectGolden("device_profile_rich_forced_transcode", profileJSON(rich(), true));
}

TEST(DeviceProfile, AudioAndVideoLists) {
  struct Case {
    std::string name;
    PlaybackCapabilities caps;
    std::string directAudio, transcodeAudio, videoCodec, channels;
  };
  // The lists are compared as exact text, so order and duplicates matter. With "eac3" and "atmos"
  // passed through, both stand for eac3, which appears once; decoding "dts_hd" adds dts, dca and
  // dtshd to the direct-play list but nothing to the transcoding list. Passed-through codecs lead
  // the transcoding list even without AudioProfileV1, eac3 before ac3 although the map sorts them
  // the other way.
  const std::vector<Case> cases = {
      {"nothing announced", {}, "aac,mp3", "aac,mp3", "h264", "2"},
      {"passthrough eac3 and atmos, decode dts_hd",
       {.AudioProfileV1 = true,
        .AudioPassthrough = {{"eac3", true}, {"atmos", true}},
        .AudioDecode = {{"dts_hd", true}}},
       "aac,mp3,flac,opus,vorbis,pcm_s16le,pcm_s24le,eac3,dts,dca,dtshd",
       "eac3,aac,mp3",
       "h264",
       "2"},
      {"decode dts and dts_hd: each codec once",
       {.AudioProfileV1 = true, .AudioDecode = {{"dts", true}, {"dts_hd", true}}},
       "aac,mp3,flac,opus,vorbis,pcm_s16le,pcm_s24le,dts,dca,dtshd",
       "aac,mp3",
       "h264",
       "2"},
      {"passthrough without the audio profile",
       {.AudioPassthrough = {{"eac3", true}, {"ac3", true}}},
       "aac,mp3",
       "eac3,ac3,aac,mp3",
       "h264",
       "2"},
      {"passthrough atmos only",
       {.AudioPassthrough = {{"atmos", true}}},
       "aac,mp3",
       "eac3,aac,mp3",
       "h264",
       "2"},
      {"one channel counts as two", {.AudioMaxChannels = 1}, "aac,mp3", "aac,mp3", "h264", "2"},
      {"eight channels", {.AudioMaxChannels = 8}, "aac,mp3", "aac,mp3", "h264", "8"},
      {"hevc alone", {.HEVC = true}, "aac,mp3", "aac,mp3", "h264,hevc", "2"},
  };
  for (const auto& c : cases) {
    DeviceProfile p = androidTVDeviceProfile(c.caps);
    // These sizes are asserted, not merely expected, because the checks below index element 0.
    ASSERT_EQ(p.DirectPlayProfiles.size(), 1u);
    ASSERT_EQ(p.TranscodingProfiles.size(), 1u);
    EXPECT_EQ(p.DirectPlayProfiles[0].AudioCodec, c.directAudio) << c.name;
    EXPECT_EQ(p.TranscodingProfiles[0].AudioCodec, c.transcodeAudio) << c.name;
    EXPECT_EQ(p.DirectPlayProfiles[0].VideoCodec, c.videoCodec) << c.name;
    EXPECT_EQ(p.TranscodingProfiles[0].VideoCodec, c.videoCodec) << c.name;
    // Without announced video limits the audio channel profile is the only codec profile.
    ASSERT_EQ(p.CodecProfiles.size(), 1u) << c.name;
    EXPECT_EQ(p.CodecProfiles[0].Conditions.at(0).Value, c.channels) << c.name;
    EXPECT_EQ(p.SubtitleProfiles.size(), 13u);
  }
}

TEST(DeviceProfile, CodecConditions) {
  // Flattens each codec profile into one line, with the ApplyConditions first, each after "if",
  // and then the conditions themselves. A width and height limit reads "h264: Width LessThanEqual
  // 1920 Height LessThanEqual 1080".
  auto conditions = [](const PlaybackCapabilities& caps) {
    std::vector<std::string> out;
    // The loop may walk a member of the returned temporary: binding the range to that member
    // directly keeps the whole DeviceProfile alive until the loop ends.
    for (const auto& cp : androidTVDeviceProfile(caps).CodecProfiles) {
      std::string s = cp.Codec + ":";
      for (const auto& c : cp.ApplyConditions)
        s += " if " + c.Property + " " + c.Condition + " " + c.Value;
      for (const auto& c : cp.Conditions) s += " " + c.Property + " " + c.Condition + " " + c.Value;
      out.push_back(s);
    }
    // Relies on the audio channel profile being present and last; if it moved, a video profile
    // would be dropped instead.
    out.pop_back();  // the audio channel profile
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(conditions({.H264Profiles = {"high", "main"}}),
            V{"h264: VideoProfile EqualsAny high|main"});
  EXPECT_EQ(conditions({.H264Profiles = {"high"}}), V{"h264: VideoProfile EqualsAny high"});
  // The level is tied to the four profiles up to "high", so a "high 10" stream is not held to it;
  // that profile has its own level, checked next.
  EXPECT_EQ(conditions({.H264Level = 41}), V{"h264: if VideoProfile EqualsAny baseline|constrained "
                                             "baseline|main|high VideoLevel LessThanEqual 41"});
  EXPECT_EQ(conditions({.H264High10Level = 51}),
            V{"h264: if VideoProfile Equals high 10 VideoLevel LessThanEqual 51"});
  // A size limit needs both dimensions; a width alone yields no profile.
  EXPECT_EQ(conditions({.H264MaxWidth = 1920}), V{});
  // Negative numbers count as not announced, and the valid height cannot stand without a width.
  EXPECT_EQ(conditions({.H264Level = -3, .H264MaxWidth = -1, .H264MaxHeight = 1080}), V{});
  EXPECT_EQ(conditions({.H264MaxWidth = 1920, .H264MaxHeight = 1080}),
            V{"h264: Width LessThanEqual 1920 Height LessThanEqual 1080"});
  // HEVC limits count only when HEVC is announced.
  EXPECT_EQ(conditions({.HEVC = false, .HEVCMain = true, .HEVCMainLevel = 120}), V{});
  // The profile list and the level come out as two codec profiles, in this order. The expected
  // value is in parentheses because the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(conditions({.HEVC = true, .HEVCMain10 = true, .HEVCMain10Level = 153}),
            (V{"hevc: VideoProfile EqualsAny main 10",
               "hevc: if VideoProfile Equals main 10 VideoLevel LessThanEqual 153"}));
}

class PlaybackInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emby.status()); }

  // Must stay the first member: client and cred are initialised from it, in declaration order and
  // before SetUp checks its status.
  FakeEmby emby;
  Client client{{.baseURL = emby.url(), .publicURL = emby.url(), .gatewayVersion = "1.2.3"}};
  Credentials cred{
      .UserID = emby.userID("bob"), .Token = emby.signIn("bob", "tv-2"), .DeviceID = "tv-2"};
  Context ctx = Context::background();
};

TEST_F(PlaybackInfoTest, SendsTheProfileAndReadsTheSources) {
  const std::string id = emby.ids("Movie").at(0);  // H.264 and AAC in MKV
  auto info = client.PlaybackInfo(ctx, cred, id, 0, std::nullopt, "", false, rich());
  ASSERT_TRUE(info) << info.error().message();

  auto sent = emby.requests("POST", "/Items/" + id + "/PlaybackInfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rawQuery, "IsPlayback=true&UserId=" + cred.UserID);
  EXPECT_EQ(sent[0].header.get("Content-Type"), "application/json");
  // The body is compared byte for byte, with members sorted by name. The absent subtitle index and
  // the empty session id leave out their members altogether, while a start position of 0 is still
  // sent.
  EXPECT_EQ(sent[0].body,
            R"({"AllowAudioStreamCopy":true,"AllowVideoStreamCopy":true,"DeviceProfile":)" +
                profileJSON(rich(), false) +
                R"(,"EnableDirectPlay":true,"EnableDirectStream":true,"EnableTranscoding":true,)"
                R"("Id":")" +
                id + R"(","IsPlayback":true,"StartTimeTicks":0,"UserId":")" + cred.UserID +
                R"("})");

  EXPECT_FALSE(info->PlaySessionID.empty());
  ASSERT_EQ(info->MediaSources.size(), 1u);
  const MediaSourceInfo& src = info->MediaSources[0];
  EXPECT_EQ(src.ID, "mediasource_" + id);
  EXPECT_TRUE(src.SupportsDirectPlay);
  EXPECT_TRUE(src.SupportsDirectStream);
  EXPECT_TRUE(src.SupportsTranscoding);
  EXPECT_TRUE(src.TranscodingURL.empty());
  ASSERT_GE(src.MediaStreams.size(), 3u);
  const MediaStream& sub = src.MediaStreams[2];
  EXPECT_EQ(sub.Type, "Subtitle");
  EXPECT_EQ(sub.Index, 2);
  EXPECT_TRUE(sub.IsTextSubtitleStream);
  EXPECT_EQ(sub.DeliveryMethod, "External");
  // The address arrives without scheme or host; Client::DeliveryURL puts the public base in front
  // of such a path and adds the token.
  EXPECT_TRUE(
      sub.DeliveryURL.starts_with("/Videos/" + id + "/mediasource_" + id + "/Subtitles/2/"));
}

TEST_F(PlaybackInfoTest, ForcedTranscodeAndOptionalMembers) {
  const std::string id = emby.ids("Movie").at(0);
  // Subtitle index 0 is a real choice and must reach the body, unlike the nullopt of the previous
  // test.
  auto info = client.PlaybackInfo(ctx, cred, id, 123456789, 0, "previous-session", true, rich());
  ASSERT_TRUE(info);
  auto sent = emby.requests("POST", "/Items/" + id + "/PlaybackInfo");
  ASSERT_EQ(sent.size(), 1u);
  // Forcing a transcode turns off direct play, direct stream and video copying, but audio may
  // still be copied.
  EXPECT_EQ(
      sent[0].body,
      R"({"AllowAudioStreamCopy":true,"AllowVideoStreamCopy":false,"CurrentPlaySessionId":"previous-session",)"
      R"("DeviceProfile":)" +
          profileJSON(rich(), true) +
          R"(,"EnableDirectPlay":false,"EnableDirectStream":false,"EnableTranscoding":true,)"
          R"("Id":")" +
          id +
          R"(","IsPlayback":true,"StartTimeTicks":123456789,"SubtitleStreamIndex":0,)"
          R"("UserId":")" +
          cred.UserID + R"("})");
  ASSERT_EQ(info->MediaSources.size(), 1u);
  EXPECT_FALSE(info->MediaSources[0].SupportsDirectPlay);
  EXPECT_NE(info->MediaSources[0].TranscodingURL.find("/master.m3u8?"), std::string::npos);

  // A negative index is sent too.
  ASSERT_TRUE(client.PlaybackInfo(ctx, cred, id, 0, -1, "", false, {}));
  // Reads the newest logged request, so it has to come before the call for the missing item.
  EXPECT_NE(emby.requests().back().body.find(R"("SubtitleStreamIndex":-1,)"), std::string::npos);

  auto missing = client.PlaybackInfo(ctx, cred, "no-such-item", 0, std::nullopt, "", false, {});
  ASSERT_FALSE(missing);
  // An HTTP failure comes back as an error that carries the status, not as an empty PlaybackInfo.
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);
}

}  // namespace
}  // namespace halvo::emby
