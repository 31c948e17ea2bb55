// How every request to Sonarr is built (address, sorted query, headers) and how every answer is
// judged (APIError, decoding, the body cap), and how records are written back, against the
// stand-in Sonarr.
#include "sonarr/sonarr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_sonarr.h"

namespace halvo::sonarr {
namespace {

using namespace std::chrono_literals;
using halvo::testing::FakeSonarr;
using halvo::testing::FakeSonarrEpisode;
using halvo::testing::FakeSonarrSeries;
using halvo::testing::StandInFault;
using platform::Location;
using platform::Time;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SonarrClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sonarr.status()); }
  // The three slashes put after the address make each test that uses this client also depend on
  // the constructor removing them. The limit of 20 seconds is long enough not to decide a result;
  // the time limit test passes its own.
  Client client(std::chrono::milliseconds timeout = 20s) {
    return Client(sonarr.url() + "///", sonarr.apiKey(), timeout);
  }

  Time now = *Time::parseRFC3339("2026-03-14T09:00:00+13:00");
  FakeSonarr sonarr{{.now = now}};
  Context ctx = Context::background();
};

// Makes all the calls first and compares the recorded requests afterwards, so the table below must
// list them in the order of the calls.
TEST_F(SonarrClientTest, EachOperationSendsItsMethodPathSortedQueryAndHeaders) {
  Client c = client();
  // Auckland is on daylight time in March, 13 hours ahead of UTC.
  const Location auckland = *Location::load("Pacific/Auckland");
  // Local midnight in a zone thirteen hours ahead of UTC goes out as 11:00 the day before.
  const Time start = Time::date(2026, 3, 14, 0, 0, 0, 0, auckland);
  // The half second shows that a fraction survives: midnight on the 19th plus 500,000,000 ns is
  // sent as 2026-03-18T11:00:00.5Z, while the start, which has none, is sent without a decimal
  // point.
  const Time end = Time::date(2026, 3, 19, 0, 0, 0, 500'000'000, auckland);

  ASSERT_TRUE(c.Series(ctx));
  ASSERT_TRUE(c.Episodes(ctx, 7));
  ASSERT_TRUE(c.Calendar(ctx, start, end));
  // The colon has to arrive as %3A in the query.
  ASSERT_TRUE(c.Lookup(ctx, "tvdb:81003"));
  // A bare ampersand would end the term and begin another parameter, so it must go out as %26; the
  // spaces become plus signs.
  ASSERT_TRUE(c.Lookup(ctx, "salt & pepper"));

  struct Want {
    std::string path;
    std::string rawQuery;
  };
  const std::vector<Want> want = {
      {"/api/v3/series", ""},
      {"/api/v3/episode", "includeSeries=true&seriesId=7"},
      {"/api/v3/calendar",
       "end=2026-03-18T11%3A00%3A00.5Z&includeEpisodeFile=true&includeEpisodeImages=true&"
       "includeSeries=true&start=2026-03-13T11%3A00%3A00Z&unmonitored=true"},
      {"/api/v3/series/lookup", "term=tvdb%3A81003"},
      {"/api/v3/series/lookup", "term=salt+%26+pepper"},
  };
  auto got = sonarr.requests();
  // Stops the test on a different count, since the loop indexes both lists by the same number.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].method, "GET");
    EXPECT_EQ(got[i].path, want[i].path);  // one slash after the base, whatever it ended with
    EXPECT_EQ(got[i].rawQuery, want[i].rawQuery);
    EXPECT_EQ(got[i].header.get("X-Api-Key"), sonarr.apiKey());
    EXPECT_EQ(got[i].header.get("Accept"), "application/json");
    EXPECT_EQ(got[i].status, 200);
  }
}

