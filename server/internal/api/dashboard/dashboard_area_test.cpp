// The dashboard, its figures and the three settings it edits, against the real PostgreSQL.
#include "api/dashboard/dashboard_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/admin_test_support.h"
#include "api/dashboard/update_policy_edit.h"
#include "cache/cache.h"
#include "logging/buffer.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace halvo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(UpdatePolicyEdit, TheFormsRules) {
  appupdate::Policy published;
  published.Enabled = true;
  published.LatestVersion = "1.4.0";
  published.DownloadURL = "https://x/halvo-1.4.0.apk";
  published.SHA256 = std::string(64, 'a');
  published.SizeBytes = 1234;

  const auto form = [](bool enabled, std::string latest,
                       std::string url = "https://x/halvo-1.4.0.apk") {
    UpdatePolicyEdit e;
    e.Enabled = enabled;
    e.LatestVersion = std::move(latest);
    e.DownloadURL = std::move(url);
    return e;
  };
  struct Case {
    const char* name;
    UpdatePolicyEdit edit;
    std::string refusal;  // empty: accepted
    std::string minimum, floor, sha;
  } cases[] = {
      {"required sets the minimum",
       [&] {
         auto e = form(true, "1.4.0");
         e.Required = true;
         return e;
       }(),
       "", "1.4.0", "", std::string(64, 'a')},
      {"a minimum equal to the latest without required is dropped",
       [&] {
         auto e = form(true, " 1.4.0 ");
         e.MinimumVersion = "1.4.0";
         return e;
       }(),
       "", "", "", std::string(64, 'a')},
      {"another minimum stays",
       [&] {
         auto e = form(true, "1.4.0");
         e.MinimumVersion = "1.2.0";
         return e;
       }(),
       "", "1.2.0", "", std::string(64, 'a')},
      {"destructive sets both",
       [&] {
         auto e = form(true, "1.4.0");
         e.Destructive = true;
         return e;
       }(),
       "", "1.4.0", "1.4.0", std::string(64, 'a')},
      {"a new address drops the checksum", form(true, "1.4.0", "https://y/halvo.apk"), "", "", "",
       ""},
      {"a floor of two parts",
       [&] {
         auto e = form(true, "1.4.0");
         e.RetireBelowVersion = "1.4";
         return e;
       }(),
       "the destructive update floor must look like 0.2.44"},
      {"a floor with a v",
       [&] {
         auto e = form(true, "1.4.0");
         e.RetireBelowVersion = "v1.4.0";
         return e;
       }(),
       "the destructive update floor must look like 0.2.44"},
      {"a floor above the latest",
       [&] {
         auto e = form(true, "1.4.0");
         e.RetireBelowVersion = "1.5.0";
         return e;
       }(),
       "the destructive update floor cannot be newer than the latest version"},
      {"... is kept while off",
       [&] {
         auto e = form(false, "1.4.0");
         e.RetireBelowVersion = "1.5.0";
         return e;
       }(),
       "", "", "1.5.0", std::string(64, 'a')},
      {"on without a version", form(true, ""),
       "set the latest version before enabling update prompts"},
      {"on without an address", form(true, "1.4.0", " "),
       "set the APK download URL before enabling update prompts"},
  };
  for (const Case& c : cases) {
    auto next = applyUpdatePolicyEdit(published, c.edit);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(next)) << c.name;
      EXPECT_EQ(std::get<std::string>(next), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<appupdate::Policy>(next)) << c.name;
    const auto& p = std::get<appupdate::Policy>(next);
    EXPECT_EQ(p.MinimumVersion, c.minimum) << c.name;
    EXPECT_EQ(p.RetireBelowVersion, c.floor) << c.name;
    EXPECT_EQ(p.SHA256, c.sha) << c.name;
    EXPECT_EQ(p.SizeBytes, c.sha.empty() ? 0 : 1234) << c.name;
  }
}

