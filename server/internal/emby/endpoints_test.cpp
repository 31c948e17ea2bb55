// Every Emby operation against the stand-in: what goes out (method, path, sorted query,
// headers, body) as the stand-in recorded it, and what comes back.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "emby/client.h"
#include "platform/json/json.h"
#include "testing/fake_emby.h"

namespace halvo::emby {
namespace {

using testing::FakeEmby;
using testing::FakeEmbyDevice;
using testing::RecordedRequest;

// Members are initialised in declaration order and depend on it: the client needs the address of
// emby, the token comes from a sign-in on emby, and cred copies userId and token. Moving emby or
// token further down would read members that do not exist yet.
class EndpointsTest : public ::testing::Test {
 protected:
  // By now the member initialisers have run, so this reports on a server that is already in use. A
  // fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(emby.status()); }

  // at() throws when the catalogue holds fewer items than a test assumes, so a wrong index fails
  // the test instead of reading past the list.
  std::string movie(std::size_t i) const { return emby.ids("Movie").at(i); }
  std::string series(std::size_t i) const { return emby.ids("Series").at(i); }
  const std::string& u() const { return userId; }

  // The only request recorded since the last clear.
  RecordedRequest only() {
    // The list is copied before the record is cleared, so the returned request stays valid. With
    // nothing recorded, a default request comes back and the caller's comparisons fail instead of
    // touching front() of an empty list.
    auto all = emby.requests();
    EXPECT_EQ(all.size(), 1u);
    emby.clearRequests();
    return all.empty() ? RecordedRequest{} : all.front();
  }

