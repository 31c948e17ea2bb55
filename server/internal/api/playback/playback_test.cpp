// GET /v1/items/{id}/playback against the stand-in Emby, PostgreSQL and Redis.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/playback/playback_area.h"
#include "api/playback/test_support.h"
#include "api/sessions.h"
#include "platform/core/text.h"

namespace halvo::api {
namespace {

using halvo::testing::FakeEmbyFault;
using halvo::testing::FakeEmbyMedia;
using halvo::testing::FakeEmbySubtitle;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends playback requests through the routes and checks three things: the JSON answer, the
// requests that reached the fake Emby, and the log. SetUp gives one movie four known subtitle
// tracks with the ids 2 to 5, and the tests rely on those ids and on track 3 being the forced one.
// A test that needs another situation changes the fake's media, adds a fault, saves preferences or
// sets features before it sends its request. Requests are recorded as the test goes on, so a test
// with several requests looks at the last one recorded.
class Playback : public testing::PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so it has to
    // be checked here. Without this the lines below would use a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& id : fakeEmby.ids("Movie")) {
      if (fakeEmby.media(id)->videoCodec == "h264") {
        movie = id;
        break;
      }
    }
    // English default text, Spanish forced text, French image, English SDH by its title.
    ASSERT_TRUE(fakeEmby.setMedia(
        movie, FakeEmbyMedia{"mkv",
                             "h264",
                             "aac",
                             {{2, "subrip", "eng", "English", false, true, true, false, false},
                              {3, "subrip", "spa", "Español", true, true, false, true, false},
                              {4, "PGSSUB", "fre", "Français", false, false, false, false, false},
                              {5, "subrip", "eng", "English", true, true, false, false, true}}}));
  }

  // The PlaybackInfo requests of `id` that reached the stand-in.
  std::vector<halvo::testing::RecordedRequest> playbackInfos(std::string_view id) {
    // Tests use the size of this list to count round trips and back() to look at the request they
    // have just caused.
    return fakeEmby.requests("POST", "/Items/" + std::string(id) + "/PlaybackInfo");
  }
  // Keeps the order of the answer, so comparing with a list checks the order of the tracks as well
  // as their presence. An answer without "subtitles" gives an empty list, but a track without a
  // string id breaks the helper.
  static std::vector<std::string> trackIds(const platform::json::Document& doc) {
    std::vector<std::string> ids;
    if (auto subs = doc.root().find("subtitles")) {
      for (auto t : subs->elements()) ids.emplace_back(*t.find("id")->asString());
    }
    return ids;
  }

  std::string movie;
};