class Dashboard : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    captured = logging::NewBuffered(std::make_shared<logging::StringWriter>(),
                                    logging::Level::kDebug, 100, logging::Format::kText);
    AdminApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings, sync_runs, library_items CASCADE");
    cfg.SyncInterval = std::chrono::minutes(90);
    rebuild();
  }
  Deps deps() override {
    Deps d = AdminApiTest::deps();
    d.Events = captured.buffer.get();
    return d;
  }
  std::vector<std::string> members(const platform::http::ResponseRecorder& rec) {
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    std::vector<std::string> out;
    if (doc) {
      for (const auto& m : doc->root().members()) out.emplace_back(m.key);
    }
    return out;
  }
  logging::Buffered captured;  // a log whose lines the console's page reads
};

TEST_F(Dashboard, TheStatusHasEveryMemberAndFallsBackPartByPart) {
  auto rec = admin("GET", "/admin/api/status");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(members(rec),
              ElementsAre("serverVersion", "maintenance", "updatePolicy", "library", "syncRunning",
                          "runs", "syncEvery", "forYou", "forYouRunning", "requestPolicy",
                          "playbackPolicy", "heroPolicy", "mdblist", "subtitles", "features",
                          "requestUsers", "requestUsage", "clients", "sonarrReady", "radarrReady"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("syncEvery":"1h30m0s")"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("sonarrReady":false,"radarrReady":false})"));

  // The playback document unreadable: pre-roll on at 6500 ms, still 200.
  exec("INSERT INTO app_settings (key, value) VALUES ('playback_policy', '\"not an object\"')");
  auto fallback = admin("GET", "/admin/api/status");
  EXPECT_EQ(fallback.code(), 200);
  EXPECT_THAT(fallback.body(),
              HasSubstr(R"("playbackPolicy":{"prerollEnabled":true,"prerollDurationMs":6500,)"));
  EXPECT_THAT(log.text(), HasSubstr("playback policy read failed"));

  // Without the import history the dashboard fails.
  exec("ALTER TABLE sync_runs RENAME COLUMN error TO error_gone");
  auto failed = admin("GET", "/admin/api/status");
  exec("ALTER TABLE sync_runs RENAME COLUMN error_gone TO error");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"could not read sync history\"}\n");
}

TEST_F(Dashboard, UnreadableMDBListSettingsAreSaidAndTheKnownSourcesShown) {
  exec("INSERT INTO app_settings (key, value) VALUES ('mdblist_settings', '\"not an object\"')");
  auto rec = admin("GET", "/admin/api/status");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("mdblist":{"enabled":false,"apiKeyConfigured":false,)"
                                    R"("sources":["imdb",)"));
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::AllOf(
                               ::testing::StartsWith("WARN"),
                               HasSubstr("MDBList settings read failed"), HasSubstr("error="))));
}

TEST_F(Dashboard, BazarrsAddressIsShownWithoutItsPassword) {
  cfg.BazarrURL = "http://operator:hunter2@bazarr:6767";
  rebuild();
  auto rec = admin("GET", "/admin/api/status");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("bazarrUrl":"http://operator:xxxxx@bazarr:6767")"));
  EXPECT_THAT(rec.body(), Not(HasSubstr("hunter2")));
}

