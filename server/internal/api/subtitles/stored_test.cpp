// GET /v1/subtitles/{file} and the stored files' paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/subtitles/stored_paths.h"
#include "api/subtitles/subtitle_options.h"
#include "api/test_support.h"
#include "store/store.h"

namespace halvo::api {
namespace {

TEST(StoredSubtitlePath, TheIdIsOneEscapedSegment) {
  EXPECT_EQ(storedSubtitlePath("gw:abc:en:plain", "srt"), "/v1/subtitles/gw:abc:en:plain.srt");
  // Slash, space, semicolon, comma and question mark are escaped, while the colon and $&+=@~ stay
  // as they are. The format " VTT " is trimmed and lower-cased to "vtt".
  EXPECT_EQ(storedSubtitlePath("gw:a/b c;d,e?f$&+=@~", " VTT "),
            "/v1/subtitles/gw:a%2Fb%20c%3Bd%2Ce%3Ff$&+=@~.vtt");
  EXPECT_EQ(storedSubtitlePath("gw:x", " "), "/v1/subtitles/gw:x.srt");
}

// Only the last dot cuts, so "gw:a.b.srt" gives "gw:a.b". In ".gw:x" the dot is the first
// character, so nothing is cut and the name fails for not beginning "gw:". "gw:%zz.srt" already
// fails at decoding.
TEST(StoredSubtitleIDFromFileName, Cases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gw:abc:en:plain.vtt", "gw:abc:en:plain"},
      {"gw%3Aabc%3Aen%3Aplain", "gw:abc:en:plain"},
      {"gw:a.b.srt", "gw:a.b"},
      {"gw:a+b.srt", "gw:a+b"},
      {"12.srt", std::nullopt},
      {".gw:x", std::nullopt},
      {"gw:%zz.srt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(storedSubtitleIDFromFileName(name), want) << name;
}

class StoredSubtitleFiles : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE downloaded_subtitles");
    // The same token that fetch() sends as its bearer token.
    signIn("tok-1");
    store::DownloadedSubtitle s;
    s.ID = "gw:abc:en:plain";
    s.ItemID = "abc";
    s.Language = "en";
    s.Format = "srt";
    // The length is given because the text holds a NUL, where a plain C string would end after 39
    // bytes. The 40th byte is that NUL, so the body comparison also shows that a byte order mark
    // and a NUL are served unchanged.
    s.Content = std::string("1\r\n00:00:01,000 --> 00:00:02,000\r\n\xef\xbb\xbfHi\0\r\n", 40);
    content = s.Content;
    ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, s).has_value());
  }
  // The name goes into the path as written, so a percent-encoded name reaches the handler still
  // encoded.
  platform::http::ResponseRecorder fetch(std::string_view file) {
    return testing::serve(routes(), "GET", "/v1/subtitles/" + std::string(file),
                          {{"Authorization", "Bearer tok-1"}});
  }
  std::string content;
};

TEST_F(StoredSubtitleFiles, AStoredFileIsServedWithItsOwnType) {
  // All three names come down to the id "gw:abc:en:plain". The type follows the stored format
  // "srt", so even the name ending in ".vtt" is served as application/x-subrip.
  for (const char* name : {"gw:abc:en:plain.vtt", "gw%3Aabc%3Aen%3Aplain", "gw:abc:en:plain.srt"}) {
    auto rec = fetch(name);
    ASSERT_EQ(rec.code(), 200) << name;
    EXPECT_EQ(rec.header().get("Content-Type"), "application/x-subrip") << name;
    EXPECT_EQ(rec.header().get("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(rec.header().get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(rec.body(), content);
  }
}

TEST_F(StoredSubtitleFiles, AnythingElseIsAnUnknownSubtitle) {
  // "gw%253Aabc" decodes once to "gw%3Aabc", which does not begin "gw:". "gw:nope.srt" is a valid
  // id, but no such row exists.
  for (const char* name : {"12.srt", "gw:nope.srt", ".gw:x", "gw%253Aabc"}) {
    auto rec = fetch(name);
    EXPECT_EQ(rec.code(), 404) << name;
    EXPECT_EQ(rec.body(), "{\"error\":\"unknown subtitle\"}\n") << name;
  }
  // A failing store is as unknown to the player.
  store->Close();
  // This name was stored in SetUp and would be served with the store open, so the 404 comes from
  // the closed store.
  EXPECT_EQ(fetch("gw:abc:en:plain.srt").code(), 404);
}

TEST_F(StoredSubtitleFiles, TheSessionIsRequired) {
  // The file exists, so 401 rather than 404 shows that the session is checked before the file is
  // looked up.
  auto rec = testing::serve(routes(), "GET", "/v1/subtitles/gw:abc:en:plain.srt");
  EXPECT_EQ(rec.code(), 401);
}

TEST_F(StoredSubtitleFiles, AnItemsFilesBecomeTracks) {
  auto tracks = subtitleOptions->storedSubtitlesFor(ctx, "abc");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].URL, "/v1/subtitles/gw:abc:en:plain.srt");
  EXPECT_EQ(tracks[0].DeliveryMethod, "External");
  EXPECT_FALSE(tracks[0].IsDefault);
  EXPECT_TRUE(subtitleOptions->storedSubtitlesFor(ctx, "other").empty());
  EXPECT_TRUE(
      subtitleOptions->subtitleFixAvailable({tracks[0], playback::PlayableSubtitle{.ID = "2"}}));

  // Closing comes last because later reads fail. The item still has its row, so the empty list
  // here is the failure path, which the warning tells apart from an item without files.
  store->Close();
  EXPECT_TRUE(subtitleOptions->storedSubtitlesFor(ctx, "abc").empty());
  EXPECT_THAT(log.text(), ::testing::HasSubstr("stored subtitles unavailable"));
}

TEST_F(StoredSubtitleFiles, NoRepairWithoutAStore) {
  // The same two tracks give true with a store and false without one, so the difference comes from
  // the store and not from the tracks.
  const std::vector<playback::PlayableSubtitle> tracks = {{.ID = "1", .URL = "u"}, {.ID = "2"}};
  EXPECT_TRUE(subtitleOptions->subtitleFixAvailable(tracks));
  auto bare = testing::wholeApi(cfg, Deps{.Log = log.logger()});
  EXPECT_FALSE(bare->subtitleOptions->subtitleFixAvailable(tracks));
  EXPECT_TRUE(bare->subtitleOptions->storedSubtitlesFor(ctx, "abc").empty());
}

}  // namespace
}  // namespace halvo::api
