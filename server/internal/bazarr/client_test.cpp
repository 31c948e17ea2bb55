// The Bazarr client on the wire, against the stand-in Bazarr: requests (paths, sorted and
// escaped queries and forms, headers), strict catalogues, the lenient subtitle decoder, error
// answers and transport failures.
#include "bazarr/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "testing/fake_bazarr.h"

namespace halvo::bazarr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeBazarr;
using testing::StandInFault;
using ::testing::StartsWith;

// GoogleTest constructs a new fixture for each TEST_F, so the requests recorded and the answers
// set up in one test do not reach the next. The tests can therefore compare absolute counts, such
// as six requests or none at all.
class BazarrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bazarr.status()) << bazarr.status().error().message(); }

  Client client(std::chrono::milliseconds timeout = 10s) const {
    // The two added slashes exercise the trimming done by the constructor. If one were left,
    // baseURL() would differ from bazarr.url() and the recorded paths would begin with a doubled
    // slash.
    return Client(bazarr.url() + "//", bazarr.apiKey(), timeout);
  }
  // Answers every request to `path` with a 200 and this JSON.
  void answer(std::string path, std::string json) {
    // With times 0 the fault keeps answering, whereas one added without it serves a single
    // request. That is why the case tables call clearFaults() before they set the next answer.
    bazarr.addFault({.path = std::move(path),
                     .times = 0,
                     .status = 200,
                     .body = std::move(json),
                     .contentType = "application/json"});
  }

  // The member has the same name as the enclosing namespace. Plain `bazarr` in a test means this
  // object, while `bazarr::Series` still names the type, because lookup before `::` ignores
  // variables.
  FakeBazarr bazarr;
  Context ctx = Context::background();
};

// The calls run one after another on a single client, so the order of the recorded requests is the
// order of the calls, and each can be matched to the expected table by index.
TEST_F(BazarrTest, RequestsAreBuiltExactly) {
  Client c = client();
  EXPECT_EQ(c.baseURL(), bazarr.url());
  ASSERT_TRUE(c.Movies(ctx));
  ASSERT_TRUE(c.Series(ctx));
  ASSERT_TRUE(c.Episodes(ctx, 7));
  ASSERT_TRUE(c.SearchMovie(ctx, 1));
  ASSERT_TRUE(c.SearchEpisode(ctx, 701));
  ASSERT_TRUE(c.Ping(ctx));

  auto got = bazarr.requests();
  // Fatal on purpose: the loop below runs over `got` but also indexes `want`, and one extra
  // request would read past the end of the table.
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/api/movies", "length=-1"},
      {"/api/series", "length=-1"},
      {"/api/episodes", "seriesid%5B%5D=7"},
      {"/api/providers/movies", "radarrid=1"},
      {"/api/providers/episodes", "episodeid=701"},
      {"/api/system/status", ""},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "GET");
    EXPECT_EQ(got[i].rawPath, want[i].first);
    // Compared in raw form so that the escaping itself is checked: "[" is byte 5B and "]" is byte
    // 5D, hence seriesid%5B%5D for the episode list.
    EXPECT_EQ(got[i].rawQuery, want[i].second);
    // All values of the header are compared, not just the first, so a key sent twice would fail.
    // The different letter case of the name does not matter, as HTTP header names are
    // case-insensitive.
    EXPECT_EQ(got[i].header.values("X-Api-Key"), std::vector<std::string_view>{bazarr.apiKey()});
    EXPECT_EQ(got[i].header.get("Accept"), "application/json");
    // These requests have no form to describe; the type belongs to the download posts.
    EXPECT_FALSE(got[i].header.has("Content-Type"));
  }
}