// The base case: no query parameters, so title and runtime have to come from Emby's item and the
// tracks from PlaybackInfo. Later tests change one thing at a time against these values.
TEST_F(Playback, AMoviePlaysDirectlyWithItsTracksAndSwitches) {
  auto rec = get("/v1/items/" + movie + "/playback");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().get("Content-Type"), "application/json; charset=utf-8");
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "itemId"), movie);
  EXPECT_EQ(text(doc, "title"), itemMember(movie, "Name"));
  EXPECT_EQ(text(doc, "playMethod"), "DirectPlay");
  // The whole address is compared with what the client builds for this viewer, so a wrong token or
  // item id in it shows up here.
  EXPECT_EQ(text(doc, "url"), embyClient->StreamURL(credentials(viewer), movie));
  // This is the id of the media source in the PlaybackInfo answer. When that answer cannot be
  // used, the bare item id stands here instead.
  EXPECT_EQ(text(doc, "mediaSourceId"), "mediasource_" + movie);
  EXPECT_FALSE(text(doc, "playSessionId").empty());
  EXPECT_GT(*number(doc, "runtimeMs"), 0);
  // A movie has no episode code, and the member is left out rather than sent empty.
  EXPECT_EQ(doc.root().find("episodeCode"), std::nullopt);
  EXPECT_EQ(flag(doc, "prerollEnabled"), true);
  EXPECT_EQ(number(doc, "prerollDurationMs"), 6500);
  EXPECT_EQ(flag(doc, "subtitlesEnabled"), true);
  // No particular language: the forced track is switched on.
  EXPECT_EQ(text(doc, "selectedSubtitleId"), "3");
  EXPECT_EQ(flag(doc, "subtitleDownloadAvailable"), false);  // no Bazarr, no OpenSubtitles key
  EXPECT_EQ(flag(doc, "subtitleFixAvailable"), true);
  EXPECT_EQ(flag(doc, "trickplayAvailable"), true);
  EXPECT_EQ(flag(doc, "skipIntroAvailable"), true);
  EXPECT_EQ(flag(doc, "endCreditsAvailable"), true);

  // The image track 4 is listed too, although it cannot be fetched as a text file.
  ASSERT_EQ(trackIds(doc), (std::vector<std::string>{"2", "3", "4", "5"}));
  const auto subs = elements(doc, "subtitles");
  const auto& english = subs[0];
  EXPECT_EQ(*english.find("deliveryMethod")->asString(), "External");
  EXPECT_EQ(*english.find("mimeType")->asString(), "application/x-subrip");
  // In "/Subtitles/2/0/" the 2 is the index of the track. The comparison stops at "api_key=", so
  // the key itself is not checked.
  EXPECT_THAT(std::string(*english.find("url")->asString()),
              StartsWith(fakeEmby.url() + "/Videos/" + movie + "/mediasource_" + movie +
                         "/Subtitles/2/0/Stream.srt?api_key="));
  EXPECT_EQ(*english.find("language")->asString(), "eng");
  EXPECT_EQ(*english.find("isDefault")->asBool(), true);
  const auto& french = subs[2];
  // PGS subtitles are pictures, so there is no text file to point the player at: the address is
  // empty and the track can only be drawn into the video by a transcode.
  EXPECT_EQ(*french.find("deliveryMethod")->asString(), "Encode");
  EXPECT_EQ(*french.find("url")->asString(), "");
  EXPECT_EQ(*subs[3].find("isHearingImpaired")->asBool(), true);

  // One item read with the two fields, one PlaybackInfo as the viewer.
  auto items = fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + movie);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].query.get("Fields"), "RunTimeTicks,SeriesName");
  auto infos = playbackInfos(movie);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].token(), viewer.EmbyToken);
  EXPECT_THAT(infos[0].body, HasSubstr("\"EnableDirectPlay\":true"));
  // The playback request leaves the title behind under the item id. The play reports that follow
  // look it up there for their log lines, without asking Emby again.
  EXPECT_EQ(playbackArea->playbackTitles().name(movie), itemMember(movie, "Name"));
  EXPECT_THAT(log.text(), HasSubstr("playback requested"));
}

// A caller that already knows the item can send its type, title and position in the query, which
// saves one request to Emby before playback starts.
TEST_F(Playback, AHintSkipsTheItemRead) {
  auto rec = get("/v1/items/" + movie +
                 "/playback?type=movie&title=%20Hinted%20&resumePositionMs=90000");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  // The query value decodes to " Hinted " and is trimmed before use.
  EXPECT_EQ(text(doc, "title"), "Hinted");
  EXPECT_EQ(number(doc, "resumePositionMs"), 90000);
  // The runtime is known only from the item read, so with a hint it is missing from the answer
  // instead of being zero.
  EXPECT_EQ(doc.root().find("runtimeMs"), std::nullopt);
  EXPECT_EQ(doc.root().find("episodeCode"), std::nullopt);
  EXPECT_TRUE(fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + movie).empty());
  ASSERT_EQ(playbackInfos(movie).size(), 1u);
  // Emby counts in ticks of 100 nanoseconds, 10,000 to the millisecond: 90,000 ms become
  // 900,000,000 ticks.
  EXPECT_THAT(playbackInfos(movie)[0].body, HasSubstr("\"StartTimeTicks\":900000000"));

  // No number, a negative one, one with a leading space and one too large for 64 bits: each starts
  // playback from the beginning and none fails the request. Unlike the title, the position is not
  // trimmed.
  for (const char* bad : {"abc", "-5000", "%2090000", "99999999999999999999"}) {
    doc = body(get("/v1/items/" + movie + "/playback?type=Movie&resumePositionMs=" + bad));
    EXPECT_EQ(number(doc, "resumePositionMs"), 0) << bad;
  }
  // A huge position saturates instead of wrapping into a negative start.
  doc = body(get("/v1/items/" + movie + "/playback?type=Movie&resumePositionMs=9223372036854775"));
  // The largest signed 64-bit value, 9223372036854775807, divided by 10,000 ticks gives
  // 922337203685477 ms. The position sent is about ten times that, so it is cut down to the last
  // one that still fits in ticks.
  EXPECT_EQ(number(doc, "resumePositionMs"), 922337203685477);
}

