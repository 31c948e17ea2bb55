// The genre and library pages and the screensaver, against the stand-in Emby and Redis; the
// page rules as tables.
#include "api/browse/genres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api/browse/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The item ids of {"items":[...]} in order.
std::vector<std::string> itemIds(const std::string& body) {
  // An answer that does not parse is reported and gives an empty list. EXPECT is used because
  // ASSERT returns without a value and cannot stand in a function that returns one.
  std::vector<std::string> ids;
  auto doc = platform::json::parse(body);
  EXPECT_TRUE(doc.has_value()) << body;
  if (!doc) return ids;
  for (auto item : doc->root().find("items")->elements())
    ids.emplace_back(*item.find("Id")->asString());
  return ids;
}

// Covers the trimming, the ignored case and the refusals. "movie,series" is refused although the
// blank type yields "Movie,Series": the mixed value is a result, not an accepted input.
TEST(BrowseRules, ItemTypes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"", "Movie,Series"}, Case{"  ", "Movie,Series"},
                        Case{"movie", "Movie"}, Case{" SERIES ", "Series"}, Case{"Movie", "Movie"},
                        Case{"episode", std::nullopt}, Case{"movie,series", std::nullopt}}) {
    EXPECT_EQ(browse::genreItemType(c.raw), c.want) << c.raw;
  }
}

TEST(BrowseRules, OffsetsAndTotals) {
  struct OffsetCase {
    std::string_view query;
    std::int64_t want;
  };
  // The cases sit on both sides of the 32-bit limit. The 20-digit value does not fit in 64 bits,
  // so it counts as malformed and gives 0 instead of the clamp, and of two offsets the first one
  // wins.
  for (const OffsetCase& c :
       {OffsetCase{"", 0}, OffsetCase{"offset=48", 48}, OffsetCase{"offset=-5", 0},
        OffsetCase{"offset=x", 0}, OffsetCase{"offset=2147483647", 2147483647},
        OffsetCase{"offset=2147483648", 2147483647},
        OffsetCase{"offset=9223372036854775807", 2147483647},
        OffsetCase{"offset=99999999999999999999", 0}, OffsetCase{"offset=7&offset=9", 7}}) {
    auto req = platform::http::Request::make("GET", "/v1/library/items?" + std::string(c.query));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(browse::queryOffset(*req), c.want) << c.query;
  }

  struct TotalCase {
    std::int64_t reported, offset;
    std::size_t items;
    std::int64_t limit, want;
  };
  // In order: Emby's count wins; a full page without a count adds one (0 + 48 + 1 = 49); a short
  // page does not (20); an empty page leaves the offset (96); and the largest offset with a full
  // page of 100 gives kMaxOffset + 101 without overflow.
  for (const TotalCase& c :
       {TotalCase{120, 0, 48, 48, 120}, TotalCase{0, 0, 48, 48, 49}, TotalCase{0, 0, 20, 48, 20},
        TotalCase{0, 96, 0, 48, 96},
        TotalCase{0, browse::kMaxOffset, 100, 100, browse::kMaxOffset + 101}}) {
    EXPECT_EQ(browse::pageTotal(c.reported, c.offset, c.items, c.limit), c.want)
        << c.reported << " " << c.offset << " " << c.items;
  }
}

class Browse : public testing::BrowseTest {};

