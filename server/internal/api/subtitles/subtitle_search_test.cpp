// The subtitle search and the providers behind it, against the stand-in Emby, Bazarr and
// OpenSubtitles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/sessions.h"
#include "api/subtitles/subtitles_area.h"
#include "api/subtitles/test_support.h"

namespace halvo::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SubtitleSearch : public SubtitleTest {
 protected:
  // Flattens each offer to "source/token" in the answer's own order, so that ElementsAre checks
  // the ranking too. Each offer must carry both members as strings.
  std::vector<std::string> offered(const platform::json::Document& doc) {
    std::vector<std::string> out;
    for (auto c : elements(doc, "results")) {
      out.push_back(std::string(*c.find("source")->asString()) + "/" +
                    std::string(*c.find("token")->asString()));
    }
    return out;
  }
  // An OpenSubtitles file for the stand-in film `id` (found by its IMDb id).
  void openSubtitlesHas(std::string_view id, std::string language, std::int64_t fileId,
                        double rating = 0) {
    std::string imdb = itemProviderID(id, "Imdb");
    if (imdb.rfind("tt", 0) == 0) imdb = imdb.substr(2);
    // One number serves as both subtitle id and file id, so a test can name the expected token
    // from the `fileId` it passed.
    fakeOS.addSubtitle({.subtitleId = std::to_string(fileId),
                        .imdbId = imdb,
                        .title = itemMember(id, "Name"),
                        .language = std::move(language),
                        .ratings = rating,
                        .fileIds = {fileId},
                        .fileName = "film.srt",
                        .content = "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n"});
  }
  // Reads the item as alice sees it and gives "" when it has no provider ids, lacks this one, or
  // holds it as something other than a string.
  std::string itemProviderID(std::string_view id, std::string_view key) {
    auto json = fakeEmby.itemJSON(id, "alice");
    auto doc = platform::json::parse(*json);
    auto ids = doc->root().find("ProviderIds");
    auto v = ids ? ids->find(key) : std::nullopt;
    return v && v->asString() ? std::string(*v->asString()) : "";
  }
};

TEST_F(SubtitleSearch, BothServicesAreAskedAndTheOffersRanked) {
  setPolicy(true, true);
  const std::string id = film();
  bazarrKnowsFilm(id);
  // The ratings place these two at opposite ends: 9.9 shows as 99% and leads the French offers,
  // while 6.0 comes after Bazarr's English one.
  openSubtitlesHas(id, "fr", 9001, 9.9);
  openSubtitlesHas(id, "en", 9002, 6.0);

  auto rec = get("/v1/items/" + id + "/subtitles/search?language=fr-CA");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  // French first (OpenSubtitles' 99 before Bazarr's), then English by score.
  EXPECT_THAT(offered(doc), ElementsAre("opensubtitles/9001", "bazarr/movie-1-fr",
                                        "bazarr/movie-1-en", "opensubtitles/9002"));
  EXPECT_FALSE(doc.root().find("message"));
  auto first = elements(doc, "results").at(0);
  EXPECT_EQ(*first.find("label")->asString(), "French \u00b7 99% match");
  EXPECT_EQ(*first.find("provider")->asString(), "OpenSubtitles");

  // Bazarr was asked for the film it knows; OpenSubtitles by the film's IMDb id alone, in
  // French and English.
  auto bz = fakeBazarr.requests("GET", "/api/providers/movies");
  // An ASSERT, because the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(bz.size(), 1u);
  EXPECT_EQ(bz[0].rawQuery, "radarrid=1");
  auto os = fakeOS.requests("GET", "/subtitles");
  ASSERT_EQ(os.size(), 1u);
  EXPECT_THAT(os[0].rawQuery, HasSubstr("imdb_id="));
  // The region of "fr-CA" is dropped and English is added, so the service sees "en,fr" with the
  // comma percent-encoded.
  EXPECT_THAT(os[0].rawQuery, HasSubstr("languages=en%2Cfr"));
  EXPECT_THAT(os[0].rawQuery, ::testing::Not(HasSubstr("query=")));
  EXPECT_THAT(log.text(), HasSubstr("subtitle search"));
  // Two offers from each service, counted together.
  EXPECT_THAT(log.text(), HasSubstr("found=4"));
}