TEST_F(Dashboard, SettingsEditsAndTheirRefusals) {
  // Release notes of `n` bytes of the longest escaped kind (each a quote, a newline or a
  // backslash), as a browser's JSON.stringify sends them, in the console's whole form after a
  // publication.
  const auto escapedNotes = [](std::size_t n) {
    const char* const escapes[] = {R"(\")", R"(\n)", R"(\\)"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += escapes[i % 3];
    return out;
  };
  const auto consoleForm = [](const std::string& notes) {
    return R"({"enabled":true,"latestVersion":"1.4.0","downloadUrl":)"
           R"("https://tv.example.org/updates/halvo-1.4.0.apk?access=)" +
           std::string(43, 'A') + R"(","notes":")" + notes +
           R"(","required":false,"destructive":false,"retireBelowVersion":"","minimumVersion":""})";
  };
  const std::string atCap = escapedNotes(appupdate::kMaxNotesBytes);
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;  // a text of the answer
  } cases[] = {
      {"pre-roll below the range", "playback-policy",
       R"({"prerollEnabled":true,"prerollDurationMs":999})", 400,
       "preroll duration must be between 1 and 30 seconds"},
      {"pre-roll above the range", "playback-policy", R"({"prerollDurationMs":30001})", 400,
       "preroll duration must be between 1 and 30 seconds"},
      {"pre-roll at the floor", "playback-policy",
       R"({"prerollEnabled":true,"prerollDurationMs":1000})", 200,
       R"("prerollEnabled":true,"prerollDurationMs":1000)"},
      {"pre-roll at the ceiling", "playback-policy", R"({"prerollDurationMs":30000})", 200,
       R"("prerollEnabled":false,"prerollDurationMs":30000)"},
      {"pre-roll wrong type", "playback-policy", R"({"prerollDurationMs":"1000"})", 400,
       "malformed request body"},
      {"pre-roll too large", "playback-policy", "{\"x\":\"" + std::string(5000, 'x') + "\"}", 400,
       "malformed request body"},
      {"update on without address", "update-policy", R"({"enabled":true,"latestVersion":"1.4.0"})",
       400, "set the APK download URL before enabling update prompts"},
      {"update notes at the cap", "update-policy", consoleForm(atCap), 200,
       R"("notes":")" + atCap + R"(")"},
      {"update notes over the cap", "update-policy",
       consoleForm(escapedNotes(appupdate::kMaxNotesBytes + 1)), 400,
       "release notes must be at most 3072 bytes"},
      // Notes whose value runs past the body's 8192 bytes: the body cannot be read.
      {"update body over its cap", "update-policy", consoleForm(escapedNotes(4000)), 400,
       "malformed request body"},
      {"update stored", "update-policy",
       R"({"enabled":true,"latestVersion":"1.4.0","downloadUrl":"https://x/a.apk","required":true})",
       200, R"("enabled":true,"latestVersion":"1.4.0","minimumVersion":"1.4.0")"},
      {"maintenance trimmed", "maintenance", R"({"enabled":true,"message":"  back soon  "})", 200,
       R"("enabled":true,"message":"back soon")"},
      {"maintenance off", "maintenance", R"({"enabled":false})", 200,
       R"("enabled":false,"message":"")"},
      {"maintenance malformed", "maintenance", "[1]", 400, "malformed request body"},
  };
  for (const Case& c : cases) {
    auto rec = admin("POST", "/admin/api/" + c.path, c.body);
    EXPECT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    EXPECT_THAT(rec.body(), HasSubstr(c.answer)) << c.name;
  }
  // The gates' copies follow at once.
  EXPECT_EQ(gateway->updatePolicy().get().MinimumVersion, "1.4.0");
  EXPECT_FALSE(gateway->maintenance().get().Enabled);
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("maintenance mode changed")));
  EXPECT_THAT(log.text(), Not(HasSubstr("ERROR")));
}

TEST_F(Dashboard, RuntimeAndTheCapturedLog) {
  auto runtime = admin("GET", "/admin/api/runtime");
  ASSERT_EQ(runtime.code(), 200);
  EXPECT_EQ(runtime.sentHeader().get("Cache-Control"), "no-store");
  EXPECT_THAT(members(runtime), ElementsAre("goroutines", "gomaxprocs", "heapAlloc", "heapInuse",
                                            "heapIdle", "heapReleased", "stackInuse", "sys",
                                            "nextGc", "numGc", "memoryLimit", "localCache"));
  EXPECT_GE(intMember(runtime, "goroutines"), 1);

  for (int i = 0; i < 5; ++i) captured.logger.info("captured line", {{"n", i}});
  struct Case {
    std::string query;
    std::size_t events;
  } cases[] = {{"", 5},         {"after=abc", 5}, {"after=3", 2},
               {"after=-2", 5}, {"limit=2", 2},   {"limit=5000", 5}};
  for (const Case& c : cases) {
    auto rec = admin("GET", "/admin/api/events?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.query;
    auto doc = platform::json::parse(rec.body());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->root().find("events")->size(), c.events) << c.query;
  }
}

