// The OpenSubtitles client on the wire, against the stand-in: search parameters, results, the
// download and its allowance, the link and size rules, the sign-in and its token under
// concurrency and expiry, the reachability check and transport failures.
#include "opensubtitles/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/text.h"
#include "platform/http/client.h"
#include "testing/fake_opensubtitles.h"

namespace halvo::opensubtitles {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeOpenSubtitles;
using testing::FakeQuotaAnswer;
using testing::FakeSubtitle;
using ::testing::StartsWith;

class OpenSubtitlesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(os.status()) << os.status().error().message(); }

  // The returned clock captures this fixture, so a client built from these options must not
  // outlive it.
  ClientOptions options(bool account = false) const {
    // The spaces around the key and the user agent and the extra "/" on the address are
    // deliberate: tests that compare headers or paths with the plain values thereby check the
    // trimming too.
    ClientOptions o{.apiKey = " " + os.apiKey() + " ",
                    .userAgent = " Halvo/1.2.3 ",
                    .timeout = 10s,
                    .baseURL = os.url() + "/",
                    .now = [this] { return now.load(); }};
    // Only the user name is padded, because the password is used exactly as given.
    if (account) {
      o.username = " viewer ";
      o.password = "viewer-password";
    }
    return o;
  }

  FakeOpenSubtitles os;
  // Atomic because client threads read the clock while a test may move it. It starts 1000 h after
  // the epoch, the value a new client's token expiry holds, so that initial expiry already lies in
  // the past.
  std::atomic<platform::Clock::time_point> now{platform::Clock::time_point{} + 1000h};
  Context ctx = Context::background();
};

TEST(ClientDefaults, PublicServiceAndAccount) {
  Client c(ClientOptions{.apiKey = "k"});
  EXPECT_EQ(c.baseURL(), "https://api.opensubtitles.com/api/v1");
  EXPECT_FALSE(c.HasAccount());
  EXPECT_FALSE(Client(ClientOptions{.username = "u"}).HasAccount());
  // The user name is trimmed before the check, so blanks count as no name. The password is not
  // trimmed, so the single space in the next case does count as one.
  EXPECT_FALSE(Client(ClientOptions{.username = "  ", .password = "p"}).HasAccount());
  EXPECT_TRUE(Client(ClientOptions{.username = "u", .password = " "}).HasAccount());
}

// Each case compares the whole raw query string, which pins the key order and the escaping and
// also proves that no further parameter was sent.
TEST_F(OpenSubtitlesTest, SearchParameters) {
  Client c(options());
  struct Case {
    std::string name;
    Query query;
    std::string rawQuery;  // empty: nothing to search by
  };
  // In the first case " EN", "fr", "en" and "" become "en", "fr", "en" and nothing; the duplicate
  // goes, the rest is sorted and joined to "en,fr", and the comma is escaped as %2C. The specials
  // case sends season_number=0 because Episode 3 alone makes it an episode query.
  const std::vector<Case> cases = {
      {"languages trimmed, lower-cased, de-duplicated, sorted",
       {.IMDBID = " tt0000001 ", .Languages = {" EN", "fr", "en", ""}},
       "imdb_id=0000001&languages=en%2Cfr"},
      {"free text only, not an episode", {.Query = " Example "}, "query=Example"},
      {"the first id wins",
       {.IMDBID = "tt0000001", .TMDBID = "101", .Query = "x"},
       "imdb_id=0000001"},
      {"tmdb id", {.TMDBID = " 101 ", .Type = " movie "}, "tmdb_id=101&type=movie"},
      {"episode of the specials by the parent id",
       {.ParentIMDBID = "tt765", .Season = 0, .Episode = 3},
       "episode_number=3&parent_imdb_id=765&season_number=0"},
      {"parent tmdb id",
       {.ParentTMDBID = "202", .Season = 1, .Episode = 2, .Type = "episode"},
       "episode_number=2&parent_tmdb_id=202&season_number=1&type=episode"},
      {"season without an episode number",
       {.Query = "Show", .Season = 2},
       "query=Show&season_number=2"},
      {"parent ids ignored outside an episode",
       {.ParentIMDBID = "tt765", .Query = "Film"},
       "query=Film"},
      {"parent id without season or episode: nothing", {.ParentIMDBID = "tt765"}, ""},
      {"blank everything: nothing", {.IMDBID = " ", .Query = "\t", .Languages = {"en"}}, ""},
      {"escaped values", {.Query = "Amélie & co"}, "query=Am%C3%A9lie+%26+co"},
  };
  for (const auto& k : cases) {
    // Forgets the previous case's requests, so that the counts below speak for this case alone.
    os.clearRequests();
    // CanSearch must give the same verdict as Search for every query, since a caller may use it to
    // decide whether to search at all.
    EXPECT_EQ(c.CanSearch(k.query), !k.rawQuery.empty()) << k.name;
    auto got = c.Search(ctx, k.query);
    if (k.rawQuery.empty()) {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().message(), "opensubtitles: nothing to search by") << k.name;
      EXPECT_TRUE(os.requests().empty()) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    auto sent = os.requests("GET", "/subtitles");
    ASSERT_EQ(sent.size(), 1u) << k.name;
    // The string is compared before any decoding, so a space must arrive as "+", "&" as %26 and
    // "é" as its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(sent[0].rawQuery, k.rawQuery) << k.name;
  }
}