TEST_F(SubtitleSearch, AnEpisodeIsSearchedAsBazarrsEpisode) {
  setPolicy(true, false);
  const std::string ep = fakeEmby.ids("Episode").at(0);
  bazarrKnowsEpisode(ep);
  auto rec = get("/v1/items/" + ep + "/subtitles/search");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // Without a language in the request, the order of the two offers is left open here.
  EXPECT_THAT(offered(body(rec)), ::testing::UnorderedElementsAre("bazarr/episode-701-en",
                                                                   "bazarr/episode-701-de"));
  auto bz = fakeBazarr.requests("GET", "/api/providers/episodes");
  ASSERT_EQ(bz.size(), 1u);
  EXPECT_EQ(bz[0].rawQuery, "episodeid=701");
}

TEST_F(SubtitleSearch, FailuresAndEmptyAnswers) {
  const std::string id = film();
  bazarrKnowsFilm(id);
  openSubtitlesHas(id, "en", 9002);

  // One service failing leaves the other's offers and no message.
  setPolicy(true, true);
  // A fault added without `times` is spent by one request, which is why the next case has to add
  // it again.
  fakeBazarr.addFault({.path = "/api/providers/movies", .status = 500, .body = "boom"});
  auto one = body(get("/v1/items/" + id + "/subtitles/search"));
  EXPECT_THAT(offered(one), ElementsAre("opensubtitles/9002"));
  EXPECT_FALSE(one.root().find("message"));
  EXPECT_THAT(log.text(), HasSubstr("subtitle search failed"));

  // Both failing.
  fakeBazarr.addFault({.path = "/api/providers/movies", .status = 500, .body = "boom"});
  fakeOS.addFault({.path = "/subtitles", .status = 503, .body = "down"});
  auto both = get("/v1/items/" + id + "/subtitles/search");
  EXPECT_EQ(both.code(), 200);
  EXPECT_EQ(both.body(),
            R"({"results":[],"message":"The subtitle service did not answer."})" "\n");

  // Nothing found, nothing failed.
  fakeBazarr.setMovieSubtitles(1, "[]");
  // With OpenSubtitles off, its file 9002 cannot turn up, so Bazarr's empty list alone decides the
  // answer. An empty result has a different sentence from a failed one.
  setPolicy(true, false);
  EXPECT_EQ(get("/v1/items/" + id + "/subtitles/search").body(),
            R"({"results":[],"message":"No subtitles were found for this release."})" "\n");
}

TEST_F(SubtitleSearch, TitlesThatCannotBeIdentified) {
  setPolicy(true, true);
  fakeEmby.addRawItem("Audio", R"({"Name":"Song","Type":"Audio","Id":"raw-song"})");
  const std::string audio = fakeEmby.ids("Audio").at(0);
  auto rec = get("/v1/items/" + audio + "/subtitles/search");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            R"({"results":[],"message":"Halvo could not work out which title this is."})" "\n");
  // The viewer gets only the general sentence; the actual reason, an item type that is neither
  // film nor episode, goes to the log.
  EXPECT_THAT(log.text(), HasSubstr("subtitle target lookup failed"));
  EXPECT_THAT(log.text(), HasSubstr("subtitles cannot be fetched for a"));

  // Unknown at Emby.
  EXPECT_EQ(get("/v1/items/nope/subtitles/search").code(), 200);
}

TEST_F(SubtitleSearch, NoSourceNoSearch) {
  setPolicy(false, false);
  auto rec = get("/v1/items/" + film() + "/subtitles/search");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), R"({"error":"subtitle downloads are not available"})" "\n");

  // The feature switch wins over the policy.
  setPolicy(true, true);
  setFeatures({{"subtitle_download", false}});
  EXPECT_EQ(get("/v1/items/" + film() + "/subtitles/search").code(), 404);
  // Asked without a filter, so this covers the catalogues too: neither refused search reached
  // Bazarr at all.
  EXPECT_TRUE(fakeBazarr.requests().empty());
}

