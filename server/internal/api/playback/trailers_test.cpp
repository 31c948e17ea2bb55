// Trailers: candidates, ids and order as tables, then the three endpoints against the stand-in
// Emby (the manifest cache, a source failing, exclusions and the remembered candidate).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/playback/media_test_support.h"
#include "api/playback/trailers.h"
#include "api/sessions.h"

namespace halvo::api::testing {
namespace {

using ::testing::HasSubstr;

// Calls only the pure functions of trailers.h, so the expected values here are the contract that
// the endpoints and cached ids build on.
TEST(TrailerCandidates, ProviderIdAndTitle) {
  // The upper-case link shows that matching ignores case. The Apple link that carries a youtu.be
  // address in its query comes out as "youtube", because YouTube is tested first and is found
  // anywhere in the link. A bare "youtube.com" without a scheme yields no provider.
  const std::vector<std::pair<std::string, std::string>> providers = {
      {"https://www.youtube.com/watch?v=x", "youtube"},
      {"HTTPS://YOUTU.BE/X", "youtube"},
      {"https://www.youtube-nocookie.com/embed/x", "youtube"},
      {"https://trailers.apple.com/trailers/x", "apple"},
      {"https://apple.co/x", "apple"},
      {"https://apple.com/x?next=https://youtu.be/y", "youtube"},
      {"https://vimeo.com/1", ""},
      {"youtube.com", ""},
  };
  for (const auto& [link, want] : providers) EXPECT_EQ(trailerProvider(link), want) << link;

  // "official" in a YouTube name, in whatever case, lifts the link from 30 to 10. That puts it
  // ahead of a local trailer at 20, while a plain YouTube link stays behind it.
  EXPECT_EQ(remoteTrailerPriority("apple", "Teaser"), 0);
  EXPECT_EQ(remoteTrailerPriority("youtube", "The OFFICIAL Trailer"), 10);
  EXPECT_EQ(remoteTrailerPriority("youtube", "Teaser"), 30);

  // provider, a zero byte and the trimmed source, hashed: stable across requests and viewers.
  EXPECT_EQ(trailerCandidateID("youtube", " https://youtu.be/abc123\n"), "youtube-0817d5acafabf1a6");
  // The hex digits are written out rather than computed, so a change to the hash input shows up
  // here. Such a change would orphan the ids already held in cached manifests and remembered
  // candidates.
  EXPECT_EQ(trailerCandidateID("apple", "https://trailers.apple.com/x"), "apple-295eed65e4d5876f");
  EXPECT_EQ(trailerCandidateID("local", "t-1"), "local-88c39d4a8eae11e5");

  // Both arguments are trimmed before the choice: a title of one space counts as empty and lets
  // the candidate's name through.
  EXPECT_EQ(trailerTitle(" Alien ", "Teaser"), "Alien trailer");
  EXPECT_EQ(trailerTitle(" ", " Teaser "), "Teaser");
  EXPECT_EQ(trailerTitle("", ""), "Trailer");
}

// Ten inputs go in, five remote links and five local items, and five candidates come out.
TEST(TrailerCandidates, OrderAcrossTheFourProvidersWithoutDuplicates) {
  // The Vimeo link is dropped in spite of its name, since the provider is decided by the link.
  // "Teaser again" has the same link as "Teaser" and so the same id, and the first name stays.
  const std::string item = R"({"Name":" Alien ","RemoteTrailers":[
      {"Url":"https://youtu.be/teaser","Name":"Teaser"},
      {"Url":"https://vimeo.com/1","Name":"Official Trailer"},
      {"Url":" https://youtu.be/main ","Name":"Official Trailer"},
      {"Url":"https://youtu.be/teaser","Name":"Teaser again"},
      {"Url":"https://trailers.apple.com/alien","Name":"Trailer 2"}]})";
  // An item without an Id, or with a number as its Id, cannot become a candidate. The second "t-1"
  // is a duplicate even though its name differs, because the id is hashed from the provider and
  // the Emby id alone.
  const std::vector<std::string> local = {R"j({"Id":"t-1","Name":"Alien (Trailer)"})j",
                                          R"({"Name":"no id"})", R"({"Id":7})",
                                          R"({"Id":"t-1","Name":"the same item"})",
                                          R"({"Id":"t-2","Name":"Featurette"})"};
  const TrailerManifest m = buildTrailerManifest("m-1", &item, &local);
  EXPECT_EQ(m.SubjectID, "m-1");
  EXPECT_EQ(m.Title, "Alien");
  std::vector<std::string> order;
  for (const auto& c : m.Candidates) order.push_back(c.Provider + " " + c.Name);
  // The priorities are 0, 10, 20, 20 and 30. The two local trailers tie, and the stable sort
  // leaves them in Emby's order.
  EXPECT_THAT(order, ::testing::ElementsAre("apple Trailer 2", "youtube Official Trailer",
                                            "local Alien (Trailer)", "local Featurette",
                                            "youtube Teaser"));
  // The link had spaces around it in the item. It is stored trimmed, and the id matches that of
  // the trimmed form.
  EXPECT_EQ(m.Candidates[1].SourceURL, "https://youtu.be/main");
  EXPECT_EQ(m.Candidates[1].ID, trailerCandidateID("youtube", "https://youtu.be/main"));
  EXPECT_EQ(m.Candidates[2].LocalItem, local[0]);
  EXPECT_EQ(m.Candidates[2].ID, trailerCandidateID("local", "t-1"));

  // The manifest survives its cached form byte for byte.
  std::string cached;
  platform::json::Writer w(cached);
  writeJSON(w, m);
  auto back = decodeTrailerManifest(cached);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The defaulted operator== compares all members, so a field that the writer or the decoder
  // forgets fails here as long as the manifest above gives it a value other than its default.
  EXPECT_EQ(*back, m);

  // Only links elsewhere, no local trailers: nothing to offer, an empty list.
  const std::string elsewhere = R"({"Name":"X","RemoteTrailers":[{"Url":"https://vimeo.com/2"}]})";
  const std::vector<std::string> none;
  EXPECT_TRUE(buildTrailerManifest("m-2", &elsewhere, &none).Candidates.empty());
  std::string empty;
  platform::json::Writer ew(empty);
  // An empty list is written as [] and not left out, so "nothing to offer" is itself a value that
  // can be cached.
  writeJSON(ew, buildTrailerManifest("m-2", &elsewhere, &none));
  EXPECT_EQ(empty, R"({"subjectId":"m-2","title":"X","candidates":[]})");
}