TEST_F(SonarrClientTest, AnswersDecodeIntoRecords) {
  Client c = client();
  auto series = c.Series(ctx);
  ASSERT_TRUE(series) << series.error().message();
  // Has to hold before the second element is read below. The add test leans on the same twelve
  // series when it expects the id 13.
  ASSERT_EQ(series->size(), 12u);
  const sonarr::Series& second = (*series)[1];
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(second.TVDBID, 81002);
  EXPECT_EQ(second.Title, "The Long Field");
  EXPECT_EQ(second.Status, "ended");
  ASSERT_TRUE(second.Images);
  EXPECT_EQ(second.Images->at(1).CoverType, "poster");

  auto episodes = c.Episodes(ctx, 2);
  ASSERT_TRUE(episodes) << episodes.error().message();
  ASSERT_EQ(episodes->size(), 8u);
  EXPECT_EQ(episodes->front().Series.Title, "The Long Field");
  EXPECT_EQ(episodes->back().FinaleType, "series");
  EXPECT_TRUE(episodes->back().AirDateUTC.has_value());
}

// Decodes an answer and encodes the result again, which covers both directions at once: a member
// lost in reading shows up as a wrong default in the written text.
TEST_F(SonarrClientTest, RecordsAreWrittenBackWholeInTheirOwnOrder) {
  struct Case {
    std::string name;
    std::string answer;  // one element of Sonarr's answer
    std::string want;    // as the catalogue cache keeps it
  };
  // The second case puts "id" last in the answer and expects it first, so the written order comes
  // from the record and not from the input. It also expects an empty genre list to stay [] where
  // the absent one in the first case becomes null, and the time's .250 to be shortened to .25 with
  // its +13:00 offset kept.
  const std::vector<Case> cases = {
      {"absent members: null times and lists, no root folder or profile",
       R"({"id":5,"title":"Bare"})",
       R"({"id":5,"tvdbId":0,"title":"Bare","titleSlug":"","overview":"","year":0,"network":"",)"
       R"("genres":null,"images":null,"monitored":false,"seasonFolder":false,"seasons":null,)"
       R"("status":"","nextAiring":null})"},
      {"every member, extra ones dropped, escaping as the gateway writes",
       R"({"tvdbId":81009,"title":"Salt & Pepper <2>","titleSlug":"salt-pepper",)"
       R"("overview":"x","year":2012,"network":"HBO","genres":[],"ended":false,)"
       R"("images":[{"coverType":"poster","url":"/MediaCover/9/poster.jpg","remoteUrl":"r"}],)"
       R"("rootFolderPath":"/tv/","qualityProfileId":4,"monitored":true,"seasonFolder":true,)"
       R"("seasons":[{"seasonNumber":0,"monitored":false,"statistics":{}}],"status":"continuing",)"
       R"("nextAiring":"2026-03-15T08:30:00.250+13:00","id":9})",
       R"({"id":9,"tvdbId":81009,"title":"Salt \u0026 Pepper \u003c2\u003e","titleSlug":"salt-pepper",)"
       R"("overview":"x","year":2012,"network":"HBO","genres":[],)"
       R"("images":[{"coverType":"poster","url":"/MediaCover/9/poster.jpg","remoteUrl":"r"}],)"
       R"("rootFolderPath":"/tv/","qualityProfileId":4,"monitored":true,"seasonFolder":true,)"
       R"("seasons":[{"seasonNumber":0,"monitored":false}],"status":"continuing",)"
       R"("nextAiring":"2026-03-15T08:30:00.25+13:00"})"},
  };
  Client c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fault replaces the catalogue with a list of one element, hence the brackets around the
    // answer here and around the expected text below.
    sonarr.addFault({.path = "/api/v3/series", .status = 200, .body = "[" + tc.answer + "]"});
    auto got = c.Series(ctx);
    ASSERT_TRUE(got) << got.error().message();
    auto encoded = encodeSeriesList(*got);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, "[" + tc.want + "]");
  }

  // An episode carries its series whole (empty when not asked for) and its file or null.
  sonarr.addFault(
      {.path = "/api/v3/calendar",
       .status = 200,
       .body = R"([{"id":7,"seriesId":2,"seasonNumber":1,"episodeNumber":3,"title":"T",)"
               R"("airDateUtc":"2026-03-14T07:30:00Z","runtime":45,"hasFile":true,)"
               R"("episodeFile":{"dateAdded":"2026-03-14T09:00:00Z","size":5},"images":[]},)"
               R"({"id":8,"finaleType":"season","airDateUtc":null,"episodeFile":null,)"
               R"("series":{"id":2,"title":"S"}}])"});
  // The start and end may be the same instant because the scripted answer does not depend on them.
  auto episodes = c.Calendar(ctx, now, now);
  ASSERT_TRUE(episodes) << episodes.error().message();
  // What the first episode, whose answer has no "series", must be written with: a full object of
  // zero values rather than null. The root folder and the profile are missing from it because they
  // are left out when empty or 0.
  const std::string emptySeries =
      R"({"id":0,"tvdbId":0,"title":"","titleSlug":"","overview":"","year":0,"network":"",)"
      R"("genres":null,"images":null,"monitored":false,"seasonFolder":false,"seasons":null,)"
      R"("status":"","nextAiring":null})";
  EXPECT_EQ(*encodeEpisodeList(*episodes),
            R"([{"id":7,"seriesId":2,"seasonNumber":1,"episodeNumber":3,"finaleType":"",)"
            R"("title":"T","overview":"","airDateUtc":"2026-03-14T07:30:00Z","runtime":45,)"
            R"("hasFile":true,"monitored":false,"grabbed":false,"series":)" +
                emptySeries + R"(,"episodeFile":{"dateAdded":"2026-03-14T09:00:00Z"}},)" +
                R"({"id":8,"seriesId":0,"seasonNumber":0,"episodeNumber":0,"finaleType":"season",)"
                R"("title":"","overview":"","airDateUtc":null,"runtime":0,"hasFile":false,)"
                R"("monitored":false,"grabbed":false,"series":{"id":2,"tvdbId":0,"title":"S",)"
                R"("titleSlug":"","overview":"","year":0,"network":"","genres":null,"images":null,)"
                R"("monitored":false,"seasonFolder":false,"seasons":null,"status":"",)"
                R"("nextAiring":null},"episodeFile":null}])");
}

