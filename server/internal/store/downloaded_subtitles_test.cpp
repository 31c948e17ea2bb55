// The subtitle files the gateway stores.
#include "store/downloaded_subtitles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using ::testing::IsEmpty;

// Checks storing, replacing, listing, totalling and clearing of subtitle files through the store's
// methods. Each test begins with an empty table, because the totals and the clearing act on the
// whole of it. subtitle() supplies a record with fixed descriptive fields, and statsJSON() reads
// the totals and encodes them, so the JSON form is tested together with the query.
class StoredSubtitles : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp can skip or fail and still return here; the table must not be touched then.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE downloaded_subtitles");
  }
  static store::DownloadedSubtitle subtitle(std::string id, std::string item, std::string content) {
    store::DownloadedSubtitle s;
    s.ID = std::move(id);
    s.ItemID = std::move(item);
    s.Language = "en";
    s.Label = "English · Downloaded";
    s.Format = "srt";
    s.Provider = "opensubtitles";
    s.Content = std::move(content);
    return s;
  }
  std::string statsJSON() {
    auto stats = store->DownloadedSubtitleStats(ctx);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
    // string; the next line guards the access instead.
    EXPECT_TRUE(stats.has_value());
    return stats ? testing::encoded(*stats) : std::string();
  }
};

TEST_F(StoredSubtitles, AFileIsStoredByteForByteAndReplacedUnderItsId) {
  // The length is given because the text contains a NUL, at which a plain C string would end. The
  // lone \xe9 is not valid UTF-8, so a text column could not hold these bytes.
  const std::string bytes("1\r\n00:00:01,000 --> 00:00:02,000\r\nH\xe9llo\0!\r\n", 44);
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, subtitle("gw:a:en:plain", "a", bytes)).has_value());
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, subtitle("gw:a:fr:plain", "a", "fr")).has_value());
  auto one = store->DownloadedSubtitle(ctx, "gw:a:en:plain");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->Content, bytes);
  EXPECT_EQ(one->Label, "English · Downloaded");

  auto listed = store->DownloadedSubtitlesFor(ctx, "a");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Written first, so listed first.
  EXPECT_EQ(listed->at(0).ID, "gw:a:en:plain");
  for (const auto& s : *listed) EXPECT_EQ(s.Content, "");  // bodies stay in the database

  // A new write under the same id replaces every value and moves to the end of the list.
  store::DownloadedSubtitle again = subtitle("gw:a:en:plain", "a", "new");
  // Changes a field the helper fills in, to show that a rewrite replaces stored values with what
  // it is given.
  again.Format = "";
  again.HearingImpaired = true;
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, again).has_value());
  listed = store->DownloadedSubtitlesFor(ctx, "a");
  ASSERT_EQ(listed->size(), 2u);
  // The rewrite renewed the creation time, so this file now follows the French one.
  EXPECT_EQ(listed->at(1).ID, "gw:a:en:plain");
  EXPECT_EQ(listed->at(1).Format, "");
  EXPECT_TRUE(listed->at(1).HearingImpaired);
  EXPECT_EQ(store->DownloadedSubtitle(ctx, "gw:a:en:plain")->Content, "new");
  EXPECT_THAT(*store->DownloadedSubtitlesFor(ctx, "b"), IsEmpty());
}

TEST_F(StoredSubtitles, AnUnknownIdIsTheSentinel) {
  auto r = store->DownloadedSubtitle(ctx, "gw:none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrSubtitleNotFound));
  // The sentinel's message arrives as it is, without the prefix that query errors get.
  EXPECT_EQ(r.error().message(), "store: subtitle not found");
}

TEST_F(StoredSubtitles, StatsAndClearing) {
  EXPECT_EQ(statsJSON(), R"({"count":0,"bytes":0,"latest":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, subtitle("gw:a", "a", "12345")).has_value());
  ASSERT_TRUE(store->PutDownloadedSubtitle(ctx, subtitle("gw:b", "b", "123")).has_value());
  auto stats = store->DownloadedSubtitleStats(ctx);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Count, 2);
  // "12345" and "123" hold 5 + 3 bytes.
  EXPECT_EQ(stats->Bytes, 8);
  // Latest comes from the database's clock and is compared with the test's own, hence a bound of a
  // minute and not an exact time.
  EXPECT_LT(platform::Time::now().sub(stats->Latest), std::chrono::minutes(1));

  auto cleared = store->ClearDownloadedSubtitles(ctx);
  ASSERT_TRUE(cleared.has_value());
  // The result is the number of files removed, across both items.
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(statsJSON(), R"({"count":0,"bytes":0,"latest":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace halvo::store