// Served by an engine, the runtime figures say what its connections hold and what its bounds
// refused, so that an operator sees a flood the engine is turning away.
class DashboardOverAnEngine : public Dashboard {
 protected:
  Deps deps() override {
    Deps d = Dashboard::deps();
    d.EngineStats = [] {
      platform::http::ServerStats s;
      s.connections = 12;
      s.connectionLimit = 16384;
      s.evicted = 3;
      s.memoryLimit = 64 << 20;
      s.memoryUsed = 9000;
      s.memoryByTrust = {1000, 8000, 0};
      s.shed = 2;
      s.refused = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      s.abandonedUploads = 17;
      return s;
    };
    return d;
  }
};

TEST_F(DashboardOverAnEngine, RuntimeShowsTheEnginesConnectionsMemoryAndRefusals) {
  auto runtime = admin("GET", "/admin/api/runtime");
  ASSERT_EQ(runtime.code(), 200);
  EXPECT_THAT(runtime.body(),
              HasSubstr(R"("http":{"connections":12,"connectionLimit":16384,"evicted":3,)"
                        R"("memoryLimit":67108864,"memoryUsed":9000,"memoryByHolder":)"
                        R"({"strangers":1000,"members":8000,"trusted":0},"shed":2,"refused":)"
                        R"({"connectionLimit":1,"connectionsPerAddress":2,)"
                        R"("connectionsPerNetwork":3,"memory":4,"memoryPerHolder":5,)"
                        R"("strangersMemory":6,"membersMemory":7,"headerSize":8,"targetLength":9,)"
                        R"("uploadSlots":10,"bodyLength":11,"connectionsPerCredential":12,)"
                        R"("membersConnections":13,"handlersPerHolder":14,"strangersHandlers":15,)"
                        R"("membersHandlers":16},"abandonedUploads":17})"));
}

// The same console on a gateway that keeps local copies of hot keys.
class DashboardWithLocalCopies : public Dashboard {
 protected:
  cache::Options cacheOptions() const override {
    cache::Options o = Dashboard::cacheOptions();
    o.localBytes = 1 << 20;
    return o;
  }
};

TEST_F(DashboardWithLocalCopies, RuntimeCountsTheLocalCopies) {
  ASSERT_TRUE(halvo::testing::eventually([&] { return cache->localCurrent(); }));
  ASSERT_TRUE(cache->Set(ctx, "sess:dash", "one", std::chrono::minutes(1)).has_value());
  // Read until one read is answered from memory (the first is a miss that keeps the copy;
  // another test program flushing its own database makes every copy go now and then).
  const auto copied = [&] {
    return halvo::testing::eventually([&] {
      const std::uint64_t hits = cache->localStats().hits;
      (void)cache->Get(ctx, "sess:dash");
      return cache->localStats().hits > hits;
    });
  };
  // Another client changes the key: Redis tells this one, which drops its copy. A flush in
  // between has dropped the copy first and left nothing to invalidate: then again.
  int round = 0;
  ASSERT_TRUE(halvo::testing::eventually([&] {
    if (!copied()) return false;
    const std::uint64_t flushes = cache->localStats().flushes;
    if (!redisClient().set(ctx, "sess:dash", "v" + std::to_string(++round)).has_value()) {
      return false;
    }
    halvo::testing::eventually([&] {
      const auto s = cache->localStats();
      return s.invalidations > 0 || s.flushes > flushes;
    });
    return cache->localStats().invalidations > 0;
  }));

  auto runtime = admin("GET", "/admin/api/runtime");
  ASSERT_EQ(runtime.code(), 200);
  auto doc = platform::json::parse(runtime.body());
  ASSERT_TRUE(doc.has_value()) << runtime.body();
  const auto figures = doc->root().find("localCache");
  ASSERT_TRUE(figures.has_value()) << runtime.body();
  std::vector<std::string> keys;
  for (const auto& m : figures->members()) keys.emplace_back(m.key);
  EXPECT_THAT(keys, ElementsAre("hits", "misses", "invalidations", "flushes", "evictions"));
  EXPECT_GE(*figures->find("hits")->asInt64(), 1);
  EXPECT_GE(*figures->find("misses")->asInt64(), 1);
  EXPECT_GE(*figures->find("invalidations")->asInt64(), 1);
}

}  // namespace
}  // namespace halvo::api
