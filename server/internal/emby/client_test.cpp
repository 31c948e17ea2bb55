// How every request to Emby is built (address, escaping, identification headers) and how every
// answer is judged (APIError, decoding, time limits, redirects), against the stand-in Emby.
#include "emby/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/client.h"
#include "testing/fake_emby.h"

namespace halvo::emby {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using testing::FakeEmby;
using testing::FakeEmbyFault;

// Runs a real Client over HTTP against a FakeEmby that is built anew for each test. A typical test
// plants an answer with addFault, makes one call, then judges both sides: the Result the caller
// gets and the request the server recorded. Tests with several calls rely on a planted fault
// answering one request and then being used up, after which the server answers normally again.
// Most paths come from itemsPath(), so the planted address and the looked-up one agree. The first
// test sends nothing and compares header text alone.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a server that did not start is
  // reported with its own message instead of a string of failed calls. The member initialisers,
  // signIn among them, have already run by then.
  void SetUp() override { ASSERT_TRUE(emby.status()) << emby.status().error().message(); }

  // The base address gets three extra slashes, so each test that sends a request also proves that
  // they are trimmed. The 20 s default is far above what a local answer needs; only the time limit
  // test passes a shorter one.
  Client makeClient(std::chrono::milliseconds timeout = 20s,
                    std::string gatewayName = "HlvGateway") {
    return Client({.baseURL = emby.url() + "///",
                   .publicURL = emby.url(),
                   .clientName = "HlvATV",
                   .gatewayClientName = std::move(gatewayName),
                   .gatewayVersion = "1.2.3",
                   .timeout = timeout});
  }
  // The token was issued for device "tv-1", and the same id is announced here. Gateway keeps its
  // default, so these calls identify themselves as the television client.
  Credentials alice() const {
    return {.UserID = emby.userID("alice"),
            .Token = token,
            .DeviceID = "tv-1",
            .DeviceName = "Living Room",
            .ClientVersion = "2.0.1"};
  }
  std::string itemsPath() const { return "/Users/" + emby.userID("alice") + "/Items"; }

  // Must stay declared before token: members are initialised in declaration order, and token's
  // initialiser already calls signIn on this server.
  FakeEmby emby;
  std::string token = emby.signIn("alice", "tv-1");
  Context ctx = Context::background();
};