TEST_F(OpenSubtitlesTest, SearchResults) {
  Client c(options());
  auto got = c.Search(ctx, {.IMDBID = "tt0000001", .Languages = {"en", "fr", "de"}});
  ASSERT_TRUE(got) << got.error().message();
  // The German result is left out: its first file has id 0, though a later one has an id.
  EXPECT_THAT(*got, ElementsAre(Subtitle{.FileID = 1001,
                                         .SubtitleID = "5001",
                                         .Language = "en",
                                         .Release = "Example.Movie.2019.1080p.BluRay",
                                         .FileName = "Example.Movie.2019.1080p.srt",
                                         .Format = "srt",
                                         .FromTrusted = true,
                                         .Downloads = 15000,
                                         .Rating = 9.2},
                                Subtitle{.FileID = 1002,
                                         .SubtitleID = "5002",
                                         .Language = "fr",
                                         .Release = "Example.Movie.2019.FR",
                                         .FileName = "Example.Movie.2019.FR.vtt",
                                         .Format = "vtt",
                                         .HearingImpaired = true,
                                         .Downloads = 10}));
  auto episode = c.Search(ctx, {.ParentTMDBID = "202", .Season = 1, .Episode = 2});
  ASSERT_TRUE(episode);
  ASSERT_EQ(episode->size(), 1u);
  EXPECT_TRUE((*episode)[0].Forced);

  // Formats come from the untrimmed file name.
  for (auto [name, format] : std::vector<std::pair<std::string, std::string>>{{"a.VTT", "vtt"},
                                                                              {"a.b.ASS", "ass"},
                                                                              {"a.ssa", "ssa"},
                                                                              {"a.sub", "srt"},
                                                                              {"noext", "srt"},
                                                                              {"a.", "srt"},
                                                                              {" a.ssa ", "srt"}}) {
    // The entries pile up under the same id from round to round, so the newest one is read with
    // back() rather than by a fixed index.
    os.addSubtitle({.subtitleId = name, .tmdbId = "900", .fileIds = {9000}, .fileName = name});
    auto r = c.Search(ctx, {.TMDBID = "900"});
    ASSERT_TRUE(r);
    // For " a.ssa " the format is taken before trimming: the ending is "ssa" plus a space, which
    // matches no known format and yields "srt", while FileName still becomes "a.ssa".
    EXPECT_EQ(r->back().Format, format) << name;
    EXPECT_EQ(r->back().FileName, std::string(platform::trimSpace(name))) << name;
  }

  // Machine translation, by either flag, and a result without files.
  os.addSubtitle({.subtitleId = "m",
                  .tmdbId = "901",
                  .machineTranslated = true,
                  .fileIds = {9001},
                  .fileName = "m.srt"});
  // This entry has no file to download, so of the two subtitles under id 901 only the
  // machine-translated one may come back.
  os.addSubtitle({.subtitleId = "none", .tmdbId = "901", .fileName = "n.srt"});
  auto machine = c.Search(ctx, {.TMDBID = "901"});
  ASSERT_TRUE(machine);
  ASSERT_EQ(machine->size(), 1u);
  EXPECT_TRUE((*machine)[0].MachineOnly);
  // The other flag, in an answer that holds little else: absent fields must not make decoding
  // fail.
  os.addFault(
      {.path = "/subtitles",
       .status = 200,
       .body = R"({"data":[{"attributes":{"ai_translated":true,"files":[{"file_id":5}]}}]})",
       .contentType = "application/json"});
  EXPECT_TRUE(c.Search(ctx, {.TMDBID = "1"})->at(0).MachineOnly);

  // Text where a number belongs fails the whole search, even though this element has no files and
  // would otherwise just be left out.
  os.addFault({.path = "/subtitles",
               .status = 200,
               .body = R"({"data":[{"attributes":{"download_count":"many"}}]})",
               .contentType = "application/json"});
  EXPECT_THAT(c.Search(ctx, {.TMDBID = "1"}).error().message(),
              StartsWith("opensubtitles: decode response: "));
}

