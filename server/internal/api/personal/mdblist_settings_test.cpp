// POST /admin/api/mdblist-settings, the settings' 30-second copy and the dashboard's view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/personal/ratings_area.h"
#include "api/personal/ratings_test_support.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using testing::serve;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAdminToken = "admin-token";
// Compared as raw text within the whole answer, so the order of the sources matters as well as
// their names.
constexpr std::string_view kAvailable =
    R"(["imdb","tomatoes","audience","metacritic","letterboxd","rogerebert","tmdb","trakt",)"
    R"("mal","anilist","anidb","kitsu","score","score_average"])";

class MDBListSettingsTest : public testing::RatingsTest {
 protected:
  // A fatal failure in the base SetUp only leaves that function, hence the check before the store
  // is used. Each test starts switched off, without a key and with "imdb" as its one source.
  void SetUp() override {
    RatingsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.AdminToken = kAdminToken;
    configure(false, "", {"imdb"});
  }
  platform::http::ResponseRecorder save(std::string body) {
    const std::string bearer = "Bearer " + std::string(kAdminToken);
    return serve(routes(), "POST", "/admin/api/mdblist-settings", {{"Authorization", bearer}},
                 std::move(body));
  }
  // Asks the store itself and not the area's copy, so it sees what was really written.
  store::MDBListSettings stored() { return store->MDBListSettings(ctx).value(); }
};

TEST_F(MDBListSettingsTest, SavesAndAnswersTheViewWithoutTheKey) {
  // The key loses its surrounding blanks, " IMDB" and "imdb" merge, the empty entry is dropped and
  // "Trakt" is lowercased, which leaves two sources. The unknown field is ignored.
  auto r = save(R"({"enabled":true,"apiKey":"  secret-key  ","sources":[" IMDB","imdb","","Trakt"],)"
                R"("unknown":1})");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(), std::string(R"({"enabled":true,"apiKeyConfigured":true,"sources":["imdb","trakt"],)"
                                  R"("availableSources":)") +
                          std::string(kAvailable) + R"(,"cachedTitles":0,"staleTitles":0})" + "\n");
  EXPECT_EQ(stored().APIKey, "secret-key");
  EXPECT_THAT(stored().Sources, ElementsAre("imdb", "trakt"));
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("MDBList settings changed"),
                                          HasSubstr("enabled=true sources=2 api_key_configured=true"))));
  // Checked over the whole log, since the save itself writes a line about the settings.
  EXPECT_THAT(log.text(), Not(HasSubstr("secret-key")));

  // Blanks keep the stored key; switching off without sources keeps the stored sources.
  r = save(R"({"enabled":false,"apiKey":"   "})");
  EXPECT_EQ(r.code(), 200);
  EXPECT_THAT(r.body(), HasSubstr(R"({"enabled":false,"apiKeyConfigured":true,"sources":["imdb","trakt"],)"));
  EXPECT_EQ(stored().APIKey, "secret-key");
  EXPECT_THAT(r.body(), Not(HasSubstr("secret-key")));

  // Both key fields are sent to show that clearing wins over the new key.
  r = save(R"({"enabled":false,"clearApiKey":true,"apiKey":"ignored"})");
  EXPECT_THAT(r.body(), HasSubstr(R"("apiKeyConfigured":false)"));
  EXPECT_EQ(stored().APIKey, "");
}

// The key "k1" is stored first, so the end of the test can tell whether a refused request changed
// anything.
TEST_F(MDBListSettingsTest, RefusesWhatCannotBeSaved) {
  ASSERT_EQ(save(R"({"enabled":false,"apiKey":"k1"})").code(), 200);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The last two cases depend on the stored "k1". Clearing it leaves nothing to enable with, while
  // in the final case it satisfies the key check, so the request gets as far as the blank source
  // list.
  const std::vector<Case> cases = {
      {"not json", 400, "malformed request body"},
      {R"({"enabled":"yes"})", 400, "malformed request body"},
      {R"({"apiKey":12345})", 400, "malformed request body"},
      {R"({"apiKey":["k2"]})", 400, "malformed request body"},
      {R"({"sources":"imdb"})", 400, "malformed request body"},
      {R"({"apiKey":")" + std::string(16 * 1024, 'k') + R"("})", 400, "malformed request body"},
      {R"({"sources":["imdb","popcorn"]})", 400, "unknown MDBList rating source"},
      {R"({"enabled":true,"clearApiKey":true,"sources":["imdb"]})", 400,
       "set an MDBList API key before enabling ratings"},
      {R"({"enabled":true,"sources":[" "]})", 400, "select at least one MDBList rating source"},
  };
  for (const Case& c : cases) {
    auto r = save(c.body);
    EXPECT_EQ(r.code(), c.status) << c.body;
    EXPECT_EQ(r.body(), R"({"error":")" + c.error + "\"}\n") << c.body;
  }
  // Reached after all the refusals, including the one that asked for the key to be cleared.
  EXPECT_EQ(stored().APIKey, "k1");
  EXPECT_FALSE(stored().Enabled);

  // Behind the admin guard like every admin endpoint.
  auto anonymous = serve(routes(), "POST", "/admin/api/mdblist-settings", {}, "{}");
  EXPECT_EQ(anonymous.code(), 401);
}

TEST_F(MDBListSettingsTest, TheCopyIsKeptThirtySecondsAndDroppedBySaving) {
  // This first read also loads the copy, which starts the 30 seconds.
  EXPECT_FALSE(ratingsArea->mdblistSettings(ctx).usable);
  // Changed behind the server's back: unseen for 30 s.
  ASSERT_TRUE(store->SetMDBListSettings(ctx, {.Enabled = true, .APIKey = "k"}).has_value());
  // At 29 seconds the old copy still answers; one second more makes its age exactly 30, which is
  // no longer below the limit, and the store is read again.
  advance(29s);
  EXPECT_FALSE(ratingsArea->mdblistSettings(ctx).usable);
  advance(1s);
  EXPECT_TRUE(ratingsArea->mdblistSettings(ctx).usable);
  // A save through the console is seen at once.
  ASSERT_EQ(save(R"({"enabled":false})").code(), 200);
  // The clock has not moved since the copy was reloaded as usable, so only the save's dropping of
  // it can explain the change.
  EXPECT_FALSE(ratingsArea->mdblistSettings(ctx).usable);
}

// The second title is stored as 31 days old, past the 30-day limit. It counts as stale and still
// belongs to the total, hence 2 and 1.
TEST_F(MDBListSettingsTest, TheDashboardViewCountsStoredAndStaleTitles) {
  storeRatings({"movie", "tmdb", "1"}, "[]");
  storeRatings({"movie", "tmdb", "2"}, "[]", 31 * 24h);
  const MDBListAdminSettings view = ratingsArea->mdblistAdminSettings(ctx);
  EXPECT_FALSE(view.Enabled);
  EXPECT_FALSE(view.APIKeyConfigured);
  EXPECT_THAT(view.Sources, ElementsAre("imdb"));
  EXPECT_EQ(view.CachedTitles, 2);
  EXPECT_EQ(view.StaleTitles, 1);
}

}  // namespace
}  // namespace halvo::api
