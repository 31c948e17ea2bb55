// Which subtitle services a request may use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/subtitles/subtitle_options.h"
#include "api/test_support.h"
#include "bazarr/client.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;

class SubtitleSourcesTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would still run on a half-prepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings");
    rebuild();
  }
  // Reads withBazarr when the dependencies are put together, so a test that changes the flag must
  // call rebuild() for it to take effect.
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Bazarr = withBazarr ? &bazarrClient : nullptr;
    return d;
  }
  void policy(bool bazarr, bool openSubtitles, std::string key) {
    store::SubtitlePolicy p;
    p.BazarrEnabled = bazarr;
    p.OpenSubtitlesEnabled = openSubtitles;
    p.OpenSubtitlesAPIKey = std::move(key);
    // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
    ASSERT_TRUE(store->SetSubtitlePolicy(ctx, p).has_value());
  }
  std::pair<bool, bool> sources() {
    SubtitleSources s = subtitleOptions->subtitleSources(ctx);
    return {s.Bazarr, s.OpenSubtitles};
  }

  // Never called: its presence is what counts.
  bazarr::Client bazarrClient{"http://127.0.0.1:9", "key", std::chrono::seconds(1)};
  bool withBazarr = true;
};

TEST_F(SubtitleSourcesTest, ThePolicyTheClientAndTheSwitch) {
  EXPECT_EQ(sources(), std::pair(true, false));  // the defaults: Bazarr on
  policy(false, true, "os-key");
  EXPECT_EQ(sources(), std::pair(false, true));
  EXPECT_TRUE(subtitleOptions->subtitleDownloadAvailable(ctx));
  // subtitleSources tests the key only with empty(), so this expects a key of spaces to be read
  // back from the store as an empty one.
  policy(true, true, "   ");  // no key: OpenSubtitles stays off
  EXPECT_EQ(sources(), std::pair(true, false));

  // The policy stored last still has Bazarr on, so the missing client alone turns it off here.
  withBazarr = false;
  rebuild();
  EXPECT_EQ(sources(), std::pair(false, false));
  EXPECT_FALSE(subtitleOptions->subtitleDownloadAvailable(ctx));

  withBazarr = true;
  rebuild();
  // With the client back, Bazarr would be on again, so the false below comes from the feature
  // switch.
  store::FeaturePolicy off;
  off.Overrides = {{"subtitle_download", false}};
  ASSERT_TRUE(store->SetFeaturePolicy(ctx, off, 0).has_value());
  EXPECT_EQ(sources(), std::pair(false, false));
}

TEST_F(SubtitleSourcesTest, AnUnreadablePolicyGivesTheDefaults) {
  // A number where a boolean belongs makes the stored policy unreadable, which is different from
  // having no row: the defaults apply, but with a warning.
  exec("INSERT INTO app_settings (key, value) VALUES ('subtitle_policy', '{\"bazarrEnabled\": 1}')");
  EXPECT_EQ(sources(), std::pair(true, false));
  EXPECT_EQ(sources(), std::pair(true, false));
  // Copied before the last subtitlePolicy call below, so the warning from that third read is not
  // in the count.
  const std::string text = log.text();
  std::size_t warnings = 0;
  for (auto at = text.find("subtitle policy unavailable; using defaults"); at != std::string::npos;
       at = text.find("subtitle policy unavailable; using defaults", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);  // one per call
  EXPECT_EQ(subtitleOptions->subtitlePolicy(ctx).OpenSubtitlesAPIKey, "");
}

}  // namespace
}  // namespace halvo::api