TEST_F(BazarrTest, CataloguesDecodeStrictly) {
  Client c = client();
  auto movies = c.Movies(ctx);
  ASSERT_TRUE(movies) << movies.error().message();
  ASSERT_EQ(movies->size(), 3u);
  EXPECT_EQ((*movies)[0], (Movie{1, "Example Movie", "2019",
                                 "/movies/Example Movie (2019)/Example Movie (2019).mkv"}));
  auto series = c.Series(ctx);
  ASSERT_TRUE(series);
  EXPECT_THAT(*series, ElementsAre(bazarr::Series{7, "Example Show", "2020"},
                                   bazarr::Series{8, "Quiet Show", ""}));
  auto episodes = c.Episodes(ctx, 7);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 4u);
  // Season 0 must survive as a real value here: the last episode is a special, and 0 is also what
  // a missing member decodes to.
  EXPECT_EQ(episodes->back(), (Episode{704, 7, 0, 3, "Behind the Scenes"}));
  // A series without episodes in the catalogue is an empty list, not an error.
  EXPECT_TRUE(c.Episodes(ctx, 99)->empty());

  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::size_t count = 0;
  };
  // Two rules meet in this table. The envelope may lack "data", hold null there or be followed by
  // other text, since reading stops at the end of the first JSON value. Inside a record the types
  // are strict: the year 2019 without quotes or the id 1.5 fails the answer. The count is compared
  // for the accepted bodies only.
  const std::vector<Case> cases = {
      {"no data member", R"({"total":0})", true},
      {"null data", R"({"data":null})", true},
      {"missing members and nulls are zero", R"({"data":[{"radarrId":4},{"title":null}]})", true,
       2},
      {"unknown members ignored, trailing text unread", R"({"data":[{"x":[1]}]} trailing)", true,
       1},
      {"year as a number", R"({"data":[{"radarrId":1,"title":"A","year":2019}]})", false},
      {"id with a fraction", R"({"data":[{"radarrId":1.5}]})", false},
      {"a list instead of an object", R"([{"radarrId":1}])", false},
      {"not JSON", "<html>", false},
      {"empty", "", false},
  };
  for (const auto& k : cases) {
    bazarr.clearFaults();
    answer("/api/movies", k.body);
    auto got = c.Movies(ctx);
    EXPECT_EQ(got.has_value(), k.ok) << k.name;
    if (got) {
      EXPECT_EQ(got->size(), k.count) << k.name;
    } else {
      EXPECT_THAT(got.error().message(), StartsWith("bazarr: decode response: ")) << k.name;
    }
  }
  bazarr.clearFaults();
  // The strictness covers episodes too: the season arrives as the text "1" and is not converted to
  // a number.
  answer("/api/episodes", R"({"data":[{"sonarrEpisodeId":1,"season":"1"}]})");
  EXPECT_THAT(c.Episodes(ctx, 7).error().message(), StartsWith("bazarr: decode response: "));
}

// Works on the cache format alone, so it needs no fixture and no server. Unlike Bazarr's answers,
// this format is a bare list without a "data" envelope.
TEST(Catalogue, EncodeAndDecode) {
  std::vector<Movie> movies = {{1, "A <b>", "2019", "/m/a.mkv"}, {2, "", "", ""}};
  EXPECT_EQ(EncodeMovies(movies),
            R"([{"radarrId":1,"title":"A \u003cb\u003e","year":"2019","path":"/m/a.mkv"},)"
            R"({"radarrId":2,"title":"","year":"","path":""}])");
  EXPECT_EQ(DecodeMovies(EncodeMovies(movies)), movies);
  std::vector<Series> series = {{7, "Show", "2020"}};
  EXPECT_EQ(EncodeSeries(series), R"([{"sonarrSeriesId":7,"title":"Show","year":"2020"}])");
  EXPECT_EQ(DecodeSeries(EncodeSeries(series)), series);
  std::vector<Episode> episodes = {{701, 7, 1, 2, "Two"}};
  EXPECT_EQ(EncodeEpisodes(episodes),
            R"([{"sonarrEpisodeId":701,"sonarrSeriesId":7,"season":1,"episode":2,"title":"Two"}])");
  EXPECT_EQ(DecodeEpisodes(EncodeEpisodes(episodes)), episodes);
  // An empty catalogue is written as a list, not as null, although null is also accepted when
  // read.
  EXPECT_EQ(EncodeMovies({}), "[]");
  EXPECT_TRUE(DecodeMovies("null")->empty());
  EXPECT_FALSE(DecodeMovies(R"([{"year":2019}])"));
  EXPECT_FALSE(DecodeSeries(R"({"data":[]})"));
  // The text after the list makes this fail. The decoder of a whole cached text is stricter here
  // than the one for HTTP answers, which accepts trailing text after the object.
  EXPECT_FALSE(DecodeEpisodes("[1] x"));
}

