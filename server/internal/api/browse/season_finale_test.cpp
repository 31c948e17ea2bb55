// The season finale and the schedule items' covers, against the stand-in Emby, Sonarr and
// Radarr; the finale rule's pure parts as tables.
#include "api/browse/season_finale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/browse/images.h"
#include "api/browse/test_support.h"
#include "platform/json/json.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"
#include "testing/fake_radarr.h"
#include "testing/fake_sonarr.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Ids that do not parse and ids below 1 both give 0, which the handler takes as "no id". The key
// is matched in any letter case.
TEST(SeasonFinaleRules, TvdbIdsAndTheLastEpisodeOfASeason) {
  using Ids = std::map<std::string, std::string>;
  EXPECT_EQ(browse::tvdbID(Ids{{"Imdb", "tt1"}, {"Tvdb", "81189"}}), 81189);
  EXPECT_EQ(browse::tvdbID(Ids{{"TVDB", "5"}}), 5);
  EXPECT_EQ(browse::tvdbID(Ids{{"Tvdb", "x"}}), 0);
  EXPECT_EQ(browse::tvdbID(Ids{{"Tvdb", "0"}}), 0);
  EXPECT_EQ(browse::tvdbID(Ids{{"Tmdb", "5"}}), 0);

  std::vector<sonarr::Episode> episodes;
  for (int n = 1; n <= 10; ++n) episodes.push_back({.SeasonNumber = 2, .EpisodeNumber = n});
  // Season 1 reaches 12 while season 2 ends at 10. Were the seasons mixed, episode 10 of season 2
  // would not count as the last.
  episodes.push_back({.SeasonNumber = 1, .EpisodeNumber = 12});
  EXPECT_TRUE(browse::endsSeason(episodes, 2, 10));
  EXPECT_FALSE(browse::endsSeason(episodes, 2, 9));
  EXPECT_TRUE(browse::endsSeason(episodes, 1, 12));
  // Season 3 is not listed, so its highest number is 0. Asking for episode 0 shows that this
  // equality is not taken for a finale.
  EXPECT_FALSE(browse::endsSeason(episodes, 3, 0));
  EXPECT_FALSE(browse::endsSeason({}, 2, 10));
}

TEST(CoverRules, ScheduleIdsAndCoverTypes) {
  struct Case {
    std::string_view id;
    std::size_t parts;
    std::optional<std::int64_t> want;
  };
  // The second value is the number of pieces between colons that the id must have. "sonarr:12:"
  // has three, the last one empty, and passes; "sonarr:12" has two and "sonarr:12:3:4" four, so
  // both are refused. The cover id itself must be a number above 0.
  for (const Case& c :
       {Case{"sonarr:12:34", 3, 12}, Case{"sonarr:12:", 3, 12}, Case{"sonarr:12", 3, std::nullopt},
        Case{"sonarr:12:3:4", 3, std::nullopt}, Case{"radarr:7", 2, 7},
        Case{"radarr:0", 2, std::nullopt}, Case{"radarr:-3", 2, std::nullopt},
        Case{"radarr:x", 2, std::nullopt}, Case{"radarr:", 2, std::nullopt}}) {
    EXPECT_EQ(scheduleCoverID(c.id, c.parts), c.want) << c.id;
  }
  EXPECT_EQ(coverType("Primary"), "poster");
  EXPECT_EQ(coverType("Backdrop"), "fanart");
  EXPECT_EQ(coverType("Logo"), std::nullopt);
  EXPECT_EQ(coverType("Thumb"), std::nullopt);
}