// The request names a series, but what plays is an episode, so the answer has to carry the id of
// the episode. The expected episode is read from Emby's Next Up first and not written down here.
TEST_F(Playback, ASeriesPlaysItsNextUpEpisodeElseItsFirst) {
  // Alice is part way through series with Next Up entries; Carol has watched nothing.
  platform::http::Values nextUp;
  nextUp.set("Limit", "1");
  auto page = embyClient->NextUp(ctx, credentials(viewer), nextUp);
  ASSERT_TRUE(page.has_value() && !page->Items.empty());
  auto episode = emby::Summarise(page->Items.front());
  ASSERT_TRUE(episode.has_value());
  // The series id is taken from the raw item, which also guarantees that the chosen series has a
  // Next Up entry for Alice.
  const std::string series = [&] {
    auto doc = platform::json::parse(page->Items.front());
    return std::string(*doc->root().find("SeriesId")->asString());
  }();

  auto rec = get("/v1/items/" + series + "/playback?type=Series&title=The%20Show");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "itemId"), episode->ID);
  // The hinted title takes the place of the series name in front of the episode name, while
  // seriesName below still comes from Emby.
  EXPECT_EQ(text(doc, "title"), "The Show \u2013 " + episode->Name);
  // Season and episode are padded to two digits: season 1, episode 3 gives "S01E03".
  EXPECT_EQ(text(doc, "episodeCode"),
            fmt::format("S{:02}E{:02}", episode->ParentIndexNumber, episode->IndexNumber));
  EXPECT_EQ(text(doc, "seriesName"), episode->SeriesName);

  // Without Next Up the series starts at its first episode.
  signIn(viewerSession("tok-2", "carol", "dev-2"));
  // No type is sent this time, so the handler has to find out from Emby that the id belongs to a
  // series.
  rec = get("/v1/items/" + series + "/playback", "tok-2");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto episodes = fakeEmby.requests("GET", "/Shows/" + series + "/Episodes");
  ASSERT_FALSE(episodes.empty());
  // Only the first episode is needed, so no more than one is asked for.
  EXPECT_EQ(episodes.back().query.get("Limit"), "1");
  EXPECT_EQ(text(body(rec), "episodeCode"), "S01E01");

  // A series without episodes has nothing to play.
  for (const std::string& id : fakeEmby.ids("Episode")) {
    // Removes the episodes of this series only. The series itself stays, so the 404 below comes
    // from the missing episodes and not from an unknown id.
    if (itemMember(id, "SeriesId") == series) fakeEmby.removeItem(id);
  }
  // The type is in lower case here and capitalised above: both spellings are accepted.
  rec = get("/v1/items/" + series + "/playback?type=series", "tok-2");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"no episodes found for this series\"}\n");
}

// A type alone is a valid hint, but it leaves the title open. The names then have to come from
// Emby, for a series as well as for a single episode.
TEST_F(Playback, AHintWithoutATitleStillNamesWhatPlays) {
  platform::http::Values nextUp;
  nextUp.set("Limit", "1");
  // Asks for the members the expected title and code are built from.
  nextUp.set("Fields", "SeriesName,ParentIndexNumber,IndexNumber");
  auto page = embyClient->NextUp(ctx, credentials(viewer), nextUp);
  ASSERT_TRUE(page.has_value() && !page->Items.empty());
  auto episode = emby::Summarise(page->Items.front());
  ASSERT_TRUE(episode.has_value());
  // With an empty series name the title expected below would begin with the dash and prove little.
  ASSERT_FALSE(episode->SeriesName.empty());
  const std::string series = itemMember(episode->ID, "SeriesId");
  const std::string code =
      fmt::format("S{:02}E{:02}", episode->ParentIndexNumber, episode->IndexNumber);

  auto doc = body(get("/v1/items/" + series + "/playback?type=Series"));
  EXPECT_EQ(text(doc, "itemId"), episode->ID);
  EXPECT_EQ(text(doc, "title"), episode->SeriesName + " \u2013 " + episode->Name);
  EXPECT_EQ(text(doc, "episodeCode"), code);

  // Asked for by its own id, an episode is titled with its name alone. The series name and the
  // code travel in their own members.
  doc = body(get("/v1/items/" + episode->ID + "/playback?type=Episode&resumePositionMs=5000"));
  EXPECT_EQ(text(doc, "title"), episode->Name);
  EXPECT_EQ(text(doc, "seriesName"), episode->SeriesName);
  EXPECT_EQ(text(doc, "episodeCode"), code);
  EXPECT_EQ(number(doc, "resumePositionMs"), 5000);  // the hint's start still holds
}