TEST_F(Browse, GenrePageMissThenHitWithEmbysQuery) {
  // The spaces around the genre show that the trimmed name is what reaches the answer, the cache
  // key and Emby alike.
  auto first = get("/v1/genres/%20Drama%20/items?offset=2&limit=5");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_THAT(first.body(), StartsWith(R"({"genre":"Drama","items":[{)"));
  EXPECT_EQ(itemIds(first.body()).size(), 5u);
  EXPECT_THAT(first.body(), HasSubstr(R"(],"offset":2,"limit":5,"total":)"));

  auto second = get("/v1/genres/%20Drama%20/items?offset=2&limit=5");
  EXPECT_EQ(second.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(second.body(), first.body());
  EXPECT_EQ(cachedPage("browse:Movie,Series:genre:Drama:2:5"), first.body());

  // Read after both requests, so a single listing proves that the second answer came from the
  // cache without asking Emby.
  const auto calls = listings();
  ASSERT_EQ(calls.size(), 1u);
  const auto& q = calls[0].query;
  EXPECT_EQ(q.get("IncludeItemTypes"), "Movie,Series");
  EXPECT_EQ(q.get("Genres"), "Drama");
  EXPECT_EQ(q.get("StartIndex"), "2");
  EXPECT_EQ(q.get("Limit"), "5");
  EXPECT_EQ(q.get("SortBy"), "PremiereDate,SortName");
  EXPECT_EQ(q.get("SortOrder"), "Descending");
  EXPECT_EQ(q.get("EnableTotalRecordCount"), "true");
  EXPECT_EQ(q.get("EnableImageTypes"), "Backdrop,Primary,Logo");
  // An offset of 2 is not the first page, so the line expected is the debug "genre page" and not
  // "genre browsed".
  EXPECT_THAT(log.lines(), Contains(HasSubstr("genre page")));
}

TEST_F(Browse, LibraryPageNamesOneType) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view includeTypes;
  };
  // A missing or blank type means both types, which the library page refuses. The last case shows
  // that a genre page refuses an unknown type too.
  for (const Case& c :
       {Case{"/v1/library/items", 400, ""}, Case{"/v1/library/items?type=%20", 400, ""},
        Case{"/v1/library/items?type=episode", 400, ""},
        Case{"/v1/library/items?type=%20SERIES%20", 200, "Series"},
        Case{"/v1/library/items?type=movie&limit=0", 200, "Movie"},
        Case{"/v1/genres/Drama/items?type=film", 400, ""}}) {
    // Forgets the earlier cases' calls, so that the listing counts below belong to this case
    // alone.
    fakeEmby.clearRequests();
    auto rec = get(c.target);
    EXPECT_EQ(rec.code(), c.status) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), "{\"error\":\"type must be Movie or Series\"}\n") << c.target;
      EXPECT_TRUE(listings().empty()) << c.target;
      continue;
    }
    EXPECT_THAT(rec.body(), StartsWith(R"({"genre":"","items":[)")) << c.target;
    ASSERT_EQ(listings().size(), 1u) << c.target;
    EXPECT_EQ(listings()[0].query.get("IncludeItemTypes"), c.includeTypes) << c.target;
    EXPECT_FALSE(listings()[0].query.has("Genres")) << c.target;
  }
  // The movie case sent limit=0, yet its page is stored under 48: a zero limit falls back to the
  // default.
  EXPECT_FALSE(cachedPage("browse:Movie:all:0:48").empty());
  EXPECT_THAT(log.lines(), Contains(HasSubstr("library browsed")));
}

// A genre that is blank, or that no title could carry (a NUL, bytes that are not UTF-8), is
// refused before Emby is asked or a cache key is made of it; any other text is Emby's to judge.
TEST_F(Browse, AGenreNoTitleCanCarryIsRefusedBeforeEmbyIsAsked) {
  struct Case {
    std::string_view segment;
    int status;
    std::string_view sentToEmby;
  };
  // The bad bytes are a lone 0xFF, a lead byte 0xC3 with nothing after it, and ED A0 80, which is
  // an encoded surrogate that UTF-8 forbids. The accepted names show that accents, spaces and "&"
  // arrive at Emby decoded.
  for (const Case& c : {Case{"%20%20", 400, ""}, Case{"%00", 400, ""}, Case{"Dra%00ma", 400, ""},
                        Case{"%ff", 400, ""}, Case{"Com%C3%A9die%C3", 400, ""},
                        Case{"%ED%A0%80", 400, ""}, Case{"%20Com%C3%A9die", 200, "Comédie"},
                        Case{"Sci-Fi%20%26%20Fantasy", 200, "Sci-Fi & Fantasy"}}) {
    fakeEmby.clearRequests();
    auto rec = get("/v1/genres/" + std::string(c.segment) + "/items");
    EXPECT_EQ(rec.code(), c.status) << c.segment;
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), "{\"error\":\"a genre is required\"}\n") << c.segment;
      EXPECT_TRUE(listings().empty()) << c.segment;
      continue;
    }
    ASSERT_EQ(listings().size(), 1u) << c.segment;
    EXPECT_EQ(listings()[0].query.get("Genres"), c.sentToEmby) << c.segment;
    EXPECT_FALSE(
        cachedPage("browse:Movie,Series:genre:" + std::string(c.sentToEmby) + ":0:48").empty())
        << c.segment;
  }
}