  FakeEmby emby;
  // The public address is not the fake server's own, so a request built on publicURL instead of
  // baseURL would never show up in its record.
  Client client{
      {.baseURL = emby.url(), .publicURL = "https://media.example.org", .gatewayVersion = "1.2.3"}};
  std::string userId = emby.userID("alice");
  std::string token = emby.signIn("alice", "tv-1");
  // These device values come back inside the X-Emby-Authorization header that the table test
  // compares: DeviceName as Device, DeviceID as DeviceId and ClientVersion as Version.
  Credentials cred{.UserID = userId,
                   .Token = token,
                   .DeviceID = "tv-1",
                   .DeviceName = "Living Room",
                   .ClientVersion = "2.0.1"};
  Context ctx = Context::background();
};

// One row: the call, then what the stand-in must have received.
struct Sent {
  // Added to each expectation in the loop, since a line number alone would not tell which row
  // failed.
  std::string name;
  std::function<bool()> call;  // true when the call succeeded
  std::string method;
  std::string path;
  std::string rawQuery;
  std::string body;  // exact bytes; "-" skips the check
};

// The rows share one server and one token, so their order matters. Logout has to stay last,
// because a row after it would send a token that Emby no longer accepts.
TEST_F(EndpointsTest, EveryOperationSendsWhatEmbyExpects) {
  // The lambdas capture these by reference, so they must outlive rows. The favourite, played and
  // hide rows all change m1.
  const std::string m0 = movie(0), m1 = movie(1), s0 = series(0);
  // Receives the bytes of the trickplay and subtitle rows. Only the requests are checked here, so
  // its content is neither compared nor cleared between rows.
  std::string out;
  const std::vector<Sent> rows = {
      {"Items",
       [&] {
         // The keys are set out of order on purpose of the check: Recursive, IncludeItemTypes,
         // Limit must leave as IncludeItemTypes, Limit, Recursive. The user travels in the path
         // here, not in the query.
         Values q;
         q.set("Recursive", "true");
         q.set("IncludeItemTypes", "Movie");
         q.set("Limit", "2");
         return client.Items(ctx, cred, q).has_value();
       },
       "GET", "/Users/" + u() + "/Items", "IncludeItemTypes=Movie&Limit=2&Recursive=true", ""},
      {"ResumeItems",
       [&] {
         Values q;
         q.set("MediaTypes", "Video");
         return client.ResumeItems(ctx, cred, q).has_value();
       },
       "GET", "/Users/" + u() + "/Items/Resume", "MediaTypes=Video", ""},
      {"NextUp",
       [&] {
         // The caller sets only Limit. The client adds UserId, and it sorts after Limit in the
         // expected query.
         Values q;
         q.set("Limit", "5");
         return client.NextUp(ctx, cred, q).has_value();
       },
       "GET", "/Shows/NextUp", "Limit=5&UserId=" + u(), ""},
      {"ReadResumeItems",
       [&] {
         // Expects the same request as ResumeItems, just as ReadNextUp below expects the same as
         // NextUp. The two names of each pair must not drift apart on the wire.
         Values q;
         q.set("MediaTypes", "Video");
         return client.ReadResumeItems(ctx, cred, q).has_value();
       },
       "GET", "/Users/" + u() + "/Items/Resume", "MediaTypes=Video", ""},
      {"ReadNextUp",
       [&] {
         Values q;
         q.set("Limit", "5");
         return client.ReadNextUp(ctx, cred, q).has_value();
       },
       "GET", "/Shows/NextUp", "Limit=5&UserId=" + u(), ""},
      {"Similar",
       [&] {
         Values q;
         q.set("Limit", "3");
         return client.Similar(ctx, cred, m0, q).has_value();
       },
       "GET", "/Items/" + m0 + "/Similar", "Limit=3&UserId=" + u(), ""},
      {"Episodes",
       [&] {
         // The series goes into the path and the season stays a query value, with UserId added by
         // the client as for NextUp.
         Values q;
         q.set("Season", "1");
         return client.Episodes(ctx, cred, s0, q).has_value();
       },
       "GET", "/Shows/" + s0 + "/Episodes", "Season=1&UserId=" + u(), ""},
      {"LocalTrailers", [&] { return client.LocalTrailers(ctx, cred, m0).has_value(); }, "GET",
       "/Users/" + u() + "/Items/" + m0 + "/LocalTrailers", "", ""},
      {"Item with fields",
       [&] { return client.Item(ctx, cred, m0, "ProviderIds,SeriesId").has_value(); }, "GET",
       "/Users/" + u() + "/Items/" + m0, "Fields=ProviderIds%2CSeriesId", ""},
      {"Item without fields", [&] { return client.Item(ctx, cred, m0, "").has_value(); }, "GET",
       "/Users/" + u() + "/Items/" + m0, "", ""},
      {"SetFavorite true", [&] { return client.SetFavorite(ctx, cred, m1, true).has_value(); },
       "POST", "/Users/" + u() + "/FavoriteItems/" + m1, "", ""},
      {"SetFavorite false", [&] { return client.SetFavorite(ctx, cred, m1, false).has_value(); },
       "DELETE", "/Users/" + u() + "/FavoriteItems/" + m1, "", ""},
      {"SetPlayed true", [&] { return client.SetPlayed(ctx, cred, m1, true).has_value(); }, "POST",
       "/Users/" + u() + "/PlayedItems/" + m1, "", ""},
      {"SetPlayed false", [&] { return client.SetPlayed(ctx, cred, m1, false).has_value(); },
       "DELETE", "/Users/" + u() + "/PlayedItems/" + m1, "", ""},
      {"HideFromResume", [&] { return client.HideFromResume(ctx, cred, m1).has_value(); }, "POST",
       "/Users/" + u() + "/Items/" + m1 + "/HideFromResume", "Hide=true", ""},
      {"RefreshItem", [&] { return client.RefreshItem(ctx, cred, m0).has_value(); }, "POST",
       "/Items/" + m0 + "/Refresh",
       "ImageRefreshMode=None&MetadataRefreshMode=Default&Recursive=false&ReplaceAllImages=false&"
       "ReplaceAllMetadata=false",
       ""},
      {"ReportPlayback started",
       [&] {
         // The event name "ignored" must not reach the body of a start report. A position of 0 is
         // still written out, not dropped as a default.
         return client
             .ReportPlayback(ctx, cred, "started", m0, "mediasource_" + m0, "ps-1", "DirectPlay",
                             "ignored", 0, false)
             .has_value();
       },
       "POST", "/Sessions/Playing", "",
       R"({"CanSeek":true,"IsMuted":false,"IsPaused":false,"ItemId":")" + m0 +
           R"(","MediaSourceId":"mediasource_)" + m0 +
           R"(","PlayMethod":"DirectPlay","PlaySessionId":"ps-1","PositionTicks":0})"},
      {"ReportPlayback progress",
       [&] {
         // Only the progress report carries EventName, and it does so even when the name is empty.
         // The position 123456789012 does not fit in 32 bits, so a narrowing conversion on the way
         // would change the expected body.
         return client
             .ReportPlayback(ctx, cred, "progress", m0, "", "", "Transcode", "", 123456789012, true)
             .has_value();
       },
       "POST", "/Sessions/Playing/Progress", "",
       R"({"CanSeek":true,"EventName":"","IsMuted":false,"IsPaused":true,"ItemId":")" + m0 +
           R"(","MediaSourceId":"","PlayMethod":"Transcode","PlaySessionId":"","PositionTicks":123456789012})"},
      {"ReportPlayback stopped",
       [&] {
         // "TimeUpdate" is passed but must be absent from the body, which shows that the phase,
         // not the argument, decides whether EventName is written.
         return client
             .ReportPlayback(ctx, cred, "stopped", m0, "ms", "ps", "DirectStream", "TimeUpdate", 5,
                             false)
             .has_value();
       },
       "POST", "/Sessions/Playing/Stopped", "",
       R"({"CanSeek":true,"IsMuted":false,"IsPaused":false,"ItemId":")" + m0 +
           R"(","MediaSourceId":"ms","PlayMethod":"DirectStream","PlaySessionId":"ps","PositionTicks":5})"},
      {"ImageResponse",
       [&] {
         // No UserId is added to image requests: the query holds just the two values set here.
         Values q;
         q.set("maxWidth", "300");
         q.set("tag", "abc");
         return client.ImageResponse(ctx, cred, m0, "Primary", q).has_value();
       },
       "GET", "/Items/" + m0 + "/Images/Primary", "maxWidth=300&tag=abc", ""},
      {"TrickplayBytes",
       [&] { return client.TrickplayBytes(ctx, cred, m0, 320, 0, 63, out).has_value(); }, "GET",
       "/Videos/" + m0 + "/index.bif", "Width=320", ""},
      {"SubtitleBytes",
       [&] { return client.SubtitleBytes(ctx, cred, m0, "mediasource_" + m0, 2, out).has_value(); },
       "GET", "/Videos/" + m0 + "/mediasource_" + m0 + "/Subtitles/2/Stream.srt", "", ""},
      {"SubtitleBytes without a media source",
       [&] { return client.SubtitleBytes(ctx, cred, m0, "", 2, out).has_value(); }, "GET",
       "/Videos/" + m0 + "/" + m0 + "/Subtitles/2/Stream.srt", "", ""},
      {"Users", [&] { return client.Users(ctx, cred).has_value(); }, "GET", "/Users", "", ""},
      {"Logout", [&] { return client.Logout(ctx, cred).has_value(); }, "POST", "/Sessions/Logout",
       "", ""},
  };
  // Empties the record so that the first row's count of one covers its own request alone. After
  // that, only() clears after every row.
  emby.clearRequests();
  for (const auto& row : rows) {
    // EXPECT instead of ASSERT lets the remaining rows run after a failure. Because only() demands
    // exactly one request, an operation that quietly sent a second one would fail too.
    EXPECT_TRUE(row.call()) << row.name;
    RecordedRequest r = only();
    EXPECT_EQ(r.method, row.method) << row.name;
    EXPECT_EQ(r.path, row.path) << row.name;
    EXPECT_EQ(r.rawQuery, row.rawQuery) << row.name;
    EXPECT_EQ(r.token(), token) << row.name;
    EXPECT_EQ(r.header.get("Accept"), "application/json") << row.name;
    // Viewer credentials identify the client as HlvATV, with the device and version taken from
    // cred. Calls made as the gateway use another identity, as the Ping test shows.
    EXPECT_EQ(
        r.header.get("X-Emby-Authorization"),
        R"(MediaBrowser Client="HlvATV", Device="Living Room", DeviceId="tv-1", Version="2.0.1")")
        << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    // The header must be there exactly when a body is. POST rows without a body, such as SetPlayed
    // true, therefore must not announce JSON.
    EXPECT_EQ(r.header.has("Content-Type"), !row.body.empty()) << row.name;
    if (!row.body.empty()) {
      EXPECT_EQ(r.header.get("Content-Type"), "application/json") << row.name;
    }
  }
  // The logout at the end ended the token's Emby session.
  EXPECT_FALSE(emby.tokenValid(token));
}