// Gives one movie a trailer of each rank. The order is Apple (0), official YouTube (10), local
// (20), teaser (30), and the tests below exclude candidates from the front of it to reach the
// later ones.
class TrailersTest : public MediaTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so that whatever it builds from cfg already has the ten
    // minutes. The manifest's lifetime in Redis is checked against this value.
    cfg.ItemTTL = std::chrono::minutes(10);
    MediaTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so without this
    // test the lines below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeEmby.setRemoteTrailers(
        id, {{"https://youtu.be/teaser", "Teaser"},
             {"https://www.youtube.com/watch?v=main", "Official Trailer"},
             {"https://trailers.apple.com/t", "Trailer"}}));
    ASSERT_TRUE(fakeEmby.clearLocalTrailers(id));
    localId = fakeEmby.addLocalTrailer(id, "Local Trailer");
    ASSERT_FALSE(localId.empty());
    // The spaces around the name let the "Alien trailer" titles below prove that it is trimmed on
    // the way through the endpoint.
    ASSERT_TRUE(fakeEmby.renameItem(id, " Alien "));
    // Starts the request log afresh, because the tests compare exact request counts.
    fakeEmby.clearRequests();
  }
  std::string itemPath() { return "/Users/" + session.EmbyUserID + "/Items/" + id; }
  std::string localPath() { return itemPath() + "/LocalTrailers"; }
  // The viewer's id is part of the key: a manifest is never shared between viewers.
  std::string manifestKey() { return "u:" + session.EmbyUserID + ":trailers:v2:" + id; }
  platform::http::ResponseRecorder resolve(std::string body) {
    return call("POST", "/v1/items/" + id + "/trailers/resolve", std::move(body));
  }
  platform::http::ResponseRecorder report(std::string body) {
    return call("POST", "/v1/items/" + id + "/trailers/report", std::move(body));
  }
  // Gives "" for a body that is not JSON or has no such member, so an error answer fails the
  // comparison in the test instead of crashing it.
  std::string candidateOf(const platform::http::ResponseRecorder& r) {
    auto doc = platform::json::parse(r.body());
    if (!doc) return "";
    auto v = doc->root().find("candidateId");
    return v ? std::string(v->asString().value_or("")) : "";
  }

  const std::string id = fakeEmby.ids("Movie").at(7);
  // These ids are hashed from the links, so the strings must stay identical to those given to
  // setRemoteTrailers in SetUp.
  const std::string apple = trailerCandidateID("apple", "https://trailers.apple.com/t");
  const std::string official =
      trailerCandidateID("youtube", "https://www.youtube.com/watch?v=main");
  const std::string teaser = trailerCandidateID("youtube", "https://youtu.be/teaser");
  // Known only once SetUp has added the trailer, which is why the tests work out the local
  // candidate's id themselves.
  std::string localId;
};