// 99999999999 fits in 64 bits but not in Emby's range, so the request succeeds, and both the
// answer and StartIndex carry the clamped number.
TEST_F(Browse, AnOffsetPastEmbysRangeIsClampedToAnEmptyPage) {
  auto rec = get("/v1/library/items?type=movie&offset=99999999999");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_THAT(rec.body(), HasSubstr(R"("items":[],"offset":2147483647,"limit":48,)"));
  EXPECT_EQ(listings().at(0).query.get("StartIndex"), "2147483647");
}

TEST_F(Browse, AnEmbyFailureIsMapped) {
  // The fault covers the listing path, so Emby's 503 becomes the gateway's own 502 with the
  // message handleBrowseItems passes on.
  fakeEmby.addFault({.path = "/Users/*", .status = 503});
  auto rec = get("/v1/genres/Drama/items");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not browse genre\"}\n");
}

TEST_F(Browse, ScreensaverShufflesTheSameTitlesFromOneEmbyCall) {
  auto first = get("/v1/screensaver?limit=30");
  ASSERT_EQ(first.code(), 200) << first.body();
  const auto order = itemIds(first.body());
  ASSERT_EQ(order.size(), 30u);
  const std::set<std::string> titles(order.begin(), order.end());

  // One shuffle could by chance repeat the first order, so up to five more answers are tried,
  // stopping at the first that differs. Each must still hold the same set of titles.
  bool reordered = false;
  for (int i = 0; i < 5 && !reordered; ++i) {
    const auto again = itemIds(get("/v1/screensaver?limit=30").body());
    EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), titles);
    reordered = again != order;
  }
  EXPECT_TRUE(reordered) << "six shuffles of 30 titles came out alike";

  // All the answers above share one random listing from Emby: the later ones differ only by the
  // shuffle made on a cached list.
  const auto calls = listings();
  ASSERT_EQ(calls.size(), 1u);
  const auto& q = calls[0].query;
  EXPECT_EQ(q.get("Filters"), "HasBackdrop");
  EXPECT_EQ(q.get("SortBy"), "Random");
  EXPECT_EQ(q.get("EnableImageTypes"), "Backdrop,Logo");
  EXPECT_EQ(q.get("Fields"),
            "Overview,Taglines,Genres,ProductionYear,CommunityRating,Studios,OfficialRating,"
            "RunTimeTicks");
  EXPECT_FALSE(q.has("EnableImages"));

  // Stored in Emby's order, unshuffled.
  const std::string stored = cachedPage("screensaver:30");
  // The stored value is a bare JSON array, so it is wrapped in an object before itemIds can read
  // it.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(itemIds("{\"items\":" + stored + "}").size(), 30u);
}

TEST_F(Browse, ScreensaverRefetchesWhenTheStoredListIsNotAList) {
  // "null" is valid JSON but not an array, so it must count as a miss. The key ends in 200, the
  // limit used when the request gives none.
  ASSERT_TRUE(cache->Set(ctx, cache::UserKey(viewer.EmbyUserID, "screensaver:200"), "null",
                         std::chrono::minutes(1)));
  EXPECT_EQ(get("/v1/screensaver").code(), 200);
  EXPECT_EQ(listings().size(), 1u);

  // An empty array is a list and is served as it stands, so the listing count stays at 1. The
  // request for 900 reads the key of 400, the largest limit.
  ASSERT_TRUE(cache->Set(ctx, cache::UserKey(viewer.EmbyUserID, "screensaver:400"), "[]",
                         std::chrono::minutes(1)));
  EXPECT_EQ(get("/v1/screensaver?limit=900").body(), "{\"items\":[]}");
  EXPECT_EQ(listings().size(), 1u);
}

}  // namespace
}  // namespace halvo::api