TEST_F(EndpointsTest, AuthenticateSendsNoTokenAndChecksTheAnswer) {
  // UserID and Token are filled in to prove that a sign-in uses neither: the user comes from the
  // name and password, and the request carries no token header. The device fields do count.
  Credentials tv{.UserID = "ignored",
                 .Token = "ignored",
                 .DeviceID = "tv-9",
                 .DeviceName = "Bedroom",
                 .ClientVersion = "2.1"};
  auto res = client.Authenticate(ctx, tv, "alice", "alice-password");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->User.ID, u());
  EXPECT_EQ(res->User.Name, "alice");
  EXPECT_EQ(res->ServerID, emby.serverID());
  // Asks the server itself whether the token is live, so a token that was merely parsed from the
  // answer is not enough.
  EXPECT_TRUE(emby.tokenValid(res->AccessToken));

  auto sent = emby.requests("POST", "/Users/AuthenticateByName");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header.has("X-Emby-Token"));
  EXPECT_EQ(sent[0].header.get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"Pw":"alice-password","Username":"alice"})");
  // The device identity is sent even though the token is not, which is how the new session gets
  // tied to tv-9.
  EXPECT_EQ(sent[0].authorization().at("DeviceId"), "tv-9");
  // Emby now lists the television among its devices.
  bool listed = false;
  for (const auto& d : emby.devices()) listed = listed || d.reportedDeviceId == "tv-9";
  EXPECT_TRUE(listed);

  // Texts are escaped as JSON, never spliced.
  (void)client.Authenticate(ctx, tv, "x\"<y>", "p\\w&");
  EXPECT_EQ(emby.requests().back().body, R"({"Pw":"p\\w\u0026","Username":"x\"\u003cy\u003e"})");

  auto refused = client.Authenticate(ctx, tv, "alice", "wrong");
  ASSERT_FALSE(refused);
  // as<APIError>() gives a null pointer for any other kind of error, so this is asserted before
  // the status is read through it.
  ASSERT_NE(refused.error().as<APIError>(), nullptr);
  EXPECT_EQ(refused.error().as<APIError>()->StatusCode, 401);

  // A 200 answer is not enough for success. One body lacks the token and the other the user's id,
  // and both must end in the same error.
  for (std::string body :
       {R"({"User":{"Id":"1"},"AccessToken":""})", R"({"User":{"Id":""},"AccessToken":"t"})"}) {
    emby.addFault({.path = "/Users/AuthenticateByName", .status = 200, .body = body});
    auto empty = client.Authenticate(ctx, tv, "alice", "alice-password");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "emby: authentication returned no access token");
  }
}