// Tries the refused arguments first, while the request log is still empty, and only then fetches
// an image.
TEST_F(SonarrClientTest, MediaCoverChecksItsArgumentsAndStreamsTheImage) {
  Client c = client();
  // "Poster" fails on its capital letter alone, as its id is valid; 0 and -1 fail on the id alone,
  // as their types are valid.
  for (auto [id, type] : {std::pair<std::int64_t, std::string>{12, "Poster"},
                          {0, "poster"},
                          {-1, "fanart"},
                          {12, "banner"}}) {
    auto got = c.MediaCover(ctx, id, type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "sonarr: invalid media cover");
  }
  // Shows that the arguments are judged before anything is sent.
  EXPECT_TRUE(sonarr.requests().empty());

  auto stream = c.MediaCover(ctx, 12, "fanart");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->status(), 200);
  auto bytes = stream->readAll();
  ASSERT_TRUE(bytes);
  // FF D8 are the two bytes that open a JPEG, so the image came through as raw bytes and not as
  // decoded text.
  EXPECT_THAT(*bytes, StartsWith("\xFF\xD8"));
  auto sent = sonarr.requests("GET", "/MediaCover/12/fanart.jpg");
  ASSERT_EQ(sent.size(), 1u);
  // Images go out with their own Accept value, unlike the JSON calls, but with the same key
  // header.
  EXPECT_EQ(sent[0].header.get("Accept"), "image/*");
  EXPECT_EQ(sent[0].header.get("X-Api-Key"), sonarr.apiKey());

  // A series without fan-art: Sonarr's 404 comes back as the APIError.
  auto missing = c.MediaCover(ctx, 5, "fanart");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<APIError>(), nullptr);
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);
}