// Compares the complete header text, so the order of the four parts and their quoting are fixed
// along with the values.
TEST_F(ClientTest, AuthorizationHeaderFallbacksAndCleaning) {
  struct Case {
    std::string name;
    Credentials cred;
    std::string want;
  };
  // Fields a row leaves out keep their defaults. In the last row the quote and the control bytes
  // vanish without a replacement: the device id keeps only "id" and "x", and the text after the
  // line break is joined straight onto "TV". The x after \x01 is no hex digit, so it is a
  // character of its own.
  const std::vector<Case> cases = {
      {"television",
       {.DeviceID = "tv-1", .DeviceName = "Living Room", .ClientVersion = "2.0.1"},
       R"(MediaBrowser Client="HlvATV", Device="Living Room", DeviceId="tv-1", Version="2.0.1")"},
      {"blank name and version fall back",
       {.DeviceID = "tv-1", .DeviceName = " \t ", .ClientVersion = "  "},
       R"(MediaBrowser Client="HlvATV", Device="Halvo TV", DeviceId="tv-1", Version="1.2.3")"},
      {"surrounding space trimmed",
       {.DeviceID = "tv-1", .DeviceName = "  Den  ", .ClientVersion = " 3 "},
       R"(MediaBrowser Client="HlvATV", Device="Den", DeviceId="tv-1", Version="3")"},
      {"gateway call",
       {.DeviceID = "halvo-gateway-sync", .Gateway = true},
       R"(MediaBrowser Client="HlvGateway", Device="HlvGateway", DeviceId="halvo-gateway-sync", Version="1.2.3")"},
      {"empty device id",
       {.DeviceName = "TV"},
       R"(MediaBrowser Client="HlvATV", Device="TV", DeviceId="halvo-gateway", Version="1.2.3")"},
      // Television-supplied texts cannot end the quoted value or split the header.
      {"quotes and control characters dropped",
       {.DeviceID = "id\"\x01x",
        .DeviceName = "Kid's \"TV\"\r\nX-Evil: 1",
        .ClientVersion = "2.0\"beta\x7f"},
       R"(MediaBrowser Client="HlvATV", Device="Kid's TVX-Evil: 1", DeviceId="idx", Version="2.0beta")"},
  };
  Client client = makeClient();
  for (const auto& c : cases) EXPECT_EQ(client.authorization(c.cred), c.want) << c.name;

  // A name of blanks only counts as not given. The "HlvGateway" expected here is the Client's own
  // default, since makeClient passed the three spaces on.
  EXPECT_EQ(
      makeClient(20s, "   ").authorization({.Gateway = true}),
      R"(MediaBrowser Client="HlvGateway", Device="HlvGateway", DeviceId="halvo-gateway", Version="1.2.3")");
  // A gateway name with any text in it is used as configured, outer spaces included, unlike a
  // device name, which is trimmed.
  EXPECT_EQ(
      makeClient(20s, " Gw ").authorization({.Gateway = true}),
      R"(MediaBrowser Client=" Gw ", Device=" Gw ", DeviceId="halvo-gateway", Version="1.2.3")");
}

// Looks at what arrived at the server, after the HTTP layer has written and parsed the headers.
// Items sends alice's token; Ping takes no credentials, so no token may appear there.
TEST_F(ClientTest, RequestCarriesHeadersOnceAndTokenOnlyWhenGiven) {
  Client client = makeClient();
  Credentials cred = alice();
  // If the line break survived, the server would parse "X-Evil" as a header of its own, which is
  // what the has() check below looks for.
  cred.DeviceName = "Kid's \"TV\"\r\nX-Evil: 1";
  ASSERT_TRUE(client.Items(ctx, cred, {}));
  ASSERT_TRUE(client.Ping(ctx));

  auto items = emby.requests("GET", itemsPath());
  ASSERT_EQ(items.size(), 1u);
  const auto& r = items[0];
  // Counted as well as read, because get() yields a single value and would not reveal a header
  // sent twice.
  EXPECT_EQ(r.header.values("Accept").size(), 1u);
  EXPECT_EQ(r.header.get("Accept"), "application/json");
  EXPECT_EQ(r.header.values("X-Emby-Token"), std::vector<std::string_view>{token});
  EXPECT_EQ(
      r.header.get("X-Emby-Authorization"),
      R"(MediaBrowser Client="HlvATV", Device="Kid's TVX-Evil: 1", DeviceId="tv-1", Version="2.0.1")");
  EXPECT_FALSE(r.header.has("X-Evil"));
  // An empty Values adds no query text to the address.
  EXPECT_EQ(r.rawQuery, "");

  auto ping = emby.requests("GET", "/System/Info/Public");
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_FALSE(ping[0].header.has("X-Emby-Token"));
  EXPECT_EQ(ping[0].authorization(),
            (std::map<std::string, std::string>{{"Client", "HlvGateway"},
                                                {"Device", "HlvGateway"},
                                                {"DeviceId", "halvo-gateway"},
                                                {"Version", "1.2.3"}}));
}

TEST_F(ClientTest, PathSegmentsAndSortedQueryAreEscapedExactly) {
  Client client = makeClient();
  // The API key is accepted without belonging to this made-up user, so the call gets as far as the
  // 404 for an unknown id.
  Credentials cred{.UserID = "u/1 ?;,@:$&+=~", .Token = emby.apiKey()};
  Values q;
  q.add("b", "2");
  q.add("b", "1");
  q.add("a", "&= é");
  q.add("B", "x/y");
  auto res = client.Items(ctx, cred, q);
  ASSERT_FALSE(res);  // no such user
  ASSERT_NE(res.error().as<APIError>(), nullptr);
  EXPECT_EQ(res.error().as<APIError>()->StatusCode, 404);

  auto all = emby.requests();
  // One recorded request also shows that a refused call is not repeated.
  ASSERT_EQ(all.size(), 1u);
  // Several trailing "/" of the base address are gone; the id is one segment.
  EXPECT_EQ(all[0].rawPath, "/Users/u%2F1%20%3F%3B%2C@:$&+=~/Items");
  // The decoded path cannot tell a slash inside the id from a separator, which is why rawPath is
  // checked too.
  EXPECT_EQ(all[0].path, "/Users/u/1 ?;,@:$&+=~/Items");
  // Keys in byte order (upper case first), a key's values in their order.
  EXPECT_EQ(all[0].rawQuery, "B=x%2Fy&a=%26%3D+%C3%A9&b=2&b=1");
}

// Each row plants one failing answer and follows it through the error's fields, its text and a
// wrap by another layer.
TEST_F(ClientTest, ErrorAnswersBecomeAPIErrors) {
  Client client = makeClient();
  // With its "<html>" prefix the 404 body is 10246 bytes, well past the 200 bytes that the message
  // quotes.
  const std::string page(10 * 1024, 'x');
  struct Case {
    int status;
    std::string body;
    std::string retryAfter;
  };
  // The two 429 rows differ only in Retry-After, so a missing header must give an empty string.
  // For the 500 row the message ends right after the colon and space.
  const std::vector<Case> cases = {
      {401, "Access token is invalid or expired.", ""},
      {403, "Access denied", ""},
      {404, "<html>" + page, ""},
      {429, "slow down", "30"},
      {429, "slow down", ""},
      {500, "", ""},
  };
  for (const auto& c : cases) {
    emby.addFault({.method = "GET",
                   .path = itemsPath(),
                   .status = c.status,
                   .body = c.body,
                   .retryAfter = c.retryAfter});
    auto res = client.Items(ctx, alice(), {});
    ASSERT_FALSE(res) << c.status;
    // Recognised by kind also under another layer's prefix.
    Error wrapped = Error::wrap("home: load favourites", res.error());
    const APIError* api = wrapped.as<APIError>();
    ASSERT_NE(api, nullptr) << c.status;
    // substr leaves a body shorter than the limit whole, so one expression serves all the rows.
    std::string want = c.body.substr(0, kErrorBodyLimit);
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Body, want);
    EXPECT_EQ(api->RetryAfter, c.retryAfter);
    // The text (what log lines quote) has the body's first 200 bytes, and says when it cut.
    EXPECT_EQ(res.error().message(),
              "emby: status " + std::to_string(c.status) + ": " +
                  (want.size() > 200 ? want.substr(0, 200) + "\u2026" : want));
  }
  // The connection was left usable: the next call succeeds.
  EXPECT_TRUE(client.Items(ctx, alice(), {}));
}

TEST_F(ClientTest, AnswerBodiesAreDecodedOrDrained) {
  Client client = makeClient();
  const std::string id = emby.ids("Movie").at(0);
  const std::string itemPath = itemsPath() + "/" + id;
  struct Case {
    std::string name;
    std::string body;
    std::string wantError;
  };
  // The first two bodies never start a value, hence "EOF"; the third starts an object and stops
  // inside it, hence "unexpected EOF".
  const std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"only space", " \n", "EOF"},
      {"cut", "{\"Id\":", "unexpected EOF"},
      {"html", "<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    emby.addFault({.path = itemPath, .status = 200, .body = c.body});
    auto res = client.Item(ctx, alice(), id, "");
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.wantError) << c.name;
  }
  // A value followed by more text: the first value, as sent.
  emby.addFault({.path = itemPath, .status = 200, .body = " {\"Id\" : \"x\"} trailing"});
  // The outer space and the trailing word are gone, but the space inside the object stays: the
  // item is passed on as bytes, not written anew.
  EXPECT_EQ(client.Item(ctx, alice(), id, "").value(), R"({"Id" : "x"})");

  emby.addFault(
      {.path = itemsPath(), .status = 200, .body = R"({"Items":"nope","TotalRecordCount":3})"});
  auto items = client.Items(ctx, alice(), {});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(),
            "json: cannot unmarshal string into Go struct field ItemsResult.Items of type "
            "[]json.RawMessage");
  // Read in place: the same errors, and each item the same bytes as Items copies.
  emby.addFault(
      {.path = itemsPath(), .status = 200, .body = R"({"Items":"nope","TotalRecordCount":3})"});
  auto read = client.ReadItems(ctx, alice(), {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), items.error().message());
  // The lower-case "items" comes first with three elements, "Items" second with two. Both readers
  // must end up with the two, without the blanks around them.
  const std::string page = R"({"items":[{"Id" : "a"},3,null],"Items":[ {"Id":"b"} , "x" ],)"
                           R"("TotalRecordCount":2} trailing)";
  emby.addFault({.path = itemsPath(), .status = 200, .body = page});
  // Planted twice because each of the two readers below uses up one answer.
  emby.addFault({.path = itemsPath(), .status = 200, .body = page});
  auto copied = client.Items(ctx, alice(), {});
  read = client.ReadItems(ctx, alice(), {});
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_TRUE(read) << read.error().message();
  // Fatal on purpose: the loop indexes both lists by the same counter.
  ASSERT_EQ(read->Items.size(), copied->Items.size());
  for (std::size_t i = 0; i < read->Items.size(); ++i)
    EXPECT_EQ(read->Items[i].raw(), copied->Items[i]);
  EXPECT_EQ(copied->Items, (std::vector<std::string>{R"({"Id":"b"})", R"("x")"}));
  EXPECT_EQ(read->TotalRecordCount, 2);

  // Operations without a result succeed whatever a success answer holds, an empty 204 too.
  emby.addFault({.path = "/Sessions/Logout", .status = 200, .body = "<not json>"});
  EXPECT_TRUE(client.Logout(ctx, alice()));
  EXPECT_TRUE(client.RefreshItem(ctx, alice(), id));  // 204 without a body
  // An operation that returns the item needs a body, so the empty 204 that suits RefreshItem is an
  // error here.
  emby.addFault({.path = itemPath, .status = 204});
  EXPECT_EQ(client.Item(ctx, alice(), id, "").error().message(), "EOF");
}