// Checks the seeded offers first, then one odd element at a time, and last the members for which
// no leniency applies.
TEST_F(BazarrTest, SubtitlesDecodeLeniently) {
  Client c = client();
  auto seeded = c.SearchMovie(ctx, 1);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_THAT(
      *seeded,
      ElementsAre(Subtitle{"en",
                           false,
                           false,
                           "opensubtitlescom",
                           "movie-1-en",
                           95,
                           {"Example.Movie.2019.1080p.BluRay.x264"},
                           "someone",
                           false},
                  Subtitle{"fr", false, true, "podnapisi", "movie-1-fr", 80, {}, "", false}));

  struct Case {
    std::string name;
    std::string element;  // one subtitle object
    std::string language;
    bool forced, hi, original;
  };
  // In the case of another shape, the number in "code2" spoils the whole object, so the usable
  // name "German" is not taken. A blank code2, in contrast, is passed over and " eng " from code3
  // is used, trimmed. The flag 1 is false as a number, while the text "1" is true.
  const std::vector<Case> cases = {
      {"flags as texts with spaces and case",
       R"({"language":" en ","forced":" Yes ","hearing_impaired":"TRUE","original_format":"1"})",
       "en", true, true, true},
      {"flags as booleans and null",
       R"({"forced":true,"hearing_impaired":null,"original_format":false})", "", true, false,
       false},
      {"flags as a number, other texts, a list, an object",
       R"({"forced":1,"hearing_impaired":"no","original_format":[true]})", "", false, false, false},
      {"flag as an object", R"({"forced":{"value":true}})", "", false, false, false},
      {"missing flags", R"({"language":"de"})", "de", false, false, false},
      {"language object: blank code2, padded code3",
       R"({"language":{"code2":" ","code3":" eng "}})", "eng", false, false, false},
      {"language object: name only", R"j({"language":{"name":"Portuguese (Brazil)"}})j",
       "Portuguese (Brazil)", false, false, false},
      {"language object: nothing usable", R"({"language":{"code2":"","other":"x"}})", "", false,
       false, false},
      {"language object of another shape", R"({"language":{"code2":2,"name":"German"}})", "", false,
       false, false},
      {"language as a list", R"({"language":["en"]})", "", false, false, false},
      {"language as a number", R"({"language":7})", "", false, false, false},
      {"language null", R"({"language":null})", "", false, false, false},
      {"member names in other case", R"({"Language":"it","FORCED":"true"})", "it", true, false,
       false},
  };
  for (const auto& k : cases) {
    // The search answer is a bare list, so the brackets are added here. Setting film 5 again
    // replaces the list of the previous case, which the size check below confirms.
    bazarr.setMovieSubtitles(5, "[" + k.element + "]");
    auto got = c.SearchMovie(ctx, 5);
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u) << k.name;
    EXPECT_EQ((*got)[0].Language, k.language) << k.name;
    EXPECT_EQ((*got)[0].Forced, k.forced) << k.name;
    EXPECT_EQ((*got)[0].HearingImpaired, k.hi) << k.name;
    EXPECT_EQ((*got)[0].OriginalFormat, k.original) << k.name;
  }

  // A strictly typed member of the wrong type fails the whole search.
  for (std::string list :
       {R"([{"subtitle":"a","score":90},{"subtitle":"b","score":8.5}])",
        R"([{"release_info":"one"}])", R"([{"provider":5}])", R"([3])", R"({"data":[]})"}) {
    // In the first list, "a" is well formed and only the score 8.5 of "b" is wrong, yet the search
    // returns no subtitle at all. The last two bodies fail by shape: a number as an element, and
    // an object where a list is expected.
    bazarr.setEpisodeSubtitles(702, list);
    auto got = c.SearchEpisode(ctx, 702);
    ASSERT_FALSE(got) << list;
    EXPECT_THAT(got.error().message(), StartsWith("bazarr: decode response: ")) << list;
  }
  // A null element is kept as a subtitle with default values; it is neither skipped nor treated as
  // a mismatch.
  bazarr.setEpisodeSubtitles(702, "[null]");
  EXPECT_THAT(*c.SearchEpisode(ctx, 702), ElementsAre(Subtitle{}));
}

