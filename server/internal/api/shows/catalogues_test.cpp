// The cached Sonarr and Radarr catalogues and the library series index, against the stand-ins,
// PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "api/shows/shows_area.h"
#include "api/shows/test_support.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using halvo::testing::StandInFault;
using ::testing::HasSubstr;

class CataloguesTest : public testing::ShowsTest {};

TEST_F(CataloguesTest, AMissFetchesOnceAndCachesTheListForItsLifetime) {
  auto first = showsArea->sonarrSeriesCatalogue(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 12u);
  auto [bytes, ttl] = stored("sonarr:series:v1");
  EXPECT_EQ(bytes, *sonarr::encodeSeriesList(*first));
  // The lifetime is 300 seconds; the lower bound leaves some room for the time the test itself
  // takes.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  auto second = showsArea->sonarrSeriesCatalogue(ctx);
  ASSERT_TRUE(second);
  // Encoding the decoded list again gives the same bytes, so a cached read loses nothing that is
  // stored.
  EXPECT_EQ(*sonarr::encodeSeriesList(*second), bytes);
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/series").size(), 1u);

  auto movies = showsArea->radarrMovieCatalogue(ctx);
  ASSERT_TRUE(movies) << movies.error().message();
  auto [movieBytes, movieTTL] = stored("radarr:movies:v1");
  EXPECT_EQ(movieBytes, *radarr::encodeMovieList(*movies));
  EXPECT_GT(movieTTL, 410);
  ASSERT_TRUE(showsArea->radarrMovieCatalogue(ctx));
  EXPECT_EQ(fakeRadarr.requests("GET", "/api/v3/movie").size(), 1u);
}

TEST_F(CataloguesTest, WhatCountsAsCached) {
  struct Case {
    std::string name;
    std::string cached;
    bool fetches;
  };
  // Only the first value decodes to a list. The third is valid JSON whose id has the wrong type,
  // and the fourth is cut short.
  const std::vector<Case> cases = {
      {"an empty list is a list", "[]", false},
      {"null is absent", "null", true},
      {"undecodable is absent", "[{\"id\":\"x\"}]", true},
      {"not JSON is absent", "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSonarr.clearRequests();
    // Overwrites the list that the previous case's fetch may have stored.
    ASSERT_TRUE(redisClient().set(ctx, "sonarr:series:v1", c.cached));
    auto got = showsArea->sonarrSeriesCatalogue(ctx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fakeSonarr.requests().size(), c.fetches ? 1u : 0u);
    EXPECT_EQ(got->empty(), !c.fetches);
  }
}

TEST_F(CataloguesTest, FailuresAreReturnedAndNeverCached) {
  fakeSonarr.addFault({.path = "/api/v3/series", .status = 503, .body = "busy"});
  auto failed = showsArea->sonarrSeriesCatalogue(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sonarr: status 503: busy");
  EXPECT_EQ(stored("sonarr:series:v1").second, -2);
  // The fault served one request only, and since the failure was not stored this call fetches
  // again and succeeds.
  EXPECT_TRUE(showsArea->sonarrSeriesCatalogue(ctx));
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/series").size(), 2u);

  withSonarr = withRadarr = false;
  rebuild();
  // The client is tested before the cache is read, so without Sonarr even a cached list would not
  // be returned.
  EXPECT_EQ(showsArea->sonarrSeriesCatalogue(ctx).error().message(), "sonarr: not configured");
  EXPECT_EQ(showsArea->radarrMovieCatalogue(ctx).error().message(), "radarr: not configured");
}

TEST_F(CataloguesTest, AnUnreachableCacheOnlyCostsAWarning) {
  // Opening succeeds though nothing answers at this address; the failure shows only when the cache
  // is used.
  auto broken = cache::Cache::Open("redis://127.0.0.1:1/0");
  ASSERT_TRUE(broken);
  cache.emplace(std::move(*broken));
  rebuild();
  auto got = showsArea->sonarrSeriesCatalogue(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 12u);
  // The failed reads count as misses and log nothing in readThrough; the warning comes from the
  // failed write after the fetch.
  EXPECT_THAT(log.text(), HasSubstr("sonarr series cache write failed"));
  ASSERT_TRUE(showsArea->radarrMovieCatalogue(ctx));
  EXPECT_THAT(log.text(), HasSubstr("radarr movie cache write failed"));
}

TEST_F(CataloguesTest, TenConcurrentColdReadsMakeOneCall) {
  fakeSonarr.addFault({.path = "/api/v3/series", .hold = true});
  std::vector<std::future<std::size_t>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::async(std::launch::async, [this] {
      auto got = showsArea->sonarrSeriesCatalogue(ctx);
      // A failed read gives 0, which the check for 12 below catches.
      return got ? got->size() : 0;
    }));
  }
  while (fakeSonarr.held() == 0) std::this_thread::yield();
  // Released once one fetch is known to be in progress. Readers already waiting find the list on
  // the second cache read under the lock, and later ones on the first, so the count is 1 in either
  // case.
  fakeSonarr.release();
  for (auto& r : readers) EXPECT_EQ(r.get(), 12u);
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/series").size(), 1u);
}