TEST_F(EndpointsTest, DeleteDeviceRemovesEveryMatchInOrderAndStopsAtAFailure) {
  // Three entries share the reported id tv-dup, one of them with an empty id of its own, and a
  // fourth belongs to another device. Matching is on reportedDeviceId, while deletion goes by id.
  emby.addDevice({.id = "a", .reportedDeviceId = "tv-dup"});
  emby.addDevice({.id = "", .reportedDeviceId = "tv-dup"});
  emby.addDevice({.id = "b", .reportedDeviceId = "tv-dup"});
  emby.addDevice({.id = "c", .reportedDeviceId = "tv-other"});
  // Device management runs with the API key as its token and with Gateway set, not with a viewer's
  // sign-in.
  Credentials service{.UserID = u(),
                      .Token = emby.apiKey(),
                      .DeviceID = "halvo-gateway",
                      .DeviceName = "HlvGateway",
                      .Gateway = true};
  emby.clearRequests();
  ASSERT_TRUE(client.DeleteDevice(ctx, service, "tv-dup"));
  auto sent = emby.requests();
  // One listing plus two deletions. The match with the empty id gets no request, since there is no
  // id to put into the query.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /Devices");
  EXPECT_EQ(sent[1].method + " " + sent[1].path + "?" + sent[1].rawQuery, "DELETE /Devices?Id=a");
  EXPECT_EQ(sent[2].method + " " + sent[2].path + "?" + sent[2].rawQuery, "DELETE /Devices?Id=b");
  // The listing and both deletions must carry the API key.
  for (const auto& r : sent) EXPECT_EQ(r.token(), emby.apiKey());
  std::vector<std::string> left;
  for (const auto& d : emby.devices()) left.push_back(d.id);
  // Entry "1" was on the server before this test added its four. The entry with the empty id
  // survives, and so does the unrelated "c".
  EXPECT_EQ(left, (std::vector<std::string>{"1", "", "c"}));

  emby.clearRequests();
  // No match counts as success: the listing is sent, nothing is deleted, and removing a device
  // that is already gone is no error.
  EXPECT_TRUE(client.DeleteDevice(ctx, service, "nobody"));
  EXPECT_EQ(emby.requests().size(), 1u);

  emby.addDevice({.id = "d", .reportedDeviceId = "tv-two"});
  emby.addDevice({.id = "e", .reportedDeviceId = "tv-two"});
  // Makes the deletion fail while the listing still works, because the fault is limited to the
  // DELETE method.
  emby.addFault({.method = "DELETE", .path = "/Devices", .status = 500, .body = "boom"});
  emby.clearRequests();
  auto failed = client.DeleteDevice(ctx, service, "tv-two");
  ASSERT_FALSE(failed);
  // The text joins the status and the answer's body. Device "e" is never asked for once "d" has
  // failed.
  EXPECT_EQ(failed.error().message(), "emby: status 500: boom");
  EXPECT_EQ(emby.requests().size(), 2u);  // the listing and the first deletion only
}