// Makes all three kinds of call without an account and then walks through everything that was
// sent, the fetch of the one-time link included.
TEST_F(OpenSubtitlesTest, AnonymousCallsCarryNoAccount) {
  Client c(options());
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  ASSERT_TRUE(c.Download(ctx, 1001));
  ASSERT_TRUE(c.Ping(ctx));
  EXPECT_EQ(os.logins(), 0);
  for (const auto& r : os.requests()) {
    EXPECT_FALSE(r.header.has("Authorization")) << r.path;
    EXPECT_EQ(r.header.get("User-Agent"), "Halvo/1.2.3") << r.path;
    // The link is fetched without the API headers, so the checks for the key and Accept below
    // apply to the API calls only.
    if (r.path.starts_with("/files/")) {
      EXPECT_FALSE(r.header.has("Api-Key"));
      continue;
    }
    EXPECT_EQ(r.header.get("Api-Key"), os.apiKey()) << r.path;
    EXPECT_EQ(r.header.get("Accept"), "application/json") << r.path;
  }
  auto post = os.requests("POST", "/download");
  ASSERT_EQ(post.size(), 1u);
  // The id must travel as a JSON number, not as a string.
  EXPECT_EQ(post[0].body, R"({"file_id":1001})");
  EXPECT_EQ(post[0].header.get("Content-Type"), "application/json");
}

// Uses an account on purpose: only a client that holds a token can show that the token is kept
// from the one-time link.
TEST_F(OpenSubtitlesTest, Download) {
  Client c(options(true));
  auto got = c.Download(ctx, 1002);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->FileName, "Example.Movie.2019.FR.vtt");
  EXPECT_EQ(got->Content, "WEBVTT\n\n00:01.000 --> 00:02.000\nBonjour\n");
  // The one-time link gets the user agent only: neither the key nor the token leave for it.
  auto fetched = os.requests().back();
  // The link is fetched last, after the sign-in and the POST, so the newest recorded request is
  // the one to examine.
  ASSERT_THAT(fetched.path, StartsWith("/files/1002/"));
  EXPECT_FALSE(fetched.header.has("Api-Key"));
  EXPECT_FALSE(fetched.header.has("Authorization"));
  EXPECT_EQ(fetched.header.get("User-Agent"), "Halvo/1.2.3");
  // The POST of the same download did carry the token, so its absence from the link request is not
  // due to a missing sign-in.
  EXPECT_THAT(os.requests("POST", "/download").at(0).header.get("Authorization"),
              StartsWith("Bearer token-"));

  // An id the service does not know is refused at the POST and keeps its status as an APIError; it
  // is not mistaken for a used-up allowance.
  auto unknown = c.Download(ctx, 42);
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().as<APIError>(), nullptr);
  EXPECT_EQ(unknown.error().as<APIError>()->StatusCode, 404);
}

