// POST /hooks/radarr: the shared token from each of its places, the answers, and the import
// alert that reaches the viewer's status.
#include "testing/radarr_webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/alerts/alerts_area.h"
#include "api/requests/test_support.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::radarrImportBody;
using halvo::testing::RadarrImportEvent;
using halvo::testing::radarrTestBody;
using halvo::testing::radarrWebhookCall;
using halvo::testing::WebhookToken;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Several cases below spell this value out, or one character off it ("hook-secret-",
// "hook-secret-2", "hook-secret-11"), so a change here has to be made in those literals too.
constexpr std::string_view kToken = "hook-secret-1";

// Fixture for a gateway with the Radarr hook switched on. A test that changes cfg has to call
// rebuild() before its next request. send() goes through the shared webhook helper, while
// sendFrom() builds the request itself so that a test can choose the peer address.
class RadarrWebhookTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it is checked here
    // before anything is built on a half-prepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.RadarrWebhookToken = std::string(kToken);
    cfg.RadarrAlertWindow = 3h;
    withSonarr = false;
    rebuild();
  }
  platform::http::ResponseRecorder send(std::string body,
                                        WebhookToken where = WebhookToken::kHalvoHeader,
                                        std::string_view token = kToken) {
    return webhook(radarrWebhookCall(std::move(body), where, token));
  }
  // Radarr's test event with `token` from `peer`, naming `forwarded` in X-Forwarded-For.
  platform::http::ResponseRecorder sendFrom(std::string_view peer, std::string_view token,
                                            std::string_view forwarded = "") {
    // The helper supplies target, headers and body, but the request is put together by hand
    // because the peer address has to be set on it. X-Forwarded-For is added even when `forwarded`
    // is empty.
    const auto c = radarrWebhookCall(radarrTestBody(), WebhookToken::kHalvoHeader, token);
    platform::http::Request req = testing::makeRequest("POST", c.target, {}, c.body);
    for (const auto& [name, value] : c.headers) req.header().add(name, value);
    req.header().add("X-Forwarded-For", std::string(forwarded));
    req.setRemoteAddr(std::string(peer));
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    return rec;
  }
  // Keeps the order in which storedAlerts lists them; ImportsAnnouncedAndNot compares the whole
  // list, order included.
  std::vector<std::string> storedIDs() {
    std::vector<std::string> out;
    for (const auto& s : alertsArea->storedAlerts(ctx)) out.push_back(s.Alert.ID);
    return out;
  }
};

// Besides the five places, the table pins how they interact. A blank X-Halvo-Token falls through
// to the bearer token, yet a blank bearer stops the search before the query is read. Spaces around
// the token are dropped in X-Halvo-Token and in the query, but count in a basic password.
TEST_F(RadarrWebhookTest, TheTokenIsTakenFromItsFivePlaces) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;
  };
  const std::string bearer = "Bearer " + std::string(kToken);
  // The user name half plays no part in the match: "radarr" passes here and an empty name passes
  // in the lower-case row.
  const std::string basic = "Basic " + platform::base64Encode("radarr:" + std::string(kToken));
  const std::vector<Case> cases = {
      {"X-Halvo-Token", {{"X-Halvo-Token", " hook-secret-1 "}}, "", 200},
      {"a bearer token", {{"Authorization", bearer}}, "", 200},
      {"a blank X-Halvo-Token and a bearer token",
       {{"X-Halvo-Token", "   "}, {"Authorization", bearer}},
       "",
       200},
      {"the device query parameter t", {}, "?t=hook-secret-1", 200},
      {"the basic-authentication password", {{"Authorization", basic}}, "", 200},
      {"the basic scheme in lower case",
       {{"Authorization", "basic " + platform::base64Encode(":hook-secret-1")}},
       "",
       200},
      {"the query parameter token", {}, "?token=%20hook-secret-1", 200},
      {"none", {}, "", 401},
      {"a wrong token", {{"X-Halvo-Token", "hook-secret-2"}}, "", 401},
      {"a prefix of the token", {{"X-Halvo-Token", "hook-secret-"}}, "", 401},
      {"the token and more", {}, "?token=hook-secret-11", 401},
      {"a blank bearer hides the query t",
       {{"Authorization", "Bearer  "}},
       "?t=hook-secret-1",
       401},
      {"a basic password with spaces is taken as sent",
       {{"Authorization", "Basic " + platform::base64Encode("u: hook-secret-1")}},
       "",
       401},
  };
  // Six rows expect 401. WrongTokensAreThrottledPerAddress shows a peer refused with 429 after ten
  // wrong tokens, so if these requests share one peer address, more than four further 401 rows can
  // start to fail with 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request req =
        testing::makeRequest("POST", "/hooks/radarr" + c.query, {}, radarrTestBody());
    for (const auto& [name, value] : c.headers) req.header().add(name, value);
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.status == 200 ? "{\"ok\":true,\"test\":true}\n"
                                          : testing::errorBody("invalid webhook token"));
  }
  EXPECT_THAT(log.lines(), Contains(StartsWith("INFO  radarr webhook test received")));
  // The accepted rows carried Radarr's test event, which is answered and logged but must leave no
  // alert behind.
  EXPECT_THAT(storedIDs(), IsEmpty());
  EXPECT_THAT(errorLines(), IsEmpty());
}