TEST_F(TrailersTest, AvailabilityFromBothSourcesCachedForTheViewer) {
  auto r = get("/v1/items/" + id + "/trailers");
  EXPECT_EQ(r.code(), 200);
  // Four candidates but three providers: YouTube is listed once, at the place of its best
  // candidate, ahead of "local" because the official trailer ranks 10 against 20.
  EXPECT_EQ(r.body(), "{\"available\":true,\"providers\":[\"apple\",\"youtube\",\"local\"]}\n");
  EXPECT_EQ(fakeEmby.requests("GET", localPath()).size(), 1u);
  auto items = fakeEmby.requests("GET", itemPath());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].query.get("Fields"), "RemoteTrailers");
  EXPECT_EQ(items[0].token(), session.EmbyToken);

  auto [value, ttl] = stored(manifestKey());
  // The local item is embedded as a JSON object and not as a quoted string.
  EXPECT_THAT(value, HasSubstr("\"localItem\":{"));
  // ItemTTL is 600 seconds; the lower bound leaves 100 seconds for a slow run.
  EXPECT_GT(ttl, 500);
  EXPECT_LE(ttl, 600);

  fakeEmby.clearRequests();
  EXPECT_EQ(get("/v1/items/" + id + "/trailers").body(), r.body());
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(TrailersTest, OneSourceFailingServesTheOtherWithoutCaching) {
  // The fault is good for two calls, one for each round of the loop, so both rounds see only the
  // local source.
  fakeEmby.addFault({.method = "GET", .path = itemPath(), .times = 2, .status = 500});
  for (int k = 0; k < 2; ++k) {
    auto r = get("/v1/items/" + id + "/trailers");
    EXPECT_EQ(r.body(), "{\"available\":true,\"providers\":[\"local\"]}\n");
    // -2 is Redis's TTL answer for a key that does not exist. Caching the partial manifest would
    // hide the remote trailers for the whole ItemTTL after Emby recovers.
    EXPECT_EQ(stored(manifestKey()).second, -2);
  }
  // Each request asked both sources again.
  EXPECT_EQ(fakeEmby.requests("GET", localPath()).size(), 2u);
  EXPECT_EQ(fakeEmby.requests("GET", itemPath()).size(), 2u);
}

TEST_F(TrailersTest, FailuresWithNothingToOffer) {
  // The surviving source has no candidate: the failed call's error decides.
  ASSERT_TRUE(fakeEmby.clearLocalTrailers(id));
  // The local call succeeds with an empty list, so only the item call's 500 is left to explain the
  // lack of trailers, and it becomes a 502 with the endpoint's own message.
  fakeEmby.addFault({.method = "GET", .path = itemPath(), .times = 1, .status = 500});
  auto partial = get("/v1/items/" + id + "/trailers");
  EXPECT_EQ(partial.code(), 502);
  EXPECT_EQ(partial.body(), "{\"error\":\"could not inspect trailers\"}\n");
  // Both failing: Emby's own answer inside the joined error decides.
  fakeEmby.addFault({.method = "GET", .path = itemPath(), .times = 1, .status = 500});
  fakeEmby.addFault({.method = "GET", .path = localPath(), .times = 1, .status = 404});
  auto both = get("/v1/items/" + id + "/trailers");
  // One call failed with 500 and the other with 404, and the 404 is the one passed on.
  EXPECT_EQ(both.code(), 404);
  EXPECT_EQ(both.body(), "{\"error\":\"not found on the emby server\"}\n");
  EXPECT_EQ(stored(manifestKey()).second, -2);
}