class Shows : public testing::BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the set-up goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    ASSERT_TRUE(fakeRadarr.status());
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    radarrClient = std::make_unique<radarr::Client>(fakeRadarr.url(), fakeRadarr.apiKey(),
                                                    std::chrono::seconds(20));
    cfg.SonarrTTL = std::chrono::minutes(5);
    // deps() hands out the two client pointers, which are set only just above, so the gateway is
    // built again to receive them and the changed TTL. The Sonarr catalogue is then dropped from
    // the cache, or a list left there by an earlier test could answer for this one.
    rebuild();
    (void)cache->Delete(ctx, {"sonarr:series:v1"});
  }
  Deps deps() override {
    Deps d = BrowseTest::deps();
    // Read when the gateway is built, so a test that changes withSonarr must call rebuild()
    // afterwards. The null pointer is what makes the handler answer without any lookup.
    d.Sonarr = withSonarr ? sonarrClient.get() : nullptr;
    d.Radarr = radarrClient.get();
    return d;
  }

  // An episode of the stand-in Emby and what the finale rule reads of it and its series.
  struct Episode {
    std::string id, seriesName;
    std::int64_t season = 0, number = 0, tvdb = 0;
  };
  Episode episode(std::size_t k) {
    Episode e;
    e.id = fakeEmby.ids("Episode").at(k);
    auto doc = platform::json::parse(fakeEmby.itemJSON(e.id).value());
    const auto root = doc->root();
    e.seriesName = std::string(*root.find("SeriesName")->asString());
    e.season = *root.find("ParentIndexNumber")->asInt64();
    e.number = *root.find("IndexNumber")->asInt64();
    auto series = platform::json::parse(
        fakeEmby.itemJSON(std::string(*root.find("SeriesId")->asString())).value());
    e.tvdb = *platform::parseInt64(*series->root().find("ProviderIds")->find("Tvdb")->asString());
    return e;
  }
  // Sonarr knows the episode's series as id 7, with `last` episodes in the episode's season.
  void sonarrKnows(const Episode& e, std::int64_t last) {
    fakeSonarr.clear();
    fakeSonarr.addSeries({.id = 7, .tvdbId = e.tvdb, .title = e.seriesName, .seasons = {1, 2}});
    // With last equal to e.number the episode is the finale, with one more it is not, and with 0
    // its season has no episodes at all.
    for (std::int64_t n = 1; n <= last; ++n)
      fakeSonarr.addEpisode({.id = 100 + n, .seriesId = 7, .season = e.season, .number = n});
    // Number 40 in the following season is normally the highest of the series. It would spoil the
    // positive answer if the rule forgot to filter by season.
    fakeSonarr.addEpisode({.id = 99, .seriesId = 7, .season = e.season + 1, .number = 40});
  }
  platform::http::ResponseRecorder finale(std::string_view id) {
    return get("/v1/items/" + std::string(id) + "/season-finale");
  }

  halvo::testing::FakeSonarr fakeSonarr;
  halvo::testing::FakeRadarr fakeRadarr;
  std::unique_ptr<sonarr::Client> sonarrClient;
  std::unique_ptr<radarr::Client> radarrClient;
  bool withSonarr = true;
};

TEST_F(Shows, TheLastEpisodeOfItsSeasonIsTheFinaleAndTheAnswerIsCached) {
  const Episode e = episode(0);
  sonarrKnows(e, e.number);
  auto rec = finale(e.id);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  std::string name;
  // The name is escaped by the same JSON code as the answer, so a title with quotes or other
  // special characters still compares equal.
  platform::json::appendString(name, e.seriesName);
  EXPECT_EQ(rec.body(), R"({"seasonFinale":true,"seriesName":)" + name + R"(,"seasonNumber":)" +
                            std::to_string(e.season) + R"(,"episodeNumber":)" +
                            std::to_string(e.number) + "}");
  EXPECT_FALSE(rec.sentHeader().has("X-Halvo-Cache"));
  // Only the request for the episode itself is counted here; the one for its series has another id
  // in its path.
  auto played = fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + e.id);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].query.get("Fields"),
            "ProviderIds,SeriesId,SeriesName,ParentIndexNumber,IndexNumber");
  ASSERT_EQ(fakeSonarr.requests("GET", "/api/v3/episode").size(), 1u);
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/episode")[0].query.get("seriesId"), "7");

  // Only Emby's requests are cleared. Sonarr's list is kept, so the count of 1 at the end still
  // means the first call and no second one.
  fakeEmby.clearRequests();
  auto again = finale(e.id);
  EXPECT_EQ(again.body(), rec.body());
  EXPECT_FALSE(again.sentHeader().has("X-Halvo-Cache"));
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/episode").size(), 1u);
}

TEST_F(Shows, EveryOtherOutcomeIsTheCachedNegativeAnswer) {
  const Episode e = episode(0);
  const std::string negative = R"({"seasonFinale":false})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string id;
  };
  // Each case leaves the rule at another point: a higher episode exists, the season's highest
  // number is 0, the catalogue has no match, or the item's type is not Episode. In the last case
  // Sonarr is set up for a finale, so only the type can cause the negative answer.
  const std::vector<Case> cases = {
      {"an earlier episode", [&] { sonarrKnows(e, e.number + 1); }, e.id},
      {"a season Sonarr lists nothing of", [&] { sonarrKnows(e, 0); }, e.id},
      {"a series Sonarr lacks", [&] { fakeSonarr.clear(); }, e.id},
      {"a movie", [&] { sonarrKnows(e, e.number); }, fakeEmby.ids("Movie").at(0)},
  };
  // The first three cases use the same episode id, so the viewer's cached answers must go or the
  // second case would only repeat the first. The Sonarr catalogue is cached under a key of its own
  // and has to go as well, or a case would still see the series of the one before.
  for (const Case& c : cases) {
    (void)cache->InvalidateUser(ctx, viewer.EmbyUserID);
    (void)cache->Delete(ctx, {"sonarr:series:v1"});
    c.arrange();
    auto rec = finale(c.id);
    EXPECT_EQ(rec.code(), 200) << c.name;
    EXPECT_EQ(rec.body(), negative) << c.name;
    EXPECT_EQ(cachedPage("season-finale:v1:" + c.id), negative) << c.name;
  }
}