TEST_F(ClientTest, TimeLimitsAndCancellation) {
  // Long enough for the answer's header and first half to arrive on a busy machine.
  Client quick = makeClient(1s);
  // Ten times the client's limit, so the client's own timer must end the call.
  emby.addFault({.path = "/System/Info/Public", .delay = 10s});
  auto slow = quick.Ping(ctx);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(platform::http::ErrClientTimeout)) << slow.error().message();

  // A body streamed onward is cut at the same limit.
  const std::string id = emby.ids("Movie").at(0);
  // The header and half the body arrive before the pause, so the call itself succeeds and the
  // limit shows only while reading.
  emby.addFault({.path = "/Items/" + id + "/Images/Backdrop", .delay = 10s, .delayMidBody = true});
  auto image = quick.ImageResponse(ctx, alice(), id, "Backdrop", {});
  ASSERT_TRUE(image) << image.error().message();
  auto body = image->readAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(platform::http::ErrClientTimeout)) << body.error().message();

  // The caller's deadline comes back as such, not as the client's own limit.
  Client patient = makeClient(20s);
  emby.addFault({.path = "/System/Info/Public", .delay = 10s});
  // 200 ms is shorter than both the server's 10 s delay and the client's 20 s limit, so it is the
  // caller's deadline that runs out first.
  auto scope = ctx.withTimeout(200ms);
  auto ended = patient.Ping(scope.ctx());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(platform::ErrDeadlineExceeded));
  EXPECT_FALSE(ended.error().is(platform::http::ErrClientTimeout));

  // A viewer who went away: cancelled, unwrapped by any emby prefix.
  emby.addFault({.path = "/System/Info/Public", .delay = 10s});
  // Earlier pings of this test are already recorded, so the thread waits for the count to rise
  // above this number.
  const auto asked = emby.requests("GET", "/System/Info/Public").size();
  auto cancel = ctx.withCancel();
  // Captures by reference, which holds because asked and cancel are declared earlier and the
  // jthread joins before they are destroyed. After 60000 waits it cancels anyway, so the test
  // cannot hang on a request that never arrives.
  std::jthread stopper([&] {  // once the request waits for its answer
    for (int i = 0; i < 60000 && emby.requests("GET", "/System/Info/Public").size() == asked; ++i)
      std::this_thread::sleep_for(1ms);
    cancel.cancel();
  });
  auto gone = patient.Ping(cancel.ctx());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(platform::ErrCanceled));
  EXPECT_EQ(gone.error().message().find("emby:"), std::string::npos);
}