// The two subtitles set opposite flags, so a mix-up between forced, hi and original_format would
// show in the bodies.
TEST_F(BazarrTest, DownloadsPostSortedForms) {
  Client c = client();
  Subtitle fr{.Language = "fr",
              .HearingImpaired = true,
              .Provider = "podnapisi",
              .Token = "movie-1-fr",
              .Score = 80,
              .ReleaseInfo = {"not sent"},
              .Uploader = "not sent"};
  ASSERT_TRUE(c.DownloadMovie(ctx, 1, fr));
  Subtitle de{.Language = "de",
              .Forced = true,
              .Provider = "opensubtitlescom",
              .Token = "episode-701-de",
              .OriginalFormat = true};
  ASSERT_TRUE(c.DownloadEpisode(ctx, 7, 701, de));

  auto movie = bazarr.requests("POST", "/api/providers/movies");
  ASSERT_EQ(movie.size(), 1u);
  EXPECT_EQ(movie[0].rawQuery, "");
  EXPECT_EQ(movie[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(movie[0].header.get("X-Api-Key"), bazarr.apiKey());
  // The id is not put in front but sorted among the other keys: radarrid falls between provider
  // and subtitle. In the episode form below, episodeid comes first and seriesid sits just before
  // subtitle.
  EXPECT_EQ(movie[0].body,
            "forced=false&hi=true&language=fr&original_format=false&provider=podnapisi&"
            "radarrid=1&subtitle=movie-1-fr");
  auto episode = bazarr.requests("POST", "/api/providers/episodes");
  ASSERT_EQ(episode.size(), 1u);
  EXPECT_EQ(episode[0].body,
            "episodeid=701&forced=true&hi=false&language=de&original_format=true&"
            "provider=opensubtitlescom&seriesid=7&subtitle=episode-701-de");
  EXPECT_EQ(bazarr.downloads().size(), 2u);

  // Tokens are form-escaped, whatever they hold.
  bazarr.setMovieSubtitles(2, R"([{"subtitle":"a b&c=d/é","provider":"p"}])");
  // In the escaped form a space becomes "+", "&" becomes %26, "=" becomes %3D and "/" becomes %2F,
  // while "é" is escaped as its two UTF-8 bytes C3 and A9. An unescaped "&" would end the token
  // early and start another field.
  ASSERT_TRUE(c.DownloadMovie(ctx, 2, {.Language = "en", .Provider = "p", .Token = "a b&c=d/é"}));
  EXPECT_THAT(bazarr.requests("POST", "/api/providers/movies").back().body,
              ::testing::EndsWith("&subtitle=a+b%26c%3Dd%2F%C3%A9"));

  // Any 2xx answer is a success; the body is not interpreted.
  bazarr.addFault({.method = "POST", .status = 200, .body = "not json at all"});
  EXPECT_TRUE(c.DownloadMovie(ctx, 1, fr));
  // An error answer keeps its body without the closing line feed.
  bazarr.addFault({.method = "POST", .status = 404, .body = "not found\n"});
  auto refused = c.DownloadMovie(ctx, 1, fr);
  ASSERT_FALSE(refused);
  // The error is looked up by kind, so the status can be read as a number without parsing the
  // message. The null check has to come before the fields are used.
  const auto* api = refused.error().as<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);
  EXPECT_EQ(api->Body, "not found");
  EXPECT_EQ(refused.error().message(), "bazarr: status 404: not found");
  // The stand-in's own refusal of a film it does not know.
  EXPECT_EQ(c.DownloadMovie(ctx, 99, fr).error().message(), "bazarr: status 404: Movie not found");
}

// Each bad subtitle goes through both download methods, since both must apply the same check with
// the same wording.
TEST_F(BazarrTest, DownloadFieldsAreCheckedBeforeSending) {
  Client c = client();
  const Subtitle good{.Language = "en", .Provider = "opensubtitlescom", .Token = "movie-1-en"};
  struct Case {
    std::string name;
    Subtitle sub;
    std::string error;
  };
  // Copies the valid subtitle and spoils one field, so that the error can only come from the field
  // named in the case.
  auto with = [&](auto change) {
    Subtitle s = good;
    change(s);
    return s;
  };
  const std::string badLanguage =
      "bazarr: unusable subtitle: the language must be 2 or 3 lower-case letters";
  // The length cases sit one byte past the limits: 129 against 128 and 32769 against 32768. The
  // token with the NUL is built with an explicit length of 3; without it the string would end at
  // the NUL and be the harmless "a".
  const std::vector<Case> cases = {
      {"empty language", with([](Subtitle& s) { s.Language = ""; }), badLanguage},
      {"region code", with([](Subtitle& s) { s.Language = "pt-BR"; }), badLanguage},
      {"upper case", with([](Subtitle& s) { s.Language = "EN"; }), badLanguage},
      {"path in the language", with([](Subtitle& s) { s.Language = "../"; }), badLanguage},
      {"four letters", with([](Subtitle& s) { s.Language = "engl"; }), badLanguage},
      {"empty provider", with([](Subtitle& s) { s.Provider = ""; }),
       "bazarr: unusable subtitle: the provider must be 1 to 128 bytes"},
      {"long provider", with([](Subtitle& s) { s.Provider = std::string(129, 'p'); }),
       "bazarr: unusable subtitle: the provider must be 1 to 128 bytes"},
      {"line feed in the provider", with([](Subtitle& s) { s.Provider = "a\nb"; }),
       "bazarr: unusable subtitle: the provider holds a control character"},
      {"empty token", with([](Subtitle& s) { s.Token = ""; }),
       "bazarr: unusable subtitle: the token must be 1 to 32768 bytes"},
      {"token over 32 KiB", with([](Subtitle& s) { s.Token = std::string(32769, 't'); }),
       "bazarr: unusable subtitle: the token must be 1 to 32768 bytes"},
      {"NUL in the token", with([](Subtitle& s) { s.Token = std::string("a\0b", 3); }),
       "bazarr: unusable subtitle: the token holds a control character"},
      {"C1 control in the token", with([](Subtitle& s) {
         // The bytes C2 85 are U+0085 in UTF-8, a control character above the ASCII range, so a
         // check of single bytes below 0x20 would miss it. The literal is split because a hex
         // escape takes in all hex digits that follow: "\x85b" would be read as one escape too
         // large for a char.
         s.Token =
             "a\xC2\x85"
             "b";
       }),
       "bazarr: unusable subtitle: the token holds a control character"},
  };
  for (const auto& k : cases) {
    auto got = c.DownloadMovie(ctx, 1, k.sub);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.error) << k.name;
    EXPECT_EQ(c.DownloadEpisode(ctx, 7, 701, k.sub).error().message(), k.error) << k.name;
  }
  EXPECT_TRUE(bazarr.requests().empty());
  // "und", what an unknown language becomes, is sent.
  EXPECT_TRUE(c.DownloadMovie(ctx, 1, with([](Subtitle& s) { s.Language = "und"; })));
  EXPECT_EQ(bazarr.requests().size(), 1u);
}