// The viewer's saved subtitle choice picks the track: a language of its own over the forced
// track "auto" would take, and nothing at all when subtitles are off.
TEST_F(Playback, AnEpisodePlaysWithTheViewersChosenSubtitleLanguage) {
  const std::string episode = fakeEmby.ids("Episode").front();
  // Only the Spanish track is forced, and no track is marked as default. Whatever picks the German
  // one must therefore have matched its language.
  ASSERT_TRUE(fakeEmby.setMedia(
      episode, FakeEmbyMedia{"mkv",
                             "h264",
                             "aac",
                             {{2, "subrip", "spa", "Español", true, true, false, true, false},
                              {3, "subrip", "ger", "Deutsch", false, true, false, false, false},
                              {4, "subrip", "eng", "English", false, true, false, false, false}}}));
  const std::string target = "/v1/items/" + episode + "/playback";
  EXPECT_EQ(text(body(get(target)), "selectedSubtitleId"), "2") << "no choice: the forced track";

  // Saves through the real endpoint, so the choice takes the same way into playback as one made on
  // the television. An ASSERT needs a function that returns nothing, and when it fails it leaves
  // only this lambda: the test goes on.
  auto save = [&](std::string prefs) {
    auto rec =
        testing::serve(routes(), "PUT", "/v1/preferences", {{"Authorization", "Bearer tok-1"}},
                       "{\"revision\":-1,\"preferences\":" + prefs + "}");
    ASSERT_EQ(rec.code(), 200) << rec.body();
  };
  // The preference is the two-letter "de" and Emby's track says "ger", so the two forms have to be
  // recognised as the same language.
  save(R"({"subtitleLanguage":"de"})");
  auto doc = body(get(target));
  EXPECT_EQ(text(doc, "selectedSubtitleId"), "3");
  EXPECT_EQ(flag(doc, "subtitlesEnabled"), true);

  // The language stays saved, yet switching subtitles off wins over it.
  save(R"({"subtitleLanguage":"de","subtitlesEnabled":false})");
  doc = body(get(target));
  EXPECT_EQ(flag(doc, "subtitlesEnabled"), false);
  EXPECT_EQ(doc.root().find("selectedSubtitleId"), std::nullopt);
}

// Two ways to give up direct play for a movie that could have it: asking outright, and choosing a
// subtitle that has to be drawn into the picture.
TEST_F(Playback, ForceTranscodeAndASubtitleIndexAskForATranscode) {
  // The value arrives as " true " and is trimmed before it is compared.
  auto doc = body(get("/v1/items/" + movie + "/playback?forceTranscode=%20true%20"));
  EXPECT_EQ(text(doc, "playMethod"), "Transcode");
  // A transcode is delivered as an HLS playlist and not as the file itself.
  EXPECT_THAT(text(doc, "url"), StartsWith(fakeEmby.url() + "/videos/" + movie + "/master.m3u8?"));
  EXPECT_THAT(text(doc, "url"), HasSubstr("api_key="));
  EXPECT_THAT(playbackInfos(movie).back().body, HasSubstr("\"EnableDirectPlay\":false"));

  // A subtitle to burn in: on, chosen, and transcoded although direct play would do.
  setFeatures({{"subtitle_download", true}});
  // The index arrives as " 4 " and is trimmed too. Track 4 is the French image track, and it
  // replaces the forced track 3 that would otherwise be selected.
  doc = body(get("/v1/items/" + movie + "/playback?subtitleIndex=%204%20"));
  EXPECT_EQ(text(doc, "playMethod"), "Transcode");
  EXPECT_EQ(text(doc, "selectedSubtitleId"), "4");
  EXPECT_EQ(flag(doc, "subtitlesEnabled"), true);
  EXPECT_THAT(playbackInfos(movie).back().body, HasSubstr("\"SubtitleStreamIndex\":4"));

  // 4294967300 is 2^32 + 4: cut to 32 bits it would become 4 and silently pick the French track.
  // It has to be dropped like the negative number and the word.
  for (const char* ignored : {"-1", "two", "4294967300"}) {
    doc = body(get("/v1/items/" + movie + "/playback?subtitleIndex=" + ignored));
    EXPECT_EQ(text(doc, "playMethod"), "DirectPlay") << ignored;
    EXPECT_EQ(text(doc, "selectedSubtitleId"), "3") << ignored;
    // A dropped index must not reach Emby either, or Emby would be asked for a subtitle the answer
    // does not mention.
    EXPECT_THAT(playbackInfos(movie).back().body, ::testing::Not(HasSubstr("SubtitleStreamIndex")));
  }
}