TEST_F(EndpointsTest, ResultsComeBackAsEmbySentThem) {
  // The item exactly as the stand-in wrote it, non-ASCII and HTML characters untouched.
  const std::string odd = movie(3);
  // Item returns the JSON text itself and not a parsed structure, so it can be compared with the
  // server's text byte for byte.
  auto item = client.Item(ctx, cred, odd, "");
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, *emby.itemJSON(odd, "alice"));
  // Makes sure the chosen movie really has such characters in its name. Without them the
  // comparison above would say nothing about escaping.
  EXPECT_NE(item->find(R"("Name":"Amélie & the Café <Noir>")"), std::string::npos);

  Values q;
  q.set("Recursive", "true");
  q.set("IncludeItemTypes", "Movie,Series,Episode");
  q.set("Limit", "7");
  auto page = client.Items(ctx, cred, q);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items.size(), 7u);
  // The total counts everything that matches, not the page: Limit is 7, yet the figure equals the
  // whole catalogue.
  EXPECT_EQ(page->TotalRecordCount, static_cast<std::int64_t>(emby.itemCount()));
  // Items stay as separate raw texts, so each must be valid JSON on its own once it is cut out of
  // the page.
  for (const auto& raw : page->Items) EXPECT_TRUE(platform::json::valid(raw)) << raw;
  // The same query is sent again with counting switched off. The total then reads 0 although items
  // do match, so 0 is no proof of an empty result.
  q.set("EnableTotalRecordCount", "false");
  EXPECT_EQ(client.Items(ctx, cred, q)->TotalRecordCount, 0);

  auto resume = client.ResumeItems(ctx, cred, {});
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Items.size(), 4u);

  // NextUp, Similar and Episodes set the caller's UserId, replacing what was there.
  Values next;
  next.set("UserId", "someone-else");
  auto up = client.NextUp(ctx, cred, next);
  ASSERT_TRUE(up);
  // The query is changed in place. A single value shows that "someone-else" was replaced and not
  // joined by a second UserId, and a caller who reuses the object keeps the new value.
  EXPECT_EQ(next.values("UserId").size(), 1u);
  EXPECT_EQ(next.get("UserId"), u());
  EXPECT_FALSE(up->Items.empty());

  Values season;
  season.set("Season", "1");
  auto eps = client.Episodes(ctx, cred, series(1), season);
  ASSERT_TRUE(eps);
  EXPECT_EQ(season.get("UserId"), u());
  ASSERT_FALSE(eps->Items.empty());
  // Reads typed fields out of one raw item. ParentIndexNumber is the season, so it has to agree
  // with the Season=1 asked for above.
  auto first = Summarise(eps->Items.front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "Episode");
  EXPECT_EQ(first->ParentIndexNumber, 1);
  EXPECT_EQ(first->IndexNumber, 1);
  EXPECT_EQ(first->Name, "Pilot");
  EXPECT_GT(first->RunTimeTicks, 0);

  Values similar;
  // An empty query gains the UserId as well, so the caller need not prepare one.
  EXPECT_TRUE(client.Similar(ctx, cred, movie(0), similar));
  EXPECT_EQ(similar.get("UserId"), u());

  auto trailers = client.LocalTrailers(ctx, cred, movie(0));
  ASSERT_TRUE(trailers);
  EXPECT_EQ(trailers->Items.size(), 1u);
  EXPECT_EQ(trailers->TotalRecordCount, 1);
  // A movie without trailers is a success with an empty list and a total of 0, not an error.
  auto none = client.LocalTrailers(ctx, cred, movie(1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->TotalRecordCount, 0);

  auto users = client.Users(ctx, cred);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 4u);
  EXPECT_EQ((*users)[3].Name, "dave");
  // Disabled users are part of the list and are told apart by Policy.IsDisabled. A caller who
  // wants active users has to filter.
  EXPECT_TRUE((*users)[3].Policy.IsDisabled);
  EXPECT_FALSE((*users)[0].Policy.IsDisabled);

  auto fav = client.SetFavorite(ctx, cred, movie(1), true);
  ASSERT_TRUE(fav);
  // Both ends are checked: the returned text shows the new state, and the server's own data
  // confirms that it was stored.
  EXPECT_NE(fav->find(R"("IsFavorite":true)"), std::string::npos);
  EXPECT_TRUE(emby.userData("alice", movie(1)).favorite);
  ASSERT_TRUE(client.SetPlayed(ctx, cred, movie(1), true));
  EXPECT_TRUE(emby.userData("alice", movie(1)).played);

  auto missing = client.Item(ctx, cred, "no-such-item", "");
  ASSERT_FALSE(missing);
  // An error status from Emby arrives as an APIError that keeps the code, so callers can tell a
  // missing item from other failures.
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);
}

