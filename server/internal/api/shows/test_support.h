// Shared set-up of the shows feature's tests: ApiTest (real PostgreSQL and Redis) with the
// stand-in Sonarr and Radarr behind real clients, and a clock the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "api/test_support.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"
#include "testing/fake_radarr.h"
#include "testing/fake_sonarr.h"

namespace halvo::api::testing {

class ShowsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    ASSERT_TRUE(fakeRadarr.status());
    exec("TRUNCATE library_items CASCADE");
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    radarrClient = std::make_unique<radarr::Client>(fakeRadarr.url(), fakeRadarr.apiKey(),
                                                    std::chrono::seconds(20));
    cfg.SonarrTTL = std::chrono::minutes(5);
    cfg.RadarrTTL = std::chrono::minutes(7);
    cfg.SonarrLocation = auckland;
    cfg.RadarrLocation = auckland;
    rebuild();
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Sonarr = withSonarr ? sonarrClient.get() : nullptr;
    d.Radarr = withRadarr ? radarrClient.get() : nullptr;
    d.Now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    return d;
  }
  void setNow(const platform::Time& t) {
    std::lock_guard lock(clockMu);
    clock = t;
  }
  // The value and lifetime (seconds) Redis holds under `key`; "" and -2 when absent.
  std::pair<std::string, std::int64_t> stored(std::string_view key) {
    auto value = redisClient().get(ctx, key);
    auto ttl = redisClient().command(ctx, {"TTL", key});
    return {value ? *value : std::string(), ttl ? ttl->integer : -3};
  }

  const platform::Location auckland = *platform::Location::load("Pacific/Auckland");
  // Saturday 14 March 2026, 9:00 in the household zone (daylight time, UTC+13).
  const platform::Time start = *platform::Time::parseRFC3339("2026-03-14T09:00:00+13:00");
  halvo::testing::FakeSonarr fakeSonarr{{.now = start}};
  halvo::testing::FakeRadarr fakeRadarr{{.now = start}};
  std::unique_ptr<sonarr::Client> sonarrClient;
  std::unique_ptr<radarr::Client> radarrClient;
  bool withSonarr = true;
  bool withRadarr = true;

 private:
  std::mutex clockMu;
  platform::Time clock = start;
};

}  // namespace halvo::api::testing