// Goes through the ways an answer can fail: an error status, a body that does not decode, a
// refused key and an argument refused by the client itself.
TEST_F(SonarrClientTest, FailuresReadAsTheirKind) {
  Client c = client();
  // An error status keeps the first 4096 bytes of the body, trimmed; nothing is retried.
  const std::string longBody = "  " + std::string(9998, 'x');
  sonarr.addFault({.path = "/api/v3/series", .status = 500, .body = longBody});
  auto failed = c.Series(ctx);
  ASSERT_FALSE(failed);
  const auto* api = failed.error().as<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 500);
  EXPECT_EQ(api->Body, std::string(4094, 'x'));
  // The message is shorter than the kept body: it quotes 200 bytes and marks the cut with an
  // ellipsis, while the Body member still holds all 4094.
  EXPECT_EQ(failed.error().message(), "sonarr: status 500: " + std::string(200, 'x') + "\u2026");
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/series").size(), 1u);

  struct Case {
    std::string name;
    StandInFault fault;
    std::string want;
  };
  // The messages follow the wording of Go's encoding/json and time packages. An empty body reads
  // as EOF and one cut inside a value as unexpected EOF, so the two can be told apart. In the long
  // number the limit of 200 covers the word before it too: "number " takes 7 bytes and leaves 193
  // digits.
  const std::vector<Case> cases = {
      {"empty body", {.status = 200, .body = ""}, "sonarr: decode response: EOF"},
      {"cut value",
       {.status = 200, .body = "[{\"id\":1"},
       "sonarr: decode response: unexpected EOF"},
      {"not a list",
       {.status = 200, .body = R"({"id":1})"},
       "sonarr: decode response: json: cannot unmarshal object into Go value of type "
       "[]sonarr.Series"},
      {"wrong member type",
       {.status = 200, .body = R"([{"id":"one"}])"},
       "sonarr: decode response: json: cannot unmarshal string into Go struct field Series.id "
       "of type int64"},
      {"unreadable time",
       {.status = 200, .body = R"([{"nextAiring":"soon"}])"},
       "sonarr: decode response: parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"soon\" as \"2006\""},
      // What could not be read is quoted by its first 200 bytes: the line that logs the failure
      // does not carry the whole answer.
      {"a time too long to quote",
       {.status = 200, .body = R"([{"nextAiring":")" + std::string(5000, 's') + R"("}])"},
       "sonarr: decode response: parsing time \"" + std::string(200, 's') +
           "\u2026\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"" + std::string(200, 's') +
           "\u2026\" as \"2006\""},
      {"a number too long to quote",
       {.status = 200, .body = R"([{"id":)" + std::string(5000, '9') + "}]"},
       "sonarr: decode response: json: cannot unmarshal number " + std::string(193, '9') +
           "\u2026 into Go struct field Series.id of type int64"},
      {"what follows the first value is not read", {.status = 200, .body = "[] trailing"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The table is const and its entries carry no path, so the path is set on a copy.
    StandInFault f = tc.fault;
    f.path = "/api/v3/series";
    sonarr.addFault(f);
    auto got = c.Series(ctx);
    // An empty expected text stands for success, used by the case with text after the list.
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.want);
    }
  }

  auto badKey = Client(sonarr.url(), "wrong", 20s).Series(ctx);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().as<APIError>()->StatusCode, 401);
  EXPECT_EQ(badKey.error().message(), "sonarr: status 401: ");

  // This refusal is a plain message from the client's own check of the id, not an error status
  // from the service.
  auto zero = c.Episodes(ctx, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "sonarr: invalid series id");
}

// Covers failures in which no complete answer arrives: a refused connection, a cancelled call and
// a time limit that runs out.
TEST_F(SonarrClientTest, TransportFailuresKeepTheirCauseAndNeverTheKey) {
  // Nothing listens on the port of a stand-in that has gone.
  std::string gone;
  {
    FakeSonarr other;
    gone = other.url();
  }
  auto refused = Client(gone, "secret-key-123", 2s).Series(ctx);
  ASSERT_FALSE(refused);
  // The message names the method and the full address. The key is sent in a header, so the address
  // does not contain it.
  EXPECT_THAT(refused.error().message(), StartsWith("sonarr: Get \"" + gone + "/api/v3/series\""));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("secret-key-123")));

  auto scope = ctx.withCancel();
  sonarr.addFault({.path = "/api/v3/series", .hold = true});
  std::thread canceller([&] {
    while (sonarr.held() == 0) std::this_thread::yield();
    scope.cancel();
  });
  auto cancelled = client().Series(scope.ctx());
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // The cause is looked up by kind, so it must stay reachable beneath the "sonarr: " prefix.
  EXPECT_TRUE(cancelled.error().is(platform::ErrCanceled)) << cancelled.error().message();
  EXPECT_THAT(cancelled.error().message(), StartsWith("sonarr: "));

  // The client's own time limit covers reading a slow body.
  sonarr.addFault({.path = "/api/v3/series", .delay = 5s, .delayMidBody = true});
  // 200 ms against a delay of 5 s in the middle of the body: a limit that ended with the headers
  // would let this call succeed.
  auto slow = client(200ms).Series(ctx);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(platform::ErrDeadlineExceeded)) << slow.error().message();
}

