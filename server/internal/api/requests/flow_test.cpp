// A film from the television's search to the library, black box: the viewer looks it up,
// requests it (Radarr records the add), follows it in their list while Radarr fetches it, the
// library import brings it in, and Radarr's webhook announces it on the viewer's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/status/status_area.h"
#include "api/requests/test_support.h"
#include "emby/client.h"
#include "library/syncer.h"
#include "testing/fake_emby.h"
#include "testing/radarr_webhook.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RequestFlowTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeEmby.status());
    embyClient = std::make_unique<emby::Client>(
        emby::ClientOptions{.baseURL = fakeEmby.url(), .publicURL = fakeEmby.url()});
    cfg.RadarrWebhookToken = "hook-secret";
    cfg.RadarrAlertWindow = 3h;
    rebuild();
    syncer = std::make_unique<library::Syncer>(
        *embyClient, *store,
        emby::Credentials{.UserID = fakeEmby.userID("alice"),
                          .Token = fakeEmby.signIn("alice"),
                          .DeviceID = std::string(library::kSyncDeviceID),
                          .Gateway = true},
        log.logger());
    // As start-up wires it: a finished import is announced.
    syncer->SetAfterSync([this](const library::Result& r) { statusArea->AnnounceLibrarySync(ctx, r); });
    allow({"u-1"});
  }
  Deps deps() override {
    Deps d = FeatureTest::deps();
    d.Emby = embyClient.get();
    return d;
  }
  // The one listed request's "status statusLabel statusDetail [embyItemId]".
  std::string listed() {
    auto rec = call("GET", "/v1/requests");
    EXPECT_EQ(rec.status(), 200);
    auto doc = platform::json::parse(rec.body());
    const auto list = doc->root().find("requests");
    EXPECT_EQ(list->size(), 1u) << rec.body();
    if (list->size() != 1) return "";
    const auto r = *list->elements().begin();
    const auto item = r.find("embyItemId");
    return std::string(*r.find("status")->asString()) + " | " +
           std::string(*r.find("statusLabel")->asString()) + " | " +
           std::string(*r.find("statusDetail")->asString()) +
           (item ? " | " + std::string(*item->asString()) : "");
  }

  halvo::testing::FakeEmby fakeEmby;
  std::unique_ptr<emby::Client> embyClient;
  std::unique_ptr<library::Syncer> syncer;
};

TEST_F(RequestFlowTest, FromSearchToLibraryToTheStatusBanner) {
  fakeRadarr.addLookupOnly({.tmdbId = 900777, .title = "Arrival Day", .year = 2026,
                            .status = "released"});

  auto found = call("GET", "/v1/requests/lookup?q=arrival");
  ASSERT_EQ(found.status(), 200);
  EXPECT_THAT(found.body(), HasSubstr(R"("foreignId":900777,"title":"Arrival Day","year":2026,)"));
  EXPECT_THAT(found.body(), HasSubstr(R"("status":"requestable","statusLabel":"Request")"));

  auto asked = call("POST", "/v1/requests", R"({"mediaType":"movie","foreignId":900777})");
  ASSERT_EQ(asked.status(), 201) << asked.body();
  ASSERT_EQ(fakeRadarr.requests("POST", "/api/v3/movie").size(), 1u);
  ASSERT_EQ(fakeRadarr.movies().back().tmdbId, 900777);
  const std::int64_t radarrID = fakeRadarr.movies().back().id;

  // The search now says it is the viewer's; the list follows Radarr.
  EXPECT_THAT(call("GET", "/v1/requests/lookup?q=arrival").body(),
              HasSubstr(R"("status":"requested","statusLabel":"Requested","mine":true)"));
  EXPECT_EQ(listed(), "processing | Processing | Searching for a copy");

  // Radarr holds the file (seen once its cached catalogue is renewed).
  fakeRadarr.updateMovie(900777, [](auto& m) { m.hasFile = true; });
  ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{"radarr:movies:v1"}));
  EXPECT_EQ(listed(), "available | Available | Ready to watch now");

  // The library import brings it in: available with its Emby item, and announced.
  fakeEmby.addRawItem("Movie", R"({"Id":"emby-arrival","Name":"Arrival Day","Type":"Movie",)"
                               R"("ProductionYear":2026,"ProviderIds":{"Tmdb":"900777"}})");
  auto imported = syncer->Sync(ctx, "full", "test");
  ASSERT_TRUE(imported.Err) << imported.Err.error().message();
  EXPECT_EQ(listed(), "available | Available | Ready to watch now | emby-arrival");

  // Radarr's import call reaches the viewer's status.
  auto hookCall = halvo::testing::radarrWebhookCall(
      halvo::testing::radarrImportBody({.movieId = radarrID, .title = "Arrival Day", .year = 2026,
                                        .tmdbId = 900777, .fileId = 5}),
      halvo::testing::WebhookToken::kBearer, "hook-secret");
  auto hook = webhook(hookCall);
  ASSERT_EQ(hook.status(), 200);
  EXPECT_EQ(hook.body(), "{\"ok\":true,\"announced\":true}\n");

  auto banner = call("GET", "/v1/status");
  EXPECT_THAT(banner.body(),
              AllOf(HasSubstr("{\"id\":\"radarr:" + std::to_string(radarrID) +
                              ":file:5\",\"kind\":\"radarr-import\",\"label\":\"NEW MOVIE ADDED\","
                              "\"title\":\"Arrival Day (2026)\",\"message\":\"Arrival Day will be "
                              "available in Emby shortly.\",\"itemId\":\"radarr:" +
                              std::to_string(radarrID) + "\",\"imageTag\":\"radarr\""),
                    HasSubstr("\"kind\":\"library-updated\",\"label\":\"LIBRARY UPDATED\"")));
  EXPECT_THAT(errorLines(), IsEmpty());
}

}  // namespace
}  // namespace halvo::api