// The service can report a used-up allowance in two ways, a 406 status or an answer without a
// link, and both must reach the caller as the same kind of error.
TEST_F(OpenSubtitlesTest, UsedUpAllowanceIsAQuotaError) {
  Client c(options());
  // Leaves room for one download: the first call uses it and the second is refused.
  os.setAllowance(1, 1);
  ASSERT_TRUE(c.Download(ctx, 1001));
  auto refused = c.Download(ctx, 1001);
  ASSERT_FALSE(refused);
  const auto* quota = refused.error().as<QuotaError>();
  ASSERT_NE(quota, nullptr);
  EXPECT_EQ(quota->ResetTime, "");
  EXPECT_EQ(refused.error().message(), "opensubtitles: download quota exhausted");
  // Although 406 lies outside 200-299, it must not also appear as an APIError, or callers would
  // treat it as a general service failure.
  EXPECT_EQ(refused.error().as<APIError>(), nullptr);

  os.setQuotaAnswer(FakeQuotaAnswer::kNoLink, "5 hours");
  auto noLink = c.Download(ctx, 1001);
  ASSERT_FALSE(noLink);
  ASSERT_NE(noLink.error().as<QuotaError>(), nullptr);
  EXPECT_EQ(noLink.error().as<QuotaError>()->ResetTime, "5 hours");
  EXPECT_EQ(noLink.error().message(), "opensubtitles: download quota exhausted, resets in 5 hours");
  // Of the three downloads only the first was given a link, so exactly one file request may exist.
  int fetched = 0;
  for (const auto& r : os.requests()) fetched += r.path.starts_with("/files/") ? 1 : 0;
  EXPECT_EQ(fetched, 1);
}

TEST_F(OpenSubtitlesTest, DownloadLinksAndFileSizes) {
  Client c(options());
  // Keeps the many downloads below from running into the allowance, which would produce a
  // QuotaError before the link is looked at.
  os.setAllowance(100, 100);
  // Only http and https links are fetched.
  for (std::string link :
       {"file:///etc/passwd", "ftp://files.example/x.srt", "gopher://127.0.0.1:6379/_FLUSHALL",
        "/files/1001/k/x.srt", "javascript:alert(1)"}) {
    os.setLink(link);
    os.clearRequests();
    auto got = c.Download(ctx, 1001);
    ASSERT_FALSE(got) << link;
    EXPECT_EQ(got.error().message(), "opensubtitles: download link is not an http or https address")
        << link;
    // The one request is the POST that asked for the link, so the link itself was never fetched.
    // That holds for the relative path as well, which is refused rather than resolved against the
    // service's address.
    EXPECT_EQ(os.requests().size(), 1u) << link;
  }
  // A link the stand-in no longer honours.
  os.setLink(os.url() + "/files/1001/spent/x.srt");
  auto gone = c.Download(ctx, 1001);
  ASSERT_FALSE(gone);
  // A refused file is reported with the fixed words "download link" in place of the answer's body.
  EXPECT_EQ(gone.error().message(), "opensubtitles: status 410: download link");

  // Up to 4 MiB is taken whole; one byte more is refused, never stored cut short.
  os.setLink("");
  // The limit itself is allowed: 4194304 bytes pass here, and 4194305 bytes fail with the next
  // file.
  os.addSubtitle({.tmdbId = "7",
                  .fileIds = {7001},
                  .fileName = "full.srt",
                  .content = std::string(kMaxFileBytes, 'a')});
  os.addSubtitle({.tmdbId = "7",
                  .fileIds = {7002},
                  .fileName = "long.srt",
                  .content = std::string(kMaxFileBytes + 1, 'a')});
  os.addSubtitle({.tmdbId = "7", .fileIds = {7003}, .fileName = "empty.srt", .content = ""});
  // The time limit covers the whole exchange, body included, so the transfers of 4 MiB get more
  // than the fixture's 10 s.
  ClientOptions big = options();
  big.timeout = 60s;
  Client sized(big);
  auto full = sized.Download(ctx, 7001);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Content.size(), kMaxFileBytes);
  EXPECT_EQ(sized.Download(ctx, 7002).error().message(),
            "opensubtitles: subtitle file larger than 4 MiB");
  EXPECT_EQ(sized.Download(ctx, 7003).error().message(), "opensubtitles: empty subtitle file");

  // The body breaks off after the answer has begun, so the failure belongs to reading the file and
  // has its own prefix. The pattern is needed because the link's path varies.
  os.addFault({.path = "/files/*", .cutBody = true});
  EXPECT_THAT(sized.Download(ctx, 1001).error().message(),
              StartsWith("opensubtitles: read subtitle: "));
}