TEST_F(EndpointsTest, UnknownPlaybackPhaseSendsNothing) {
  emby.clearRequests();
  // The phase selects the path, so an unknown one is refused before anything is sent. The message
  // quotes it to make the bad value visible.
  auto res = client.ReportPlayback(ctx, cred, "paused", movie(0), "", "", "", "", 0, true);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), R"(emby: unknown playback phase "paused")");
  EXPECT_TRUE(emby.requests().empty());
}

TEST_F(EndpointsTest, ImageResponseHandsOverTheOpenAnswer) {
  Values q;
  q.set("MaxWidth", "200");
  // Unlike Item, which returns text, this gives the caller the answer with its status and headers,
  // and the body is read afterwards with readAll().
  auto img = client.ImageResponse(ctx, cred, movie(0), "Primary", q);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->status(), 200);
  EXPECT_EQ(img->headers().get("Content-Type"), "image/jpeg");
  auto body = img->readAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->substr(0, 2), "\xFF\xD8");

  auto missing = client.ImageResponse(ctx, cred, movie(1), "Logo", {});  // odd movies have no logo
  // An error status does not come back as an open answer: the caller gets an APIError and has no
  // body to deal with.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);
}

TEST_F(EndpointsTest, TrickplayBytesReadsOnlyTheAskedRange) {
  const std::string id = movie(0);
  std::string full;
  // The end is the largest int64. With a start of 0, a length computed as to - from + 1 would not
  // fit in the type, so this also covers that edge.
  ASSERT_TRUE(
      client.TrickplayBytes(ctx, cred, id, 320, 0, std::numeric_limits<std::int64_t>::max(), full));
  // The header case below takes the first 64 bytes of this text, so a shorter file would make it
  // meaningless.
  ASSERT_GT(full.size(), 64u);
  // The literal is split after \x89 because B is a hex digit: written in one piece, the escape
  // would swallow it and name a different character.
  EXPECT_EQ(full.substr(0, 8),
            "\x89"
            "BIF\r\n\x1a\n");

  struct Case {
    std::string name;
    std::int64_t from, to;
    bool ignoreRange;
    std::string want;
  };
  // Both ends are inclusive: 100 to 199 is 199 - 100 + 1 = 100 bytes, and 10 to 10 is one. When
  // the server ignores the range, the caller gets bytes 0 to 99, so the length is capped but the
  // offset is lost.
  const std::vector<Case> cases = {
      {"header", 0, 63, false, full.substr(0, 64)},
      {"middle", 100, 199, false, full.substr(100, 100)},
      {"one byte", 10, 10, false, full.substr(10, 1)},
      {"range ignored: only the length from the start", 100, 199, true, full.substr(0, 100)},
      {"last below first: nothing read", 50, 49, false, ""},
  };
  for (const auto& c : cases) {
    if (c.ignoreRange) emby.addFault({.path = "/Videos/" + id + "/index.bif", .ignoreRange = true});
    emby.clearRequests();
    // The text put in beforehand must survive, which proves that the bytes are appended to the
    // caller's string and do not replace it.
    std::string got = "kept:";
    ASSERT_TRUE(client.TrickplayBytes(ctx, cred, id, 320, c.from, c.to, got)) << c.name;
    EXPECT_EQ(got, "kept:" + c.want) << c.name;
    auto sent = emby.requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // The range is sent as given in every case, even 50-49, where nothing is to be read.
    EXPECT_EQ(sent[0].header.get("Range"),
              "bytes=" + std::to_string(c.from) + "-" + std::to_string(c.to));
  }

  emby.clearRequests();
  std::string none;
  // A negative start is refused before any request is made, in contrast to the reversed range
  // above.
  auto negative = client.TrickplayBytes(ctx, cred, id, 320, -1, 10, none);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(emby.requests().empty());

  auto absent = client.TrickplayBytes(ctx, cred, id, 640, 0, 63, none);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().as<APIError>()->StatusCode, 404);

  // A body cut short: what arrived is kept with the read error.
  emby.addFault({.path = "/Videos/" + id + "/index.bif", .cutBody = true});
  std::string part;
  // 2000 bytes are asked for and fewer arrive. The call fails, yet part holds a correct beginning
  // of the file, so a caller must look at the result and not at whether the string is filled.
  EXPECT_FALSE(client.TrickplayBytes(ctx, cred, id, 320, 0, 1999, part));
  EXPECT_EQ(part, full.substr(0, part.size()));
  EXPECT_LT(part.size(), 2000u);
}