TEST_F(Shows, ASonarrOutageIsWarnedOnceThenAnsweredFromTheCache) {
  const Episode e = episode(1);
  sonarrKnows(e, e.number);
  fakeSonarr.addFault({.path = "/api/v3/series", .times = 0, .status = 500});
  EXPECT_EQ(finale(e.id).body(), R"({"seasonFinale":false})");
  EXPECT_EQ(finale(e.id).body(), R"({"seasonFinale":false})");
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.find("season finale Sonarr series unavailable") != std::string::npos;
  // Both requests get the same body, so the log tells them apart: a second run of the rule would
  // have warned again, and one warning means that the second answer came from the cache.
  EXPECT_EQ(warnings, 1);
}

TEST_F(Shows, WithoutSonarrNothingIsAskedOrStored) {
  withSonarr = false;
  // The gateway from SetUp still holds the Sonarr client; only this call replaces it with one that
  // has none.
  rebuild();
  const Episode e = episode(0);
  auto rec = finale(e.id);
  // This answer ends in a newline, unlike the encoded and cached ones, because it is written by
  // the general JSON response and not as a raw page.
  EXPECT_EQ(rec.body(), "{\"seasonFinale\":false}\n");
  EXPECT_EQ(cachedPage("season-finale:v1:" + e.id), "");
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
}

TEST_F(Shows, AFailedLookOfThePlayedItemIsMappedAndNotCached) {
  auto rec = finale("no-such-episode");
  EXPECT_EQ(rec.code(), 404);
  // The unknown id must leave no page behind; a stored negative answer would hide the item if it
  // appeared later.
  EXPECT_EQ(cachedPage("season-finale:v1:no-such-episode"), "");
  fakeEmby.addFault({.path = "/Users/*", .status = 500});
  // A real id this time, so the 502 comes from the fault and not from a missing item.
  rec = finale(episode(0).id);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not inspect the playing episode\"}\n");
}

TEST_F(Shows, ScheduleItemsShowTheirServicesCovers) {
  const auto series = fakeSonarr.series();
  ASSERT_FALSE(series.empty());
  const std::string sid = std::to_string(series[0].id);
  // The last piece of the id may be empty; only the series id in the middle picks the cover.
  for (std::string_view target : {"sonarr:" + sid + ":2", "sonarr:" + sid + ":"}) {
    auto rec = get("/v1/images/" + std::string(target) + "/primary?tag=abc");
    ASSERT_EQ(rec.code(), 200) << target << " " << rec.body();
    EXPECT_EQ(rec.sentHeader().get("Content-Type"), "image/jpeg");
    EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "private, max-age=3600");
    EXPECT_FALSE(rec.sentHeader().has("ETag"));
    // FF D8 are the bytes that open a JPEG, so the body is the picture and not an error text.
    EXPECT_THAT(rec.body(), StartsWith("\xFF\xD8"));
  }
  // Two requests for the same poster reached Sonarr twice, so the gateway does not answer the
  // second from a copy.
  EXPECT_EQ(fakeSonarr.requests("GET", "/MediaCover/" + sid + "/poster.jpg").size(), 2u);

  const auto movies = fakeRadarr.movies();
  ASSERT_FALSE(movies.empty());
  const std::string mid = std::to_string(movies[0].id);
  // The image type is accepted in any letter case, and Backdrop leads to the fanart file.
  EXPECT_EQ(get("/v1/images/radarr:" + mid + "/BACKDROP").code(), 200);
  EXPECT_EQ(fakeRadarr.requests("GET", "/MediaCover/" + mid + "/fanart.jpg").size(), 1u);

  struct Case {
    std::string target;
    int status;
    std::string_view error;
  };
  // The first three are refused by form: a missing third piece, an id of 0 and a type without a
  // cover. The last is well formed, but there is no such series, hence the other message.
  for (const Case& c : {Case{"sonarr:" + sid + "/primary", 404, "unknown image"},
                        Case{"radarr:0/primary", 404, "unknown image"},
                        Case{"radarr:" + mid + "/logo", 404, "unknown image"},
                        Case{"sonarr:999999:1/primary", 404, "image not found"}}) {
    auto rec = get("/v1/images/" + c.target);
    EXPECT_EQ(rec.code(), c.status) << c.target;
    EXPECT_EQ(rec.body(), "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.target;
  }
  // Covers ids of both services and the refused ones: none of them fell through to Emby as an
  // ordinary item id.
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());

  fakeSonarr.addFault({.path = "/MediaCover/*", .status = 500, .body = "down"});
  auto rec = get("/v1/images/sonarr:" + sid + ":1/backdrop");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the image\"}\n");
  // The warning names the series and the Sonarr cover type, fanart for backdrop, and must not
  // carry a user field.
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN"), HasSubstr("sonarr image failed"),
                                          HasSubstr("series_id=" + sid), HasSubstr("type=fanart"),
                                          Not(HasSubstr("user=")))));
}

}  // namespace
}  // namespace halvo::api