// The exemption for the service's own origin must not extend to another port on the same host, so
// a second server stands for everything a link may not reach.
TEST_F(OpenSubtitlesTest, DownloadLinksNeverReachTheGatewaysNetwork) {
  // Something on the gateway's own host that the link must not reach.
  testing::StandInServer secret([](const testing::StandInRequest&) {
    return testing::StandInReply{.status = 200, .body = "database dump"};
  });
  ASSERT_TRUE(secret.status());
  Client c(options());
  os.setAllowance(100, 100);
  const std::string port = secret.url().substr(secret.url().rfind(':'));

  // The same server by its own address, by a name that must first be resolved and by the
  // unspecified address. Comparing the link's text with a list of hosts would not cover these; the
  // address being dialled has to be judged.
  for (std::string link : {secret.url() + "/secret", "http://localhost" + port + "/secret",
                           "http://0.0.0.0" + port + "/secret"}) {
    os.setLink(link);
    auto got = c.Download(ctx, 1001);
    ASSERT_FALSE(got) << link;
    EXPECT_TRUE(got.error().is(platform::http::ErrAddressRefused)) << got.error().message();
    EXPECT_THAT(got.error().message(), StartsWith("opensubtitles: Get "));
  }
  // A link on the service's own origin that redirects into the network.
  os.setLink(os.url() + "/files/bounce");
  // The first hop is allowed because it is the service's own origin, so only a check repeated for
  // each redirect can stop the second.
  platform::http::Header to;
  to.set("Location", secret.url() + "/secret");
  os.addFault({.path = "/files/bounce", .status = 302, .headers = to});
  auto bounced = c.Download(ctx, 1001);
  ASSERT_FALSE(bounced);
  EXPECT_TRUE(bounced.error().is(platform::http::ErrAddressRefused)) << bounced.error().message();
  // Covers all four attempts above: an error alone would not prove that nothing had been sent
  // before the refusal.
  EXPECT_TRUE(secret.requests().empty());

  // The service's own origin stays reachable, wherever it runs.
  os.setLink("");
  EXPECT_TRUE(c.Download(ctx, 1001));
}

TEST_F(OpenSubtitlesTest, SignInOnceAndReuseTheToken) {
  Client c(options(true));
  ASSERT_TRUE(c.HasAccount());
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  auto logins = os.requests("POST", "/login");
  ASSERT_EQ(logins.size(), 1u);
  // Pins the trimmed user name, the unchanged password and the order of the keys.
  EXPECT_EQ(logins[0].body, R"({"password":"viewer-password","username":"viewer"})");
  // The sign-in itself goes out before there is a token, yet still needs the application key.
  EXPECT_FALSE(logins[0].header.has("Authorization"));
  EXPECT_EQ(logins[0].header.get("Api-Key"), os.apiKey());
  for (const auto& r : os.requests("GET", "/subtitles")) {
    EXPECT_THAT(r.header.get("Authorization"), StartsWith("Bearer token-"));
  }
}

// The lock is held across the sign-in, so waiting searches find the new token once they obtain it.
// Releasing it during the request would let several of the ten threads sign in.
TEST_F(OpenSubtitlesTest, OneSignInUnderTenConcurrentSearches) {
  Client c(options(true));
  // A slow sign-in: every search that starts meanwhile waits for it instead of signing in too.
  os.addFault({.path = "/login", .delay = 300ms});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (c.Search(ctx, {.Query = "Example"})) ++ok;
    });
  }
  // All threads must have finished before the counters and the recorded requests are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(os.logins(), 1);
  auto searches = os.requests("GET", "/subtitles");
  ASSERT_EQ(searches.size(), 10u);
  // Waiting must end with the token in use: a search that gave up and went out anonymously would
  // succeed too, and only this check would notice.
  for (const auto& r : searches) EXPECT_THAT(r.header.get("Authorization"), StartsWith("Bearer "));
}

TEST_F(OpenSubtitlesTest, TheTokenLastsTwelveHours) {
  Client c(options(true));
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  // With the sign-in at 1000 h the token expires at 1012 h. This moves the clock to one second
  // before that, where the token is still used; the later second reaches exactly 1012 h, which
  // already counts as expired.
  now = now.load() + 12h - 1s;
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  EXPECT_EQ(os.logins(), 1);
  now = now.load() + 1s;
  // Two calls at once after the expiry sign in once.
  os.addFault({.path = "/login", .delay = 200ms});
  // This search only supplies the concurrency, so its result is dropped; the sign-in count and the
  // requests tell whether it behaved.
  std::thread other([&] { (void)c.Search(ctx, {.Query = "Example"}); });
  ASSERT_TRUE(c.Search(ctx, {.Query = "Example"}));
  other.join();
  // One sign-in from the start and one renewal shared by both callers.
  EXPECT_EQ(os.logins(), 2);
  auto searches = os.requests("GET", "/subtitles");
  EXPECT_EQ(searches.back().header.get("Authorization"), "Bearer token-2");
}

