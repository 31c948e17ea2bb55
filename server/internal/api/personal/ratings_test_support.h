// Shared set-up of the external ratings tests: the API test server with the stand-in Emby, a
// stand-in MDBList behind a real MDBList client, a clock the test moves, MDBList switched on with
// every source, and the warmer's pace counted instead of waited.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/personal/ratings_area.h"
#include "api/test_support.h"
#include "mdblist/client.h"
#include "testing/fake_mdblist.h"

namespace halvo::api::testing {

class RatingsTest : public EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(mdb.status().has_value());
    exec("TRUNCATE external_media_ratings, item_rating_refs, library_items, app_settings CASCADE");
    mdbClient = std::make_unique<mdblist::Client>(mdb.url(), std::chrono::seconds(20));
    rebuild();
    configure(true, mdb.apiKey());
  }
  void TearDown() override {
    if (gateway) gateway->waitBackground();
    EmbyApiTest::TearDown();
  }
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.MDBList = mdbClient.get();
    d.Now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    return d;
  }
  // Builds the server again and counts the warmer's pauses instead of waiting them.
  void rebuildServer() {
    rebuild();
    ratingsArea->ratingsWarmer().setPace([this](const platform::Context&, platform::Duration pace) {
      std::lock_guard lock(paceMu);
      paces.push_back(pace);
      paced.notify_all();
    });
  }

  // Stores the settings (all 14 sources unless given) and forgets the server's copy.
  void configure(bool enabled, std::string key, std::vector<std::string> sources = {}) {
    auto st = store->SetMDBListSettings(
        ctx, {.Enabled = enabled, .APIKey = std::move(key), .Sources = std::move(sources)});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    rebuildServer();
  }

  void advance(platform::Duration d) {
    std::lock_guard lock(clockMu);
    clock = clock.add(d);
  }
  // Waits until the warmer has finished `n` keys in all (each ends with its pace).
  void waitWarmed(std::size_t n) {
    std::unique_lock lock(paceMu);
    ASSERT_TRUE(paced.wait_for(lock, std::chrono::seconds(60), [&] { return paces.size() >= n; }))
        << "the warmer finished " << paces.size() << " of " << n << " keys";
  }
  std::size_t warmed() {
    std::lock_guard lock(paceMu);
    return paces.size();
  }

  // A stored rating list fetched `age` before the test clock.
  void storeRatings(const store::RatingKey& key, std::string_view json,
                    platform::Duration age = platform::Duration::zero()) {
    auto st = store->SaveMediaRatings(ctx, key, json);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    exec("UPDATE external_media_ratings SET fetched_at = $4 WHERE media_type = $1 AND "
         "provider = $2 AND provider_id = $3",
         {key.MediaType, key.Provider, key.ProviderID, clockNow().add(-age)});
  }
  platform::Time clockNow() {
    std::lock_guard lock(clockMu);
    return clock;
  }

  halvo::testing::FakeMDBList mdb;
  std::unique_ptr<mdblist::Client> mdbClient;

  std::mutex clockMu;
  platform::Time clock = platform::Time::now();

  std::mutex paceMu;
  std::condition_variable paced;
  std::vector<platform::Duration> paces;
};

}  // namespace halvo::api::testing
