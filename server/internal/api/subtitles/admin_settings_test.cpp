// The operator's subtitle settings and provider test through the admin API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/subtitles/subtitles_area.h"
#include "api/subtitles/test_support.h"

namespace halvo::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SubtitleAdmin : public SubtitleTest {
 protected:
  void SetUp() override {
    SubtitleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.AdminToken = "admin-secret";
    rebuild();
  }
  platform::http::ResponseRecorder admin(std::string_view path, std::string body) {
    return serve(routes(), "POST", path, {{"Authorization", "Bearer admin-secret"}},
                 std::move(body));
  }
  platform::http::ResponseRecorder save(std::string body) {
    return admin("/admin/api/subtitle-settings", std::move(body));
  }
  store::SubtitlePolicy stored() { return *store->SubtitlePolicy(ctx); }
};

TEST_F(SubtitleAdmin, SavingKeepsWhatIsNotSentAndNeverEchoesSecrets) {
  auto first = save(R"({"bazarrEnabled":true,"openSubtitlesEnabled":true,
      "openSubtitlesApiKey":"  new-key  ","openSubtitlesUsername":" viewer ",
      "openSubtitlesPassword":" pass word "})");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(stored().OpenSubtitlesAPIKey, "new-key");
  EXPECT_EQ(stored().OpenSubtitlesUsername, "viewer");
  EXPECT_EQ(stored().OpenSubtitlesPassword, " pass word ");
  EXPECT_THAT(first.body(), Not(HasSubstr("new-key")));
  EXPECT_THAT(first.body(), Not(HasSubstr("pass word")));
  EXPECT_THAT(first.body(),
              HasSubstr(R"("openSubtitlesEnabled":true,"openSubtitlesKeyConfigured":true,)"
                        R"("openSubtitlesAccount":true,"openSubtitlesUsername":"viewer",)"
                        R"("featureEnabled":true,"available":true,)"));
  EXPECT_THAT(log.text(), HasSubstr("subtitle providers changed"));
  EXPECT_THAT(log.text(), Not(HasSubstr("new-key")));
  EXPECT_THAT(log.text(), Not(HasSubstr("pass word")));

  // Bazarr alone: OpenSubtitles off, key and account kept.
  ASSERT_EQ(save(R"({"bazarrEnabled":true})").code(), 200);
  EXPECT_FALSE(stored().OpenSubtitlesEnabled);
  EXPECT_EQ(stored().OpenSubtitlesAPIKey, "new-key");
  EXPECT_EQ(stored().OpenSubtitlesUsername, "viewer");

  // A password without a user name is ignored.
  ASSERT_EQ(save(R"({"openSubtitlesPassword":"other"})").code(), 200);
  EXPECT_EQ(stored().OpenSubtitlesPassword, " pass word ");

  // Clearing the login wins over a new user name.
  ASSERT_EQ(save(R"({"clearOpenSubtitlesLogin":true,"openSubtitlesUsername":"x"})").code(), 200);
  EXPECT_EQ(stored().OpenSubtitlesUsername, "");
  EXPECT_EQ(stored().OpenSubtitlesPassword, "");

  // Without a key the switch is stored off.
  auto nokey = save(R"({"openSubtitlesEnabled":true,"clearOpenSubtitlesApiKey":true})");
  ASSERT_EQ(nokey.code(), 200);
  EXPECT_THAT(nokey.body(), HasSubstr(R"("openSubtitlesEnabled":false,)"));
  EXPECT_EQ(stored().OpenSubtitlesAPIKey, "");

  EXPECT_EQ(save("nope").code(), 400);
  EXPECT_EQ(serve(routes(), "POST", "/admin/api/subtitle-settings", {}, "{}").code(), 401);
}

TEST_F(SubtitleAdmin, BazarrsAddressIsShownWithoutItsPassword) {
  cfg.BazarrURL = "https://operator:hunter2@bazarr.example:6767/sub";
  rebuild();
  auto rec = save(R"({"bazarrEnabled":true})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(),
              HasSubstr(R"("bazarrUrl":"https://operator:xxxxx@bazarr.example:6767/sub",)"));
  EXPECT_THAT(rec.body(), Not(HasSubstr("hunter2")));
}

TEST_F(SubtitleAdmin, ClearingStoredSubtitles) {
  ASSERT_TRUE(store->PutDownloadedSubtitle(
      ctx, {.ID = "gw:a:en:plain", .ItemID = "a", .Content = "12345"}));
  auto view = subtitlesArea->subtitleAdminSettings(ctx);
  EXPECT_EQ(view.Stored.Count, 1);
  EXPECT_EQ(view.Stored.Bytes, 5);

  // "Clear-Stored" is not the action: it saves the settings instead.
  ASSERT_EQ(save(R"({"action":"Clear-Stored","bazarrEnabled":true})").code(), 200);
  EXPECT_EQ(subtitlesArea->subtitleAdminSettings(ctx).Stored.Count, 1);

  auto cleared = save(R"({"action":"  clear-stored  "})");
  ASSERT_EQ(cleared.code(), 200);
  EXPECT_THAT(cleared.body(),
              HasSubstr(R"("stored":{"count":0,"bytes":0,"latest":"0001-01-01T00:00:00Z"}})"));
  EXPECT_THAT(log.text(), HasSubstr("stored subtitles cleared"));
  EXPECT_TRUE(stored().BazarrEnabled);  // the clearing changed no setting
}

TEST_F(SubtitleAdmin, ProviderTest) {
  setPolicy(true, true, true);
  auto rec = admin("/admin/api/subtitle-test", "");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            R"({"results":[{"provider":"Bazarr","ok":true,"message":"Reachable."},)"
            R"({"provider":"OpenSubtitles","ok":true,"message":"Reachable, signed in."}]})" "\n");
  EXPECT_EQ(fakeOS.logins(), 1);

  // Anonymous, and Bazarr failing.
  setPolicy(true, true);
  fakeBazarr.addFault({.path = "/api/system/status", .status = 500, .body = "down"});
  auto anon = admin("/admin/api/subtitle-test", "");
  EXPECT_THAT(anon.body(), HasSubstr(R"({"provider":"Bazarr","ok":false,"message":"Did not answer: bazarr: status 500: down"})"));
  EXPECT_THAT(anon.body(), HasSubstr("Reachable, but with no account \u2014 downloads use the small "
                                     "anonymous allowance."));

  // The operator asked what Bazarr answers: the console is shown the whole of its error page,
  // not the beginning that log lines quote.
  const std::string page = "Bad Gateway " + std::string(1000, 'x') + " the end";
  fakeBazarr.clearFaults();
  fakeBazarr.addFault({.path = "/api/system/status", .status = 502, .body = page});
  EXPECT_THAT(admin("/admin/api/subtitle-test", "").body(),
              HasSubstr(R"("message":"Did not answer: bazarr: status 502: )" + page + "\"}"));

  // Nothing set up.
  withBazarr = false;
  rebuild();
  setPolicy(false, false);
  EXPECT_EQ(admin("/admin/api/subtitle-test", "").body(), R"({"results":[]})" "\n");
}

}  // namespace
}  // namespace halvo::api::testing