// An empty setting must switch the route off, not make an empty token the right one. The requests
// therefore present an empty token with an import body, which would store an alert if it were let
// in.
TEST_F(RadarrWebhookTest, WithoutATokenTheRouteDoesNotExist) {
  cfg.RadarrWebhookToken = "";
  rebuild();
  for (auto where : {WebhookToken::kNone, WebhookToken::kHalvoHeader, WebhookToken::kQueryToken}) {
    auto rec = send(radarrImportBody({}), where, "");
    EXPECT_EQ(rec.status(), 404);
    EXPECT_EQ(rec.body(), "404 page not found\n");
    // The plain-text type and body are those of an unknown path, in contrast to the JSON error a
    // wrong token gets.
    EXPECT_EQ(rec.sentHeader().get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_THAT(storedIDs(), IsEmpty());
}

TEST_F(RadarrWebhookTest, ImportsAnnouncedAndNot) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
    std::string alertID;
  };
  const std::string announced = "{\"ok\":true,\"announced\":true}\n";
  const std::string quiet = "{\"ok\":true,\"announced\":false}\n";
  const std::vector<Case> cases = {
      {"a first import",
       radarrImportBody({.eventType = " Download ",
                         .movieId = 7,
                         .title = " Dune ",
                         .year = 2024,
                         .fileId = 31}),
       announced, "radarr:7:file:31"},
      {"the same file again replaces it",
       radarrImportBody({.movieId = 7, .title = "Dune", .year = 0, .fileId = 31}), announced,
       "radarr:7:file:31"},
      {"no file id",
       radarrImportBody({.eventType = "MovieFileImported",
                         .movieId = 8,
                         .title = "Arrival",
                         .year = 0,
                         .fileId = 0}),
       announced, "radarr:8:imported:1773432000"},
      {"an upgrade", radarrImportBody({.isUpgrade = true, .movieId = 9, .title = "Upgrade"}), quiet,
       ""},
      {"no movie id", radarrImportBody({.movieId = 0, .title = "Nobody"}), quiet, ""},
      {"a blank title", radarrImportBody({.movieId = 10, .title = "  "}), quiet, ""},
      {"another event", radarrImportBody({.eventType = "Grab", .movieId = 11}), quiet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = send(c.body);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), c.answer);
  }
  // Three rows were announced but two alerts remain, because the second import of file 31 has the
  // same id as the first and takes its place. The four quiet rows add nothing.
  EXPECT_EQ(storedIDs(),
            (std::vector<std::string>{"radarr:7:file:31", "radarr:8:imported:1773432000"}));
  const auto stored = alertsArea->storedAlerts(ctx);
  // This title comes from the replacing import, whose year is 0, so no year is appended. The first
  // import carried 2024, and a title ending in " (2024)" here would mean the old alert had stayed.
  EXPECT_EQ(stored[0].Alert.Title, "Dune");
  EXPECT_EQ(stored[1].Alert.Message, "Arrival will be available in Emby shortly.");
  // The lifetime is the 3 h RadarrAlertWindow from SetUp, counted from the fixture's start time.
  EXPECT_EQ(stored[0].ExpiresAt.unixSeconds(), start.add(3h).unixSeconds());
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  radarr import announced"),
                                          HasSubstr("alert_id=radarr:7:file:31"),
                                          HasSubstr("quality=Bluray-1080p"))));

  // The viewer's status shows it with the year; the window off announces nothing.
  auto status = call("GET", "/v1/status");
  EXPECT_THAT(status.body(),
              HasSubstr("\"alerts\":[{\"id\":\"radarr:7:file:31\",\"kind\":\"radarr-import\","
                        "\"label\":\"NEW MOVIE ADDED\",\"title\":\"Dune\","));
  cfg.RadarrAlertWindow = 0s;
  rebuild();
  auto off = send(radarrImportBody({.movieId = 12, .title = "Off", .fileId = 44}));
  EXPECT_EQ(off.body(), quiet);
  // A count of two shows both that the new import was not stored and that the earlier alerts
  // outlived the rebuild.
  EXPECT_EQ(storedIDs().size(), 2u);
}