TEST_F(BazarrTest, ErrorAnswers) {
  Client c = client();
  // A long error body is cut to 4096 bytes first, then trimmed.
  std::string body = " " + std::string(4094, 'x') + " " + std::string(5904, 'y');
  // The body is 10000 bytes: a space, 4094 "x", a space, then 5904 "y". The first 4096 bytes end
  // with the second space, and trimming leaves the 4094 "x". Trimming before cutting would leave a
  // "y" at the end, so the result proves the order.
  bazarr.addFault({.path = "/api/movies", .status = 500, .body = body});
  auto got = c.Movies(ctx);
  ASSERT_FALSE(got);
  const auto* api = got.error().as<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 500);
  EXPECT_EQ(api->Body, std::string(4094, 'x'));

  Client wrongKey(bazarr.url(), "wrong", 10s);
  auto denied = wrongKey.Series(ctx);
  ASSERT_FALSE(denied);
  // The JSON in an error answer is not parsed; it appears in the message as plain text.
  EXPECT_EQ(denied.error().message(), R"(bazarr: status 401: {"message": "Unauthorized"})");
  // The status is judged before the body is decoded, so a wrong key shows up as an APIError here
  // and not as a decoding failure.
  EXPECT_EQ(wrongKey.Ping(ctx).error().as<APIError>()->StatusCode, 401);

  // A redirect-free 3xx is not success either.
  bazarr.addFault({.path = "/api/series", .status = 304});
  // A 304 answer has no body, so nothing follows the last colon and space.
  EXPECT_EQ(c.Series(ctx).error().message(), "bazarr: status 304: ");
}