TEST_F(EndpointsTest, SubtitleBytesRefuseFilesPastFourMebibytes) {
  const std::string id = movie(0);
  std::string srt;
  ASSERT_TRUE(client.SubtitleBytes(ctx, cred, id, "", 2, srt));
  EXPECT_EQ(srt.substr(0, 2), "1\n");
  // 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(kSubtitleLimit, 4'194'304u);

  // An empty media source id is replaced by the item's id, which is why the same id stands twice
  // in the path.
  const std::string path = "/Videos/" + id + "/" + id + "/Subtitles/2/Stream.srt";
  emby.addFault({.path = path, .status = 200, .body = std::string(kSubtitleLimit, 'a')});
  std::string exact;
  // The limit itself is still allowed. One byte more, as in the next fault, is refused.
  ASSERT_TRUE(client.SubtitleBytes(ctx, cred, id, "", 2, exact));
  EXPECT_EQ(exact.size(), kSubtitleLimit);

  emby.addFault({.path = path, .status = 200, .body = std::string(kSubtitleLimit + 1, 'a')});
  std::string big = "kept";
  auto refused = client.SubtitleBytes(ctx, cred, id, "", 2, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "emby: subtitle file larger than 4 MiB");
  // A refused subtitle leaves the caller's string as it was, whereas a trickplay read that breaks
  // off keeps what arrived.
  EXPECT_EQ(big, "kept");

  std::string none;
  auto missing = client.SubtitleBytes(ctx, cred, id, "", 9, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);
}

TEST_F(EndpointsTest, PingIsAnUnauthenticatedGatewayCall) {
  // Nothing is cleared first, so the count in only() also relies on the fixture leaving no request
  // on record.
  ASSERT_TRUE(client.Ping(ctx));
  RecordedRequest r = only();
  EXPECT_EQ(r.method + " " + r.path, "GET /System/Info/Public");
  EXPECT_FALSE(r.header.has("X-Emby-Token"));
  // Without credentials the client speaks as the gateway, and Version is the gatewayVersion given
  // in the fixture.
  EXPECT_EQ(
      r.header.get("X-Emby-Authorization"),
      R"(MediaBrowser Client="HlvGateway", Device="HlvGateway", DeviceId="halvo-gateway", Version="1.2.3")");

  emby.addFault({.path = "/System/Info/Public", .status = 503, .body = "starting"});
  auto down = client.Ping(ctx);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "emby: status 503: starting");
}