// Follows a request from lookup to add: the record the lookup returns is handed to the add call as
// it came.
TEST_F(SonarrClientTest, AddRequestedFilesTheSeriesUnderTheFirstFolderAndProfile) {
  FakeSonarrSeries wanted{.tvdbId = 99001, .title = "New Show", .year = 2026, .seasons = {0, 1, 2}};
  // Makes the show known to lookups without putting it in the catalogue, which is why the record
  // found below has the id 0.
  sonarr.addLookupOnly(wanted);
  Client c = client();
  auto found = c.Lookup(ctx, "tvdb:99001");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, 0);

  sonarr.setRootFolders({"/tv", "/tv2"});
  // 6 is put before 4 so that the first profile is not also the lowest; picking the smallest id
  // would fail the check of the body.
  sonarr.setQualityProfiles({6, 4});
  auto added = c.AddRequested(ctx, found->front());
  ASSERT_TRUE(added) << added.error().message();
  // The catalogue starts with twelve series, so the new one is the thirteenth.
  EXPECT_EQ(added->ID, 13);
  EXPECT_EQ(added->Title, "New Show");

  auto posts = sonarr.requests("POST", "/api/v3/series");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header.get("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header.get("X-Api-Key"), sonarr.apiKey());
  const auto& body = posts[0].body;
  EXPECT_THAT(body, StartsWith(R"({"id":0,"tvdbId":99001,"title":"New Show",)"));
  // Season 0, the specials, is monitored along with the others. The text ends in two closing
  // braces, the first for "addOptions" and the second for the whole body, so it also shows that
  // the options come last.
  EXPECT_THAT(
      body, HasSubstr(R"("rootFolderPath":"/tv","qualityProfileId":6,"monitored":true,)"
                      R"("seasonFolder":true,"seasons":[{"seasonNumber":0,"monitored":true},)"
                      R"({"seasonNumber":1,"monitored":true},{"seasonNumber":2,"monitored":true}],)"
                      R"("status":"continuing","nextAiring":null,)"
                      R"("addOptions":{"searchForMissingEpisodes":true}})"));

  // Adding it again: Sonarr's 400 as the APIError.
  auto again = c.AddRequested(ctx, found->front());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as<APIError>()->StatusCode, 400);
}

// Checks what is read and what is not sent when a series cannot be filed.
TEST_F(SonarrClientTest, AddRequestedNeedsARootFolderAndAProfile) {
  Client c = client();
  sonarr.setRootFolders({});
  auto none = c.AddRequested(ctx, sonarr::Series{.TVDBID = 99002});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sonarr: no root folder or quality profile configured");
  // Both lists are read even though the folders are already known to be empty; one message covers
  // either lack, and no POST follows.
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/rootfolder").size(), 1u);
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/qualityprofile").size(), 1u);
  EXPECT_TRUE(sonarr.requests("POST", "/api/v3/series").empty());

  // A failed folder read stops before the profiles are read.
  sonarr.clearRequests();
  sonarr.addFault({.path = "/api/v3/rootfolder", .status = 503, .body = "down"});
  auto failed = c.AddRequested(ctx, sonarr::Series{.TVDBID = 99002});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sonarr: status 503: down");
  EXPECT_TRUE(sonarr.requests("GET", "/api/v3/qualityprofile").empty());
}

}  // namespace
}  // namespace halvo::sonarr