TEST_F(ClientTest, BodyCutMidwayFailsTheCall) {
  Client client = makeClient();
  emby.addFault({.path = itemsPath(), .cutBody = true});
  Values q;
  q.set("Recursive", "true");
  auto res = client.Items(ctx, alice(), q);
  ASSERT_FALSE(res);
  // The connection failed, Emby did not refuse: callers that act on a status code must not find
  // one here.
  EXPECT_EQ(res.error().as<APIError>(), nullptr);
}

TEST_F(ClientTest, RedirectKeepsTheTokenOnlyOnEmbysOwnOrigin) {
  FakeEmby other;
  ASSERT_TRUE(other.status());
  Client client = makeClient();

  platform::http::Header away;
  // An absolute address on the second server, which is another origin than the client's base
  // address.
  away.set("Location", other.url() + itemsPath());
  emby.addFault({.path = itemsPath(), .status = 302, .headers = away});
  auto res = client.Items(ctx, alice(), {});
  ASSERT_FALSE(res);  // the other server sees no token
  // The other server answers 401 because the token was left behind, and that answer reaches the
  // caller as the final one.
  EXPECT_EQ(res.error().as<APIError>()->StatusCode, 401);
  auto there = other.requests("GET", itemsPath());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header.has("X-Emby-Token"));
  // Only the token is held back; the identification header still travels along.
  EXPECT_TRUE(there[0].header.has("X-Emby-Authorization"));

  platform::http::Header home;
  // A relative address stays on Emby's own origin. The added "/emby" makes the second hop appear
  // under a path of its own in the recorded requests.
  home.set("Location", "/emby" + itemsPath());
  emby.addFault({.path = itemsPath(), .status = 307, .headers = home});
  ASSERT_TRUE(client.Items(ctx, alice(), {}));
  auto here = emby.requests("GET", "/emby" + itemsPath());
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].token(), token);
}

}  // namespace
}  // namespace halvo::emby
