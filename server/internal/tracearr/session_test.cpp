// A session's rules (completion, title key, television test), its decoding with the flexible
// integers, and the compact encoding the history import fingerprints.
#include "tracearr/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tracearr/client.h"

namespace halvo::tracearr {
namespace {

namespace json = platform::json;

Session watchedFor(std::int64_t duration, std::int64_t progress, std::int64_t total,
                   bool watched = false) {
  Session s;
  s.DurationMs = duration;
  s.ProgressMs = progress;
  s.TotalDurationMs = total;
  s.Watched = watched;
  return s;
}

TEST(SessionTest, Completion) {
  struct Case {
    Session s;
    double want;
  } cases[] = {
      {watchedFor(30'000, 45'000, 60'000), 0.75},
      {watchedFor(30'000, 45'000, 0), 0},
      {watchedFor(30'000, 45'000, -5), 0},
      {watchedFor(0, 0, 0, true), 1},
      {watchedFor(1, 1, 60'000, true), 1},
      {watchedFor(10, 90'000, 60'000), 1},  // progress beyond the total
      {watchedFor(-100, -50, 60'000), 0},
      {watchedFor(45'000, 15'000, 60'000), 0.75},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.s.Completion(), c.want)
        << c.s.DurationMs << " " << c.s.ProgressMs << " " << c.s.TotalDurationMs;
  }
}

TEST(SessionTest, TitleKey) {
  struct Case {
    std::string mediaType, mediaTitle, showTitle, want;
  } cases[] = {
      {"episode", "Pilot", "The Office (US)", "theofficeus"},
      {"EPISODE", "Pilot", "Star Trek: Picard", "startrekpicard"},
      {"episode", "Pilot", "   ", "pilot"},  // a blank show falls back to the episode's title
      {"movie", "Spider-Man: Part 2", "Ignored Show", "spidermanpart2"},
      {"movie", "Amélie", "", "amélie"},  // letters of every script are kept
      {"movie", "東京物語", "", "東京物語"},
      {"movie", "ÉCOLE", "", "école"},
      {"movie", "?!", "", ""},
      {"movie", "Bad \xff byte", "", "badbyte"},
  };
  for (const Case& c : cases) {
    Session s;
    s.MediaType = c.mediaType;
    s.MediaTitle = c.mediaTitle;
    s.ShowTitle = c.showTitle;
    EXPECT_EQ(s.TitleKey(), c.want) << c.mediaTitle;
  }
}

TEST(SessionTest, IsTelevisionSession) {
  struct Case {
    std::string device, player, product, platform;
    bool want;
  } cases[] = {
      {"", "", "", "Android", true},
      {"LG webOS TV", "", "", "", true},
      {"", "Infuse", "AppleTV", "", true},
      {"Phone", "Halvo Player", "", "", true},
      {"Smart", "", "", "TV", true},  // joined by a space: "smart   tv"
      {"Chrome", "Chrome", "Chrome", "Windows", false},
      {"t", "v", "", "", false},  // the space between them breaks "tv"
  };
  for (const Case& c : cases) {
    Session s;
    s.Device = c.device;
    s.Player = c.player;
    s.Product = c.product;
    s.Platform = c.platform;
    EXPECT_EQ(s.IsTelevisionSession(), c.want)
        << c.device << "|" << c.player << "|" << c.product << "|" << c.platform;
  }
}

TEST(SessionTest, FlexibleIntegersDecode) {
  struct Case {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"90000", 90000}, {R"("90000")", 90000}, {"null", 0},    {R"(" 42 ")", 42},
      {"-7", -7},       {R"("-7")", -7},       {R"("+8")", 8}, {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    Session s;
    auto st = json::unmarshal(R"({"durationMs":)" + c.value + "}", s);
    ASSERT_TRUE(st) << c.value << ": " << st.error().message();
    EXPECT_EQ(s.DurationMs, c.want) << c.value;
  }
  Session missing;
  ASSERT_TRUE(json::unmarshal(R"({"progressMs":5})", missing));
  EXPECT_EQ(missing.DurationMs, 0);
  EXPECT_EQ(missing.ProgressMs, 5);

  struct Bad {
    std::string value, text;
  } bad[] = {
      {"12.5", R"(tracearr integer "12.5": strconv.ParseInt: parsing "12.5": invalid syntax)"},
      {"1e3", R"(tracearr integer "1e3": strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {R"(" 4x ")", R"(tracearr integer " 4x ": strconv.ParseInt: parsing "4x": invalid syntax)"},
      {R"("")", R"(tracearr integer "": strconv.ParseInt: parsing "": invalid syntax)"},
      {"true", R"(tracearr integer "true": strconv.ParseInt: parsing "true": invalid syntax)"},
      {"9223372036854775808",
       R"(tracearr integer "9223372036854775808": strconv.ParseInt: parsing )"
       R"("9223372036854775808": value out of range)"},
      // Quoted by their first 200 bytes, however long.
      {"\"" + std::string(5000, 'n') + "\"",
       "tracearr integer \"" + std::string(200, 'n') + "\u2026\": strconv.ParseInt: parsing \"" +
           std::string(200, 'n') + "\u2026\": invalid syntax"},
  };
  for (const Bad& b : bad) {
    Session s;
    auto st = json::unmarshal(R"({"totalDurationMs":)" + b.value + "}", s);
    ASSERT_FALSE(st) << b.value;
    EXPECT_EQ(st.error().message(), b.text);
  }
}

TEST(SessionTest, DecodesEveryMemberAndIgnoresOthers) {
  Session s;
  auto st = json::unmarshal(R"({"id":"s-1","serverId":"srv","state":"Completed",
      "mediaType":"episode","mediaTitle":"Pilot","showTitle":"Show","seasonNumber":1,
      "episodeNumber":null,"durationMs":"100","progressMs":200,"totalDurationMs":null,
      "startedAt":"2026-03-01T20:15:00Z","stoppedAt":"","watched":true,"device":"d",
      "player":"p","product":"pr","platform":"pl","isTranscode":true,"videoDecision":"transcode",
      "audioDecision":"copy","sourceVideoCodec":"hevc","sourceAudioCodec":"aac",
      "user":{"id":"u1","username":"alice","thumb":"x"},"ipAddress":"10.0.0.1"})",
                            s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.ID, "s-1");
  EXPECT_EQ(s.SeasonNumber, 1);
  EXPECT_FALSE(s.EpisodeNumber);
  EXPECT_FALSE(s.Year);
  EXPECT_EQ(s.DurationMs, 100);
  EXPECT_EQ(s.ProgressMs, 200);
  EXPECT_EQ(s.TotalDurationMs, 0);
  EXPECT_TRUE(s.Watched);
  EXPECT_TRUE(s.IsTranscode);
  EXPECT_EQ(s.User, (SessionUser{"u1", "alice"}));
}

TEST(SessionTest, EncodesAsGoDoes) {
  Session s;
  s.ID = "s-1";
  s.ServerID = "srv";
  s.State = "stopped";
  s.MediaType = "episode";
  s.MediaTitle = "Pilot <1>";
  s.ShowTitle = "Tom & Jerry";
  s.SeasonNumber = 1;
  s.EpisodeNumber = 2;
  s.DurationMs = 90000;
  s.ProgressMs = 42;
  s.StartedAt = "2026-03-01T20:15:00Z";
  s.Watched = true;
  s.Device = "TV\u2028Room";
  s.Player = "p";
  s.Product = "Halvo";
  s.Platform = "Android";
  s.VideoDecision = "transcode";
  s.AudioDecision = "copy";
  s.SourceVideoCodec = "hevc";
  s.SourceAudioCodec = "eac3";
  s.User = {"u1", "Al>f"};
  std::string out;
  json::Writer w(out);
  writeJSON(w, s);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"id":"s-1","serverId":"srv","state":"stopped","mediaType":"episode",)"
                 R"("mediaTitle":"Pilot \u003c1\u003e","showTitle":"Tom \u0026 Jerry",)"
                 R"("seasonNumber":1,"episodeNumber":2,"year":null,"durationMs":90000,)"
                 R"("progressMs":42,"totalDurationMs":0,"startedAt":"2026-03-01T20:15:00Z",)"
                 R"("stoppedAt":"","watched":true,"device":"TV\u2028Room","player":"p",)"
                 R"("product":"Halvo","platform":"Android","isTranscode":false,)"
                 R"("videoDecision":"transcode","audioDecision":"copy","sourceVideoCodec":"hevc",)"
                 R"("sourceAudioCodec":"eac3","user":{"id":"u1","username":"Al\u003ef"}})");

  // A session read back from its own encoding is the same session.
  Session again;
  ASSERT_TRUE(json::unmarshal(out, again));
  EXPECT_EQ(again, s);
}

}  // namespace
}  // namespace halvo::tracearr