TEST_F(BazarrTest, Ping) {
  Client c = client();
  ASSERT_TRUE(c.Ping(ctx));
  struct Case {
    std::string body;
    bool ok;
  };
  // Null is accepted as the value of "data" but not as the whole answer, which has to be an
  // object. Text after the object is ignored, whereas an object that breaks off in the middle is
  // an error.
  const Case cases[] = {
      {R"({})", true},
      {R"({"data":null})", true},
      {R"({"data":{}} and more)", true},
      {R"({"data":[]})", false},
      {R"({"data":"up"})", false},
      {R"([])", false},
      {R"(null)", false},
      {"", false},
      {R"({"data":)", false},
  };
  for (const auto& k : cases) {
    bazarr.clearFaults();
    answer("/api/system/status", k.body);
    auto got = c.Ping(ctx);
    EXPECT_EQ(got.has_value(), k.ok) << k.body;
    if (!got) {
      EXPECT_THAT(got.error().message(), StartsWith("bazarr: decode response: ")) << k.body;
    }
  }
}

// Each failure is checked by its kind as well as by its prefix, because the kinds tell apart the
// client's own limit and a deadline set by the caller.
TEST_F(BazarrTest, TransportFailures) {
  // The client's own time limit covers the whole exchange, a slow body included.
  bazarr.addFault({.path = "/api/movies", .delay = 5s});
  // The limit of 300 ms is far below the 5 s delay, so the result does not depend on a close race.
  // The error matches both the general deadline kind and the client's own timeout kind.
  auto slow = client(300ms).Movies(ctx);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("bazarr: "));
  EXPECT_TRUE(slow.error().is(platform::ErrDeadlineExceeded));
  EXPECT_TRUE(slow.error().is(platform::http::ErrClientTimeout));

  bazarr.addFault({.path = "/api/series", .delay = 5s, .delayMidBody = true});
  // Here the answer has begun before the limit strikes, so the failure happens while the body is
  // being read. It therefore carries the decoding prefix, but the deadline can still be found as
  // its cause.
  auto midBody = client(300ms).Series(ctx);
  ASSERT_FALSE(midBody);
  EXPECT_THAT(midBody.error().message(), StartsWith("bazarr: decode response: "));
  EXPECT_TRUE(midBody.error().is(platform::ErrDeadlineExceeded));

  // The caller's cancellation.
  bazarr.addFault({.path = "/api/providers/movies", .delay = 5s});
  // The caller's 200 ms runs out long before the client's default 10 s. The error is then a
  // deadline error without being a client timeout, which the last check of this step confirms.
  auto scope = ctx.withTimeout(200ms);
  auto cancelled = client().SearchMovie(scope.ctx(), 1);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message(), StartsWith("bazarr: "));
  EXPECT_TRUE(cancelled.error().is(platform::ErrDeadlineExceeded));
  EXPECT_FALSE(cancelled.error().is(platform::http::ErrClientTimeout));

  // A body cut short.
  bazarr.addFault({.path = "/api/episodes", .cutBody = true});
  // A connection that ends inside the body is reported like malformed JSON, not like a request
  // that got no answer.
  EXPECT_THAT(client().Episodes(ctx, 7).error().message(), StartsWith("bazarr: decode response: "));

  // Nobody listening.
  std::string gone;
  {
    FakeBazarr closed;
    gone = closed.url();
  }
  auto refused = Client(gone, "k", 5s).Ping(ctx);
  ASSERT_FALSE(refused);
  // Only the beginning is compared, up to the method and the address; the cause after it comes
  // from the system and may differ between platforms.
  EXPECT_THAT(refused.error().message(), StartsWith("bazarr: Get \"" + gone));
}

}  // namespace
}  // namespace halvo::bazarr