// Only the container differs from the movie of the base case. The codecs stay h264 and aac, so the
// container alone turns DirectPlay into DirectStream.
TEST_F(Playback, AContainerThePlayerCannotOpenIsDirectStreamed) {
  auto media = *fakeEmby.media(movie);
  media.container = "avi";
  ASSERT_TRUE(fakeEmby.setMedia(movie, media));
  auto doc = body(get("/v1/items/" + movie + "/playback"));
  EXPECT_EQ(text(doc, "playMethod"), "DirectStream");
  EXPECT_THAT(text(doc, "url"),
              StartsWith(fakeEmby.url() + "/videos/" + movie + "/original.avi?"));
}

// Subtitles kept in the store are added behind Emby's own tracks, except where Emby already has an
// equal one.
TEST_F(Playback, StoredSubtitlesJoinEmbysTracks) {
  store::DownloadedSubtitle s;
  s.ID = "gw:" + movie + ":de:plain";
  s.ItemID = movie;
  s.Language = "de";
  s.Label = "German \u00b7 Downloaded";
  s.Format = "SRT";
  s.Provider = "opensubtitles";
  s.Content = "1\n00:00:01,000 --> 00:00:02,000\nHallo\n";
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, s).has_value());
  // The same record is stored again under a new id and language. Its label still says German,
  // which does not matter because this track must not appear.
  s.ID = "gw:" + movie + ":en:plain";  // Emby already has English plain
  s.Language = "en";
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, s).has_value());

  auto doc = body(get("/v1/items/" + movie + "/playback"));
  // The German subtitle comes last and the English one is missing, as track 2 already covers it.
  ASSERT_EQ(trackIds(doc), (std::vector<std::string>{"2", "3", "4", "5", "gw:" + movie + ":de:plain"}));
  std::string stored;
  // Each round overwrites the string, so the last track is what remains: the stored one, as the
  // list above has shown.
  for (auto t : doc.root().find("subtitles")->elements()) stored = std::string(t.raw());
  // Comparing the raw text also fixes the order of the members. The address is a path on this
  // server without an Emby key, and its ending is ".srt" although the stored format "SRT" is
  // passed on unchanged as codec.
  EXPECT_EQ(stored, "{\"id\":\"gw:" + movie + ":de:plain\",\"url\":\"/v1/subtitles/gw:" + movie +
                        ":de:plain.srt\",\"mimeType\":\"application/x-subrip\",\"language\":"
                        "\"de\",\"label\":\"German \u00b7 Downloaded\",\"isDefault\":false,"
                        "\"isForced\":false,\"isHearingImpaired\":false,\"deliveryMethod\":"
                        "\"External\",\"codec\":\"SRT\"}");
}

