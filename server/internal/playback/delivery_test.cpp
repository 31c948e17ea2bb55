// The delivery table, the subtitle tracks of a media source and the answer's numbers.
#include "playback/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace halvo::playback {
namespace {

using ::testing::ElementsAre;

// The number in a row's name is that of the rule that decides it or is being refused.
TEST(SelectPlaybackDelivery, TheSevenRules) {
  struct Case {
    const char* name;
    bool transcodeWanted, directPlay, directStream, transcoding;
    const char* directURL;
    const char* transcodeURL;
    const char* method;
    const char* path;
  };
  // Most rows also offer what a later rule would accept, so they test the order and not just the
  // rule. In row 2 both URLs are present, yet the path stays empty. In row 5 no method is
  // supported and both URLs are given: the direct stream wins.
  const Case cases[] = {
      {"1 wanted transcode wins over direct play", true, true, true, true, "/ds", "/tc",
       "Transcode", "/tc"},
      {"1 needs a transcoding URL", true, true, false, false, "", "", "DirectPlay", ""},
      {"2 direct play ignores the stream URLs", false, true, true, true, "/ds", "/tc",
       "DirectPlay", ""},
      {"3 direct stream", false, false, true, true, "/ds", "/tc", "DirectStream", "/ds"},
      {"3 needs its URL", false, false, true, true, "", "/tc", "Transcode", "/tc"},
      {"4 transcoding", false, false, false, true, "", "/tc", "Transcode", "/tc"},
      {"5 a direct stream URL alone", false, false, false, false, "/ds", "/tc", "DirectStream",
       "/ds"},
      {"6 a transcoding URL alone", false, false, false, false, "", "/tc", "Transcode", "/tc"},
      {"7 nothing", false, false, false, false, "", "", "DirectPlay", ""},
  };
  for (const Case& c : cases) {
    // A fresh source for each row, so that no flag or URL is left from the one before.
    emby::MediaSourceInfo s;
    s.SupportsDirectPlay = c.directPlay;
    s.SupportsDirectStream = c.directStream;
    s.SupportsTranscoding = c.transcoding;
    s.DirectStreamURL = c.directURL;
    s.TranscodingURL = c.transcodeURL;
    Delivery d = selectPlaybackDelivery(s, c.transcodeWanted);
    EXPECT_EQ(d.Method, c.method) << c.name;
    EXPECT_EQ(d.Path, c.path) << c.name;
  }
}

TEST(SubtitleMIME, CodecElseTheDeliveryAddressExtension) {
  struct Case {
    const char* codec;
    const char* url;
    const char* want;
  };
  // With a blank codec the address decides: "k.srt" in the query must not count, "SSA" is
  // lower-cased and loses its fragment, and the dot in a bare host name is no extension.
  const Case cases[] = {
      {" SubRip ", "", "application/x-subrip"},
      {"srt", "", "application/x-subrip"},
      {"webvtt", "", "text/vtt"},
      {"ASS", "", "text/x-ssa"},
      {"ttml", "", "application/ttml+xml"},
      {"mov_text", "", "application/x-quicktime-tx3g"},
      {"PGSSUB", "/Videos/1/2/Subtitles/3/Stream.srt", ""},  // the URL is not consulted
      {"", "/Videos/1/2/Subtitles/3/0/Stream.vtt?api_key=k.srt", "text/vtt"},
      {"", "http://emby:8096/Videos/1/Stream.SSA#x", "text/x-ssa"},
      {"", "http://emby.local:8096", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleMIME(c.codec, c.url), c.want) << c.codec << c.url;
}

TEST(SubtitleExtension, Cases) {
  // A codec of blanks only counts as missing and gives "vtt"; "ass" stands for the codecs passed
  // on under their own name.
  const std::pair<const char*, const char*> cases[] = {
      {"tx3g", "mov_text"}, {" SubRip", "srt"}, {"WebVTT", "vtt"}, {"ass", "ass"}, {"  ", "vtt"}};
  for (auto [codec, want] : cases) EXPECT_EQ(subtitleExtension(codec), want) << codec;
}

// Fields other than these three keep their defaults, so a test sets only the flags and titles it
// is about.
emby::MediaStream stream(int index, std::string type, std::string codec) {
  emby::MediaStream s;
  s.Index = index;
  s.Type = std::move(type);
  s.Codec = std::move(codec);
  return s;
}

// Eight streams go in and five tracks come out: the video, the negative index and the repeated
// index 2 are dropped.
TEST(EmbySubtitleTracks, FromTheStreamsOfTheMediaSource) {
  emby::MediaSourceInfo src;
  src.ID = "ms-1";
  auto video = stream(0, "Video", "h264");
  // The lower-case "subtitle" must still count as a subtitle stream.
  auto srtText = stream(2, "subtitle", "subrip");  // no delivery method, a text stream
  srtText.IsTextSubtitleStream = true;
  srtText.Language = " eng ";
  srtText.DisplayTitle = "  English (SRT) ";
  srtText.IsDefault = true;
  auto external = stream(3, "Subtitle", "srt");
  external.DeliveryMethod = "External";
  external.DeliveryURL = "/Videos/i/ms-1/Subtitles/3/0/Stream.srt";
  external.Title = "English SDH";
  // Neither a delivery method nor the text flag is set, which leads to "Encode". The forced mark
  // comes from the flag below, not from this title.
  auto image = stream(4, "Subtitle", "PGSSUB");  // an image stream: burnt in
  image.Title = "Forced";
  image.IsForced = true;
  // "external" in lower case is still external, so the missing MIME type is the only reason this
  // track gets no URL.
  auto pgsExternal = stream(5, "Subtitle", "pgssub");  // external but no MIME type: no URL
  pgsExternal.DeliveryMethod = "external";
  auto hearing = stream(6, "Subtitle", "ass");
  hearing.DeliveryMethod = "Embed";
  hearing.DisplayTitle = "For the Hearing impaired";
  // The second stream with index 2 is a "vtt" one; the checks on the first track show that the
  // earlier "subrip" stream is kept.
  src.MediaStreams = {video, srtText, external, image, pgsExternal, hearing,
                      stream(-1, "Subtitle", "srt"), stream(2, "Subtitle", "vtt")};

  // Each callback leaves its own mark, "?api_key=t" or "sidecar:", so a URL shows which of the two
  // built it.
  SubtitleAddresses urls{
      [](std::string_view d) { return "http://emby" + std::string(d) + "?api_key=t"; },
      [](std::string_view ms, int index, std::string_view ext) {
        return "sidecar:" + std::string(ms) + "/" + std::to_string(index) + "." + std::string(ext);
      }};
  auto tracks = embySubtitleTracks(src, urls);
  // Has to be an ASSERT: the lines below index the vector, and reading past its end is undefined.
  ASSERT_EQ(tracks.size(), 5u);

  EXPECT_EQ(tracks[0].ID, "2");
  EXPECT_EQ(tracks[0].DeliveryMethod, "External");
  // No delivery address was given, so the sidecar one is used, with the codec "subrip" turned into
  // the extension "srt".
  EXPECT_EQ(tracks[0].URL, "sidecar:ms-1/2.srt");
  EXPECT_EQ(tracks[0].MimeType, "application/x-subrip");
  EXPECT_EQ(tracks[0].Label, "English (SRT)");
  EXPECT_EQ(tracks[0].Language, "eng");
  EXPECT_TRUE(tracks[0].IsDefault);
  EXPECT_FALSE(tracks[0].IsHearingImpaired);
  EXPECT_EQ(tracks[0].Codec, "subrip");

  // Emby's own delivery address goes before the sidecar one.
  EXPECT_EQ(tracks[1].URL, "http://emby/Videos/i/ms-1/Subtitles/3/0/Stream.srt?api_key=t");
  EXPECT_EQ(tracks[1].Label, "English SDH");
  // No flag was set; "SDH" in the title is enough, in capitals too.
  EXPECT_TRUE(tracks[1].IsHearingImpaired);

  EXPECT_EQ(tracks[2].ID, "4");
  EXPECT_EQ(tracks[2].DeliveryMethod, "Encode");
  EXPECT_EQ(tracks[2].URL, "");
  // The codec "PGSSUB" is not blank, so it is looked up as it is and has no MIME type.
  EXPECT_EQ(tracks[2].MimeType, "");
  EXPECT_TRUE(tracks[2].IsForced);

  EXPECT_EQ(tracks[3].ID, "5");
  EXPECT_EQ(tracks[3].URL, "");

  EXPECT_EQ(tracks[4].DeliveryMethod, "Embed");
  EXPECT_EQ(tracks[4].URL, "");  // not external
  EXPECT_TRUE(tracks[4].IsHearingImpaired);
}

TEST(EpisodeCode, Cases) {
  EXPECT_EQ(episodeCode("Episode", 1, 2), "S01E02");
  // Season 0 is valid, whereas episode 0 is refused below.
  EXPECT_EQ(episodeCode("episode", 0, 3), "S00E03");
  // The width of two pads short numbers and does not cut longer ones.
  EXPECT_EQ(episodeCode("Episode", 12, 105), "S12E105");
  EXPECT_EQ(episodeCode("Episode", -1, 3), "");
  EXPECT_EQ(episodeCode("Episode", 1, 0), "");
  EXPECT_EQ(episodeCode("Movie", 1, 2), "");
}

TEST(Ticks, ConversionsNeverGoNegativeOrOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(msToTicks(90000), 900000000);
  EXPECT_EQ(msToTicks(-5), 0);
  EXPECT_EQ(msToTicks(kMax), kMax);
  // The first value whose product no longer fits, so it must saturate.
  EXPECT_EQ(msToTicks(kMax / 10000 + 1), kMax);
  // 54,000,000,000 / 10,000 = 5,400,000 ms, an hour and a half.
  EXPECT_EQ(ticksToMs(54'000'000'000), 5'400'000);
  EXPECT_EQ(ticksToMs(-1), 0);
}

}  // namespace
}  // namespace halvo::playback