TEST_F(OpenSubtitlesTest, AFailedSignInFallsBackToAnonymous) {
  ClientOptions wrong = options(true);
  wrong.password = "wrong";
  Client c(wrong);
  auto found = c.Search(ctx, {.Query = "Example"});
  ASSERT_TRUE(found) << found.error().message();
  // The account is set, so the missing header shows that the failed sign-in was dropped and the
  // search was sent all the same.
  EXPECT_FALSE(os.requests("GET", "/subtitles").at(0).header.has("Authorization"));
  ASSERT_TRUE(c.Download(ctx, 1001));
  EXPECT_EQ(os.logins(), 2);  // every call tries again

  // The check does fail on it.
  auto ping = c.Ping(ctx);
  ASSERT_FALSE(ping);
  ASSERT_NE(ping.error().as<APIError>(), nullptr);
  EXPECT_EQ(ping.error().as<APIError>()->StatusCode, 401);
  // Ping stops at the failed sign-in, so the service's formats are not even asked for.
  EXPECT_TRUE(os.requests("GET", "/infos/formats").empty());
  // The password is the word "wrong", so finding it in the error text would mean the password had
  // leaked there.
  EXPECT_EQ(ping.error().message().find("wrong"), std::string::npos);

  // A sign-in answered without a token.
  Client blank(options(true));
  os.addFault({.path = "/login",
               .times = 0,
               .status = 200,
               .body = R"({"token":"  "})",
               .contentType = "application/json"});
  // A token of blanks counts as none: the sign-in fails despite its status 200, and the search
  // after it still succeeds anonymously.
  EXPECT_EQ(blank.Ping(ctx).error().message(), "opensubtitles: login returned no token");
  EXPECT_TRUE(blank.Search(ctx, {.Query = "Example"}));
}

TEST_F(OpenSubtitlesTest, Ping) {
  Client account(options(true));
  ASSERT_TRUE(account.Ping(ctx));
  EXPECT_EQ(os.logins(), 1);
  EXPECT_THAT(os.requests("GET", "/infos/formats").at(0).header.get("Authorization"),
              StartsWith("Bearer "));

  Client c(options());
  os.addFault(
      {.path = "/infos/formats", .status = 200, .body = "[]", .contentType = "application/json"});
  // A 200 status is not enough for Ping: the body must also decode, and an array does not fit the
  // expected answer.
  EXPECT_THAT(c.Ping(ctx).error().message(), StartsWith("opensubtitles: decode response: "));
  os.addFault({.path = "/infos/formats", .status = 503, .body = " down \n"});
  // The body " down \n" is trimmed before it enters the message.
  EXPECT_EQ(c.Ping(ctx).error().message(), "opensubtitles: status 503: down");

  ClientOptions badKey = options();
  badKey.apiKey = "wrong";
  auto denied = Client(badKey).Ping(ctx);
  ASSERT_FALSE(denied);
  // No account is set here, so the refusal comes from the formats call itself and concerns the
  // application key.
  EXPECT_EQ(denied.error().as<APIError>()->StatusCode, 403);
}

TEST_F(OpenSubtitlesTest, TransportFailures) {
  // The limit lies far below the 5 s delay, so the client's own timeout has to end the call.
  ClientOptions quick = options();
  quick.timeout = 300ms;
  os.addFault({.path = "/subtitles", .delay = 5s});
  auto slow = Client(quick).Search(ctx, {.Query = "Example"});
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("opensubtitles: "));
  EXPECT_TRUE(slow.error().is(platform::ErrDeadlineExceeded));

  os.addFault({.path = "/download", .delay = 5s});
  // Cancels from another thread while the answer is held back for 5 s. The client's limit is 10 s,
  // so neither that nor a normal answer can come before the cancellation at about 100 ms.
  auto scope = ctx.withCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    scope.cancel();
  });
  auto cancelled = Client(options()).Download(scope.ctx(), 1001);
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(platform::ErrCanceled));
}

}  // namespace
}  // namespace halvo::opensubtitles