// Losing PlaybackInfo costs the viewer the subtitles but not the movie: the answer is still a 200
// with an address to play.
TEST_F(Playback, WhenPlaybackInfoFailsTheStaticStreamPlays) {
  fakeEmby.addFault({.method = "POST", .path = "/Items/" + movie + "/PlaybackInfo", .status = 500,
                     .body = "boom"});
  auto rec = get("/v1/items/" + movie + "/playback");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "playMethod"), "DirectPlay");
  // Without a media source from Emby the item id takes its place, and the play session stays
  // empty.
  EXPECT_EQ(text(doc, "mediaSourceId"), movie);
  EXPECT_EQ(text(doc, "playSessionId"), "");
  EXPECT_THAT(text(doc, "url"), HasSubstr("/Videos/" + movie + "/stream?"));
  // The list is present and empty, so a client can walk through it without first testing for it.
  EXPECT_EQ(doc.root().find("subtitles")->raw(), "[]");
  EXPECT_EQ(doc.root().find("selectedSubtitleId"), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("could not load subtitle metadata"));

  // No media source: Emby's play session, no tracks.
  fakeEmby.addFault({.method = "POST", .path = "/Items/" + movie + "/PlaybackInfo", .status = 200,
                     .body = R"({"MediaSources":[],"PlaySessionId":"ps-9"})",
                     .contentType = "application/json"});
  // This time Emby's answer could be read, so its play session is kept even though the media
  // source falls back to the item id.
  doc = body(get("/v1/items/" + movie + "/playback"));
  EXPECT_EQ(text(doc, "playSessionId"), "ps-9");
  EXPECT_EQ(text(doc, "mediaSourceId"), movie);
  EXPECT_EQ(doc.root().find("subtitles")->raw(), "[]");
}

// Unlike a failed PlaybackInfo, a failed item read ends the request. Three failures are told
// apart: unknown item, unreadable answer, and an Emby that does not respond properly.
TEST_F(Playback, ItemFailuresAnswerThroughTheEmbyMapping) {
  EXPECT_EQ(get("/v1/items/nope/playback").body(),
            "{\"error\":\"not found on the emby server\"}\n");
  // The status is 200 but the Id is a number where a string is expected, so it is the decoding
  // that fails.
  fakeEmby.addFault({.path = "/Users/" + viewer.EmbyUserID + "/Items/" + movie, .status = 200,
                     .body = R"({"Id": 5})", .contentType = "application/json"});
  auto rec = get("/v1/items/" + movie + "/playback");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"unreadable item from emby\"}\n");
  fakeEmby.addFault({.path = "/Users/" + viewer.EmbyUserID + "/Items/" + movie, .status = 503});
  rec = get("/v1/items/" + movie + "/playback");
  // Emby's 503 is not handed on: the caller sees 502, which says that the server behind this one
  // failed.
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the item\"}\n");
}

TEST_F(Playback, TheOperatorsSwitchesAndPreroll) {
  store::PlaybackPolicy policy;
  policy.PrerollEnabled = true;
  policy.PrerollDurationMs = 12000;
  ASSERT_TRUE(store->SetPlaybackPolicy(ctx, policy).has_value());
  // The stored policy switches the preroll on and the feature switches it off. The feature wins,
  // while the duration of the policy is still reported.
  setFeatures({{"sonarr_preroll", false}, {"trickplay", false}, {"hevc_direct_play", false}});
  // The television announces what it decodes with every request.
  const auto hevcTV = [&] {
    // Calls serve directly because the request needs the capabilities header next to the token.
    return testing::serve(routes(), "GET", "/v1/items/" + movie + "/playback",
                          {{"Authorization", "Bearer tok-1"},
                           {"X-Halvo-Capabilities", "video_hevc_decode, video_hevc_profile_main10"}});
  };
  auto doc = body(hevcTV());
  EXPECT_EQ(flag(doc, "prerollEnabled"), false);
  EXPECT_EQ(number(doc, "prerollDurationMs"), 12000);
  EXPECT_EQ(flag(doc, "trickplayAvailable"), false);
  // Switching trickplay off leaves the other features as they were.
  EXPECT_EQ(flag(doc, "skipIntroAvailable"), true);
  // HEVC stays out of the device profile while the operator keeps it off.
  EXPECT_THAT(playbackInfos(movie).back().body, ::testing::Not(HasSubstr("hevc")));

  // Drops the switches set above, and with them the ban on HEVC.
  setFeatures({});
  body(hevcTV());
  // The television sent the same request both times, so the feature switch alone decides whether
  // hevc is in the profile.
  EXPECT_THAT(playbackInfos(movie).back().body, HasSubstr("\"VideoCodec\":\"h264,hevc\""));
}

// Calls the handler itself with a request that carries no path value, so its own check is tested
// whatever the router does with an empty segment.
TEST_F(Playback, AnEmptyIdIsRefused) {
  Request req = testing::makeRequest("GET", "/v1/items//playback");
  platform::http::ResponseRecorder rec;
  playbackArea->handlePlayback(rec, req, viewer);
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), "{\"error\":\"item id is required\"}\n");
}

}  // namespace
}  // namespace halvo::api