TEST_F(TrailersTest, OnlyLinksElsewhereMeanNoTrailer) {
  ASSERT_TRUE(fakeEmby.setRemoteTrailers(id, {{"https://vimeo.com/9", "Official Trailer"}}));
  ASSERT_TRUE(fakeEmby.clearLocalTrailers(id));
  EXPECT_EQ(get("/v1/items/" + id + "/trailers").body(),
            "{\"available\":false,\"providers\":[]}\n");
  // Availability can say "none" with a plain false, but resolve has to name a candidate, so the
  // same empty manifest becomes a 404 here.
  auto r = resolve("{}");
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.body(), "{\"error\":\"no playable trailer is available\"}\n");
}

TEST_F(TrailersTest, ResolveTakesTheBestCandidateNotExcluded) {
  auto r = resolve("{}");
  EXPECT_EQ(r.code(), 200);
  // For a remote trailer "url" is written although empty, while the item, media source and play
  // session members are left out.
  EXPECT_EQ(r.body(), "{\"candidateId\":\"" + apple +
                          "\",\"provider\":\"apple\",\"url\":\"\",\"sourceUrl\":\"https://"
                          "trailers.apple.com/t\",\"title\":\"Alien trailer\",\"playMethod\":"
                          "\"DirectPlay\"}\n");
  // The excluded id is sent with spaces around it and still matches, so ids are trimmed before
  // they are compared.
  EXPECT_EQ(candidateOf(resolve(R"({"excludedCandidateIds":[" )" + apple + R"( "]})")), official);

  const std::string local = trailerCandidateID("local", localId);
  auto none = resolve(R"({"excludedCandidateIds":[")" + apple + R"(",")" + official + R"(",")" +
                      teaser + R"(",")" + local + R"("]})");
  EXPECT_EQ(none.code(), 404);
  EXPECT_EQ(none.body(), "{\"error\":\"no playable trailer is available\"}\n");

  // An empty body is refused too: a television with nothing to exclude still sends {}. The last
  // body is well-formed JSON and is turned down for its length alone.
  for (const std::string& bad : std::vector<std::string>{"", "[", "not json", R"({"excludedCandidateIds":"x"})",
                          R"({"excludedCandidateIds":[1]})",
                          "{\"excludedCandidateIds\":[\"" + std::string(9000, 'x') + "\"]}"}) {
    auto b = resolve(bad);
    // Cuts the 9000-character body short in a failure message.
    EXPECT_EQ(b.code(), 400) << bad.substr(0, 40);
    EXPECT_EQ(b.body(), "{\"error\":\"invalid trailer request\"}\n");
  }
}

TEST_F(TrailersTest, ALocalTrailerPlaysThroughEmby) {
  const std::string local = trailerCandidateID("local", localId);
  // The teaser is left in on purpose: the local trailer (20) must win against it (30), not merely
  // be the last one standing.
  const std::string remoteOnes =
      R"({"excludedCandidateIds":[")" + apple + R"(",")" + official + R"("]})";
  auto r = resolve(remoteOnes);
  ASSERT_EQ(r.code(), 200) << r.body();
  auto doc = platform::json::parse(r.body());
  ASSERT_TRUE(doc.has_value());
  // "<absent>" tells a missing member from one that is present but empty, which matters for
  // "sourceUrl" below.
  auto member = [&](std::string_view k) {
    auto v = doc->root().find(k);
    return v ? std::string(v->asString().value_or("")) : std::string("<absent>");
  };
  EXPECT_EQ(member("candidateId"), local);
  EXPECT_EQ(member("provider"), "local");
  EXPECT_EQ(member("title"), "Alien trailer");
  EXPECT_EQ(member("itemId"), localId);
  EXPECT_EQ(member("sourceUrl"), "<absent>");
  EXPECT_THAT(member("url"), ::testing::StartsWith(fakeEmby.url()));
  EXPECT_THAT(member("url"), HasSubstr(localId));
  EXPECT_NE(member("mediaSourceId"), "<absent>");
  EXPECT_NE(member("playSessionId"), "<absent>");
  EXPECT_EQ(member("playMethod"), "DirectPlay");
  auto infos = fakeEmby.requests("POST", "/Items/" + localId + "/PlaybackInfo");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].token(), session.EmbyToken);

  // Emby cannot negotiate: the static stream, the trailer as its own media source.
  fakeEmby.addFault(
      {.method = "POST", .path = "/Items/" + localId + "/PlaybackInfo", .status = 500});
  // Built with the same JSON writer as the answer, so the stream URL is escaped alike. There is no
  // playSessionId, because without a negotiation Emby has issued none.
  std::string want;
  platform::json::Writer w(want);
  w.beginObject()
      .key("candidateId").string(local)
      .key("provider").string("local")
      .key("url").string(embyClient->StreamURL(credentials(session), localId))
      .key("title").string("Alien trailer")
      .key("itemId").string(localId)
      .key("mediaSourceId").string(localId)
      .key("playMethod").string("DirectPlay")
      .endObject();
  EXPECT_EQ(resolve(remoteOnes).body(), want + "\n");
}