TEST_F(CataloguesTest, ACacheHitTakesNoLock) {
  // One cold read holds the series lock while Sonarr keeps it waiting...
  fakeSonarr.addFault({.path = "/api/v3/series", .hold = true});
  auto cold =
      std::async(std::launch::async, [this] { return showsArea->sonarrSeriesCatalogue(ctx); });
  while (fakeSonarr.held() == 0) std::this_thread::yield();
  // ...while a read that finds the list cached answers at once.
  ASSERT_TRUE(redisClient().set(ctx, "sonarr:series:v1", R"([{"id":77,"title":"Cached"}])"));
  // If a hit needed the lock, this call would never return, because the release comes after it.
  auto hit = showsArea->sonarrSeriesCatalogue(ctx);
  ASSERT_TRUE(hit) << hit.error().message();
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ(hit->front().Title, "Cached");
  // The cold read is still held, so the hit was answered while the lock was taken.
  EXPECT_EQ(fakeSonarr.held(), 1);
  fakeSonarr.release();
  ASSERT_TRUE(cold.get());
}

TEST_F(CataloguesTest, TheSeriesIndexLinksShowsToTheLibrary) {
  const auto series = [](std::string id, std::string name, std::optional<int> year,
                         std::string logo) {
    store::LibraryItem it;
    it.ID = std::move(id);
    it.Type = "Series";
    it.Name = std::move(name);
    it.ProductionYear = year;
    it.SearchText = it.Name;
    it.Payload = logo.empty() ? R"({"Type":"Series"})"
                              : R"({"Type":"Series","ImageTags":{"Logo":")" + logo + "\"}}";
    return it;
  };
  std::vector<store::LibraryItem> items = {series("e-1", "Night Desk", 2011, "logo-1"),
                                           series("e-2", "Salt & Pepper", std::nullopt, "")};
  ASSERT_TRUE(store->UpsertLibraryItems(ctx, items, platform::Time::unix(1'700'000'000)));

  auto index = showsArea->embySeriesIndex(ctx);
  ASSERT_TRUE(index.has_value());
  // Case and punctuation are ignored when names are matched.
  EXPECT_EQ(index->lookup("NIGHT DESK!", 2011), "e-1");
  // The "&" is dropped from the stored name but the word "and" is not, so these differ.
  EXPECT_EQ(index->lookup("salt-and pepper", 0), "");
  // The stored series has no year, so a requested 2012 does not rule it out.
  EXPECT_EQ(index->lookup("Salt Pepper", 2012), "e-2");
  // Year 0 means no year is known, and the name alone is enough.
  ASSERT_NE(index->logo("Night Desk", 0), nullptr);
  EXPECT_EQ(index->logo("Night Desk", 0)->LogoTag, "logo-1");
  // The series is in the library but has no logo tag, so there is no logo to give.
  EXPECT_EQ(index->logo("Salt & Pepper", 0), nullptr);
}

}  // namespace
}  // namespace halvo::api