TEST_F(RadarrWebhookTest, WrongTokensAreThrottledPerAddress) {
  const auto from = [&](std::string_view peer, std::string_view token, std::string_view forwarded) {
    return sendFrom(peer, token, forwarded);
  };
  // Ten wrong tokens from one peer, naming a new address each time.
  for (int i = 0; i < 10; ++i) {
    // Guesses 0 to 9 all get 401, the tenth included; the refusal starts with the eleventh
    // request. The changing X-Forwarded-For does not spread the count, which goes by the peer
    // address.
    EXPECT_EQ(
        from("192.168.1.66:5000", "guess" + std::to_string(i), "203.0.113." + std::to_string(i))
            .status(),
        401);
  }
  // The rest of the minute that peer is refused, the right token too; Radarr elsewhere is not.
  auto refused = from("192.168.1.66:5000", kToken, "203.0.113.99");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body(), testing::errorBody("too many attempts"));
  EXPECT_FALSE(refused.sentHeader().get("Retry-After").empty());
  // This address lies in the same /24 as the refused one, so one peer's wrong tokens do not shut
  // out its neighbours.
  EXPECT_EQ(from("192.168.1.30:5000", kToken, "").status(), 200);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  too many wrong webhook tokens"),
                                          HasSubstr("ip=192.168.1.66"))));
}

TEST_F(RadarrWebhookTest, RadarrsAddressKeepsItsRoomInAFlood) {
  // Radarr's right token from its usual address makes that address the door's own.
  ASSERT_EQ(sendFrom("192.0.2.10:5000", kToken).status(), 200);
  // No token at all from 42 addresses of that /24: past its first 32 they share the network's
  // ten, which they spend. A new address of it is refused then, Radarr's own address is not,
  // as it would not be in a table full of live counts: the import notice gets through.
  for (int i = 0; i < 42; ++i) {
    // The addresses run from .100 to .141: .100 to .131 have counts of their own, and .132 to .141
    // use up the shared ten. Neither .10 nor .200 is among them, so the two checks below meet
    // addresses that sent no wrong token.
    EXPECT_EQ(sendFrom("192.0.2." + std::to_string(100 + i) + ":5000", "").status(), 401) << i;
  }
  EXPECT_EQ(sendFrom("192.0.2.200:5000", kToken).status(), 429);
  EXPECT_EQ(sendFrom("192.0.2.10:5000", kToken).status(), 200);
}

TEST_F(RadarrWebhookTest, ALongTitleIsCutToWhatATelevisionShows) {
  // 100 KB of title (the body carries it twice), two-byte characters, so a cut in the middle
  // of one would show.
  std::string title;
  while (title.size() < 100 * 1024) title += "\u00e9";
  // The title is 102,400 bytes, or 51,200 characters. Carried twice it makes a body of about 200
  // KB, well under the 1 MiB body that BodiesThatDoNotDecode expects to be refused.
  auto rec = send(radarrImportBody({.movieId = 7, .title = title, .year = 2024, .fileId = 31}));
  EXPECT_EQ(rec.body(), "{\"ok\":true,\"announced\":true}\n");
  // 99 characters and the ellipsis: 100.
  std::string shown;
  for (int i = 0; i < 99; ++i) shown += "\u00e9";
  shown += "\u2026";
  const auto stored = alertsArea->storedAlerts(ctx);
  ASSERT_EQ(stored.size(), 1u);
  // The year is added after the cut, so the title reaches 107 characters: 100 from the cut and 7
  // for " (2024)". The message takes the cut title without the year.
  EXPECT_EQ(stored[0].Alert.Title, shown + " (2024)");
  EXPECT_EQ(stored[0].Alert.Message, shown + " will be available in Emby shortly.");
  auto status = call("GET", "/v1/status");
  EXPECT_EQ(status.code(), 200);
  EXPECT_LT(status.body().size(), 4096u);
}

TEST_F(RadarrWebhookTest, BodiesThatDoNotDecode) {
  // The rows cover an empty body, broken JSON, a wrong top-level type and two fields of the wrong
  // type. The last one is well-formed and would pass as a test event; its padding of 1,048,576
  // characters is what gets it refused.
  const std::vector<std::string> bodies = {
      "",
      "{",
      "[]",
      R"({"eventType":"Download","isUpgrade":"no"})",
      R"({"eventType":"Download","movie":{"id":"7"}})",
      R"({"eventType":"Test","pad":")" + std::string(1 << 20, 'x') + "\"}",
  };
  for (const auto& body : bodies) {
    // Cut to 40 characters so that a failure does not print the megabyte of padding.
    SCOPED_TRACE(body.substr(0, 40));
    auto rec = send(body);
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.body(), testing::errorBody("invalid webhook payload"));
  }
  EXPECT_THAT(storedIDs(), IsEmpty());
  // A body that cannot be read is the sender's error: it gets a 400 and must not show up as an
  // ERROR line.
  EXPECT_THAT(errorLines(), IsEmpty());
}

}  // namespace
}  // namespace halvo::api