TEST(URLs, StreamAndSubtitleURLs) {
  // No server is needed, because these methods only build text. The public address ends in a slash
  // here, and the results must not contain a double one.
  Client client({.baseURL = "http://emby:8096", .publicURL = "https://media.example.org/"});
  Credentials tv{.Token = "tok", .DeviceID = "tv 1"};
  // Path and query are escaped differently: in the path a space becomes %20 and a slash %2F, while
  // in the query a space becomes a plus sign.
  EXPECT_EQ(
      client.StreamURL(tv, "a b/c"),
      "https://media.example.org/Videos/a%20b%2Fc/stream?DeviceId=tv+1&api_key=tok&static=true");
  EXPECT_EQ(client.StreamURL({.Token = "tok"}, "1"),
            "https://media.example.org/Videos/1/stream?DeviceId=&api_key=tok&static=true");

  // Without a media source the item id fills both places, and without a format the file is vtt. A
  // format of blanks, as in the next check, counts as none.
  EXPECT_EQ(client.SubtitleURL(tv, "1", "", 3),
            "https://media.example.org/Videos/1/1/Subtitles/3/Stream.vtt?api_key=tok");
  EXPECT_EQ(client.SubtitleURL(tv, "1", "ms 1", 0, "  "),
            "https://media.example.org/Videos/1/ms%201/Subtitles/0/Stream.vtt?api_key=tok");
  EXPECT_EQ(client.SubtitleURL(tv, "1", "ms", 4, "srt"),
            "https://media.example.org/Videos/1/ms/Subtitles/4/Stream.srt?api_key=tok");
}

TEST(URLs, DeliveryURLAddsTheTokenOnlyForEmby) {
  // Both addresses count as Emby: a URL on either one gets the key, and a relative path is joined
  // to the public one.
  Client client({.baseURL = "http://emby:8096", .publicURL = "https://media.example.org"});
  Credentials tv{.Token = "tok"};
  // Leading slashes collapse, so "//elsewhere.example/x" is a path on the public host and not
  // another host. A key that is already set stays, an empty one is filled in, and the fragment
  // remains at the end. Hosts compare without regard to case and with 443 as the https default,
  // but port 8097 is not 8096.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Videos/1/ms/Subtitles/3/0/Stream.srt",
       "https://media.example.org/Videos/1/ms/Subtitles/3/0/Stream.srt?api_key=tok"},
      {"///Videos/1", "https://media.example.org/Videos/1?api_key=tok"},
      {"Videos/1/x?foo=b&Alpha=1",
       "https://media.example.org/Videos/1/x?Alpha=1&api_key=tok&foo=b"},
      {"  /x?api_key=other&z=1 ", "https://media.example.org/x?api_key=other&z=1"},
      {"/x?api_key=&z=1", "https://media.example.org/x?api_key=tok&z=1"},
      {"/x#t=10", "https://media.example.org/x?api_key=tok#t=10"},
      {"//elsewhere.example/x", "https://media.example.org/elsewhere.example/x?api_key=tok"},
      {"http://emby:8096/videos/1/master.m3u8?b=2",
       "http://emby:8096/videos/1/master.m3u8?api_key=tok&b=2"},
      {"HTTPS://MEDIA.example.org:443/y", "https://MEDIA.example.org:443/y?api_key=tok"},
      // Another host never receives the viewer's token.
      {"https://cdn.example.net/sub.vtt?sig=abc", "https://cdn.example.net/sub.vtt?sig=abc"},
      {"http://emby:8097/x", "http://emby:8097/x"},
      {"https://media.example.org.evil.example/x", "https://media.example.org.evil.example/x"},
      // Nor does a URL whose host a reader could take for another one.
      {"http://evil.example\\@emby:8096/x", "http://evil.example\\@emby:8096/x"},
      {"https://media.example.org\\.evil.example/x", "https://media.example.org\\.evil.example/x"},
      {"http://viewer:pw@emby:8096/x", "http://viewer:pw@emby:8096/x"},
      {"http://@emby:8096/x", "http://@emby:8096/x"},
      {"/Videos\\1/Stream.vtt", "https://media.example.org/Videos%5C1/Stream.vtt"},
      // A text that does not read as a URL comes back joined, without a key.
      {"/bad%zz", "https://media.example.org/bad%zz"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(client.DeliveryURL(tv, in), want) << in;
}

}  // namespace
}  // namespace halvo::emby