TEST_F(TrailersTest, AStartedReportPutsItsCandidateFirstForHalfAnHour) {
  // The spaces and capitals check that the fields are trimmed, and that provider and phase are
  // lower-cased, before they are validated, logged and stored.
  auto r = report(R"({"candidateId":" )" + teaser +
                  R"( ","provider":" YouTube ","phase":"Started ","reason":" user pick "})");
  EXPECT_EQ(r.code(), 204);
  EXPECT_EQ(r.body(), "");
  auto line = log.text();
  EXPECT_THAT(line, HasSubstr("trailer playback started"));
  EXPECT_THAT(line, HasSubstr("provider=youtube"));
  EXPECT_THAT(line, HasSubstr("candidate=" + teaser));
  EXPECT_THAT(line, HasSubstr("reason=\"user pick\""));

  // The remembered id has its own key per viewer and item, with 1800 seconds to live whatever the
  // manifest's lifetime is.
  auto [value, ttl] = stored("u:" + session.EmbyUserID + ":trailer-success:v1:" + id);
  EXPECT_EQ(value, teaser);
  EXPECT_GT(ttl, 1700);
  EXPECT_LE(ttl, 1800);

  // The teaser ranks last by priority, so only the remembered report can have brought it to the
  // front.
  EXPECT_EQ(candidateOf(resolve("{}")), teaser);
  // Excluded, the usual order holds.
  EXPECT_EQ(candidateOf(resolve(R"({"excludedCandidateIds":[")" + teaser + R"("]})")), apple);

  // Other phases are logged only.
  EXPECT_EQ(report(R"({"candidateId":")" + official +
                   R"(","provider":"youtube","phase":"failed"})").code(), 204);
  EXPECT_THAT(log.text(), HasSubstr("trailer playback failed"));
  // A failed report for another candidate neither replaces nor clears the remembered one.
  EXPECT_EQ(candidateOf(resolve("{}")), teaser);
}

TEST_F(TrailersTest, ReportsThatAreNotUnderstood) {
  // The bodies fail for different reasons: no JSON, an array, an unknown phase, a blank candidate,
  // an empty provider, and a phase that is not a string.
  for (std::string bad : {"", "[]", R"({"candidateId":"c","provider":"youtube","phase":"paused"})",
                          R"({"candidateId":" ","provider":"youtube","phase":"started"})",
                          R"({"candidateId":"c","provider":"","phase":"started"})",
                          R"({"candidateId":"c","provider":"youtube","phase":7})"}) {
    auto r = report(bad);
    EXPECT_EQ(r.code(), 400) << bad;
    EXPECT_EQ(r.body(), "{\"error\":\"invalid trailer report\"}\n");
  }
  // Two of the refused bodies do say "started", so this shows that validation comes before the
  // candidate is remembered.
  EXPECT_EQ(stored("u:" + session.EmbyUserID + ":trailer-success:v1:" + id).second, -2);
}

}  // namespace
}  // namespace halvo::api::testing