TEST_F(SubtitleSearch, TargetsOfEpisodesBazarrCannotPlace) {
  setPolicy(true, true);
  const std::string ep = fakeEmby.ids("Episode").at(0);
  auto target = subtitlesArea->resolveSubtitleTarget(
      ctx, credentials(viewer), ep, SubtitleSources{.Bazarr = true, .OpenSubtitles = true});
  ASSERT_TRUE(target) << target.error().message();
  // A missing Bazarr match does not fail the lookup while OpenSubtitles can still be queried for
  // the episode.
  EXPECT_FALSE(target->hasBazarr);  // the stand-in's seeded shows have other names
  EXPECT_TRUE(target->hasQuery);
  EXPECT_EQ(target->query.Type, "episode");
  EXPECT_EQ(target->Title, episodeTitle(itemMember(ep, "SeriesName"),
                                        std::stoll(itemMember(ep, "ParentIndexNumber")),
                                        std::stoll(itemMember(ep, "IndexNumber"))));
  EXPECT_FALSE(target->query.ParentIMDBID.empty());
  EXPECT_THAT(log.text(), HasSubstr("no bazarr target"));

  auto series = subtitlesArea->resolveSubtitleTarget(
      ctx, credentials(viewer), fakeEmby.ids("Series").at(0), SubtitleSources{.Bazarr = true});
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().message(), "subtitles cannot be fetched for a \"Series\"");
}

TEST_F(SubtitleSearch, BazarrCataloguesAreCachedAndFetchedOnce) {
  // The delay keeps the first fetch open while the other threads arrive. They wait on `bazarrMu_`
  // and must then find the cached list instead of fetching their own.
  fakeBazarr.addFault({.path = "/api/movies", .delay = std::chrono::milliseconds(300)});
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block closes, so `ok` is read only after all five have added to
    // it.
    std::vector<std::jthread> burst;
    for (int i = 0; i < 5; ++i)
      burst.emplace_back([&] { ok += subtitlesArea->bazarrMovies(ctx).has_value() ? 1 : 0; });
  }
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(fakeBazarr.requests("GET", "/api/movies").size(), 1u);
  auto cached = cache->Get(ctx, "bazarr:movies");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*bazarr::DecodeMovies(*cached), *subtitlesArea->bazarrMovies(ctx));

  // A value that is not a list is fetched again and overwritten.
  ASSERT_TRUE(cache->Set(ctx, "bazarr:movies", "{}", std::chrono::minutes(1)));
  ASSERT_TRUE(subtitlesArea->bazarrMovies(ctx));
  EXPECT_EQ(fakeBazarr.requests("GET", "/api/movies").size(), 2u);
  EXPECT_NE(*cache->Get(ctx, "bazarr:movies"), "{}");

  // Episodes per series; a failure is not cached.
  fakeBazarr.addFault({.path = "/api/episodes", .status = 500, .body = "x"});
  EXPECT_FALSE(subtitlesArea->bazarrEpisodes(ctx, 7));
  EXPECT_FALSE(cache->Get(ctx, "bazarr:episodes:7"));
  // The fault is spent, so this call reaches Bazarr again. Had the failure been cached, it would
  // fail here as well.
  EXPECT_EQ(subtitlesArea->bazarrEpisodes(ctx, 7)->size(), 4u);
  EXPECT_TRUE(cache->Get(ctx, "bazarr:episodes:7"));
}

TEST_F(SubtitleSearch, OneOpenSubtitlesClientPerCredentials) {
  setPolicy(false, false);
  EXPECT_EQ(subtitlesArea->openSubtitlesClient(ctx), nullptr);
  setPolicy(false, true);
  auto a = subtitlesArea->openSubtitlesClient(ctx);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->baseURL(), fakeOS.url());
  EXPECT_EQ(subtitlesArea->openSubtitlesClient(ctx), a);
  EXPECT_FALSE(a->HasAccount());

  setPolicy(false, true, true);
  auto b = subtitlesArea->openSubtitlesClient(ctx);
  // Comparing pointers is sound because `a` keeps the old client alive, so a new one cannot reuse
  // its address. The same holds for `b` below.
  EXPECT_NE(b, a);
  EXPECT_TRUE(b->HasAccount());
  // Only the password changes: a new client too.
  auto p = *store->SubtitlePolicy(ctx);
  // The stored policy is read back and changed in this one field, so key and user name stay equal
  // and only the password can alter the fingerprint.
  p.OpenSubtitlesPassword = "other";
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, p));
  EXPECT_NE(subtitlesArea->openSubtitlesClient(ctx), b);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("viewer-password")));
}

}  // namespace
}  // namespace halvo::api::testing
