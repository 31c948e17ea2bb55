// The request identity, the request's logger and the one "request" line per request.
#include "api/logcontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/gateway.h"
#include "api/testing/whole_api.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// EXPECT_TRUE does not stop the test and the result is dereferenced right after it, so callers
// must pass a target that Request::make accepts. The target is streamed so that a failure names
// the URL that did not parse.
Request request(std::string method, std::string_view target) {
  auto r = Request::make(std::move(method), target);
  EXPECT_TRUE(r.has_value()) << target;
  return std::move(*r);
}

TEST(ComponentFor, FirstRuleThatApplies) {
  // Neighbouring rows pin the order and the shape of the rules. /v1/auth/devices/d1 must reach
  // "devices" before the broader "auth" takes it, and /v1/items/42/playback must reach "playback"
  // before "details" does. "/" is the installer while /robots.txt falls through to "api", so the
  // root cannot be matched as a prefix. /administrator counts as "admin", so that rule needs no
  // slash after the word. A new rule that is placed too early shows up here as a changed
  // neighbour.
  const std::pair<const char*, const char*> cases[] = {
      {"/healthz", "health"},
      {"/readyz", "health"},
      {"/v1/status", "status"},
      {"/v1/update", "updates"},
      {"/updates/latest.apk", "updates"},
      {"/v1/auth/devices/d1", "devices"},
      {"/v1/auth/login", "auth"},
      {"/v1/home", "home"},
      {"/v1/features", "home"},
      {"/v1/preferences", "settings"},
      {"/v1/theme", "settings"},
      {"/v1/screensaver", "screensaver"},
      {"/v1/preroll", "screensaver"},
      {"/v1/search/history", "search"},
      {"/v1/genres/Drama/items", "search"},
      {"/v1/library/items", "search"},
      {"/v1/requests/lookup", "requests"},
      {"/v1/recommendations/x/action", "recommendations"},
      {"/v1/for-you", "recommendations"},
      {"/v1/my-shows/1", "my-shows"},
      {"/v1/notifications", "my-shows"},
      {"/v1/playback/start", "playback"},
      {"/v1/items/42/playback", "playback"},
      {"/v1/items/42/next", "playback"},
      {"/v1/items/42/trailer", "playback"},
      {"/v1/items/42/trailers/report", "playback"},
      {"/v1/items/42/subtitles/search", "playback"},
      {"/v1/items/42/trickplay/3", "playback"},
      {"/v1/items/42/intro", "details"},
      {"/v1/items/42/ratings", "details"},
      {"/v1/items/42", "details"},
      {"/v1/images/42/Primary", "artwork"},
      {"/v1/analytics/rows", "analytics"},
      {"/administrator", "admin"},
      {"/admin/api/status", "admin"},
      {"/hooks/radarr", "webhooks"},
      {"/install/login", "installer"},
      {"/", "installer"},
      {"/v1/config", "api"},
      {"/v1/calendar", "api"},
      {"/v1/subtitles/a.vtt", "api"},
      {"/robots.txt", "api"},
  };
  // The path is streamed because the failing expression would otherwise not say which row of the
  // table broke.
  for (const auto& [path, want] : cases) EXPECT_EQ(componentFor(path), want) << path;
}

// The status is weighed before the path: 5xx gives Error, 499 gives Debug and the other 4xx rows
// give Warn, wherever they occur. The path matters for the successful rows, where images, health
// checks and status polls drop to Debug while /v1/home stays at Info. So an image answered 200 is
// quiet, but the same image answered 404 is a warning and 502 an error.
TEST(RequestLogLevel, StatusRulesComeFirst) {
  using logging::Level;
  struct Case {
    const char* path;
    int status;
    Level want;
  };
  const Case cases[] = {
      {"/v1/images/1/Primary", 200, Level::kDebug},
      {"/v1/images/1/Primary", 404, Level::kWarn},
      {"/v1/images/1/Primary", 499, Level::kDebug},
      {"/v1/images/1/Primary", 502, Level::kError},
      {"/healthz", 200, Level::kDebug},
      {"/healthz", 503, Level::kError},
      {"/readyz", 200, Level::kDebug},
      {"/v1/status", 200, Level::kDebug},
      {"/admin/api/status", 200, Level::kDebug},
      {"/v1/home", 200, Level::kInfo},
      {"/v1/home", 304, Level::kInfo},
      {"/v1/home", 401, Level::kWarn},
      {"/v1/home", 499, Level::kDebug},
      {"/v1/home", 500, Level::kError},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requestLogLevel(c.path, c.status), c.want) << c.path << " " << c.status;
}

// Each row sets the two forwarding headers and the socket peer, then names the address that must
// come out. The peer decides first: unless it is in the trusted set, both headers are ignored.
// After that X-Forwarded-For is read from the right, past trusted hops, and an entry that is no
// address ends the walk with the peer as the answer.
TEST(RequestClientIP, ForwardedAddressesAreBelievedOnlyFromTrustedProxies) {
  struct Case {
    std::string forwarded;  // header lines separated by "|"
    const char* realIP;
    const char* peer;
    const char* want;
  };
  const Case cases[] = {
      // Any peer but a trusted proxy is the client, whatever it says it forwards: a public
      // one, a television on the home network, one rotating the header.
      {"6.6.6.6", "", "192.0.2.2:4000", "192.0.2.2"},
      {"203.0.113.66", "198.51.100.1", "192.168.1.20:5000", "192.168.1.20"},
      {"", "6.6.6.6", "10.0.0.9:1", "10.0.0.9"},
      // From the local proxy: the entry it appended, not what the client put before it.
      {"6.6.6.6, 203.0.113.9", "", "127.0.0.1:5000", "203.0.113.9"},
      {"6.6.6.6|203.0.113.9", "", "127.0.0.1:5000", "203.0.113.9"},  // header lines in order
      {"proxy, 10.0.0.7", "", "127.0.0.1:5000", "10.0.0.7"},
      {"203.0.113.9, 127.0.0.1", "", "[::1]:5000", "203.0.113.9"},  // trusted hops skipped
      {"127.0.0.2", "", "127.0.0.1:1", "127.0.0.2"},                // trusted all the way
      {"198.51.100.4, garbage", "", "127.0.0.1:1", "127.0.0.1"},    // a broken chain
      {"198.51.100.4,", "", "127.0.0.1:1", "127.0.0.1"},
      {"", " 198.51.100.4 ", "127.0.0.1:1", "198.51.100.4"},
      {"", "garbage", "127.0.0.1:1", "127.0.0.1"},
      {"203.0.113.9", "", "[::ffff:127.0.0.1]:80", "203.0.113.9"},
      // Canonical forms.
      {" ::ffff:192.0.2.1 ", "", "127.0.0.1:1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "", "127.0.0.1:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "", "127.0.0.1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {"1:0:0:2:0:0:0:3", "", "127.0.0.1:1", "1:0:0:2::3"},                 // the longest run
      {"1:0:0:2:0:0:3:4", "", "127.0.0.1:1", "1::2:0:0:3:4"},  // the first of equal runs
      {"::1.2.3.4", "", "127.0.0.1:1", "::102:304"},           // no dotted tail
      // A zone names an interface of the proxy's host, not the client: dropped, whatever it says.
      {"::ffff:192.0.2.1%eth0", "", "127.0.0.1:1", "192.0.2.1"},
      {"FE80::1%eth0", "", "127.0.0.1:1", "fe80::1"},
      {"fe80::1%<b>x</b>", "", "127.0.0.1:1", "fe80::1"},
      {"[fe80::1%25eth0]:443", "", "127.0.0.1:1", "fe80::1"},
      {"", "fe80::2%eth1", "127.0.0.1:1", "fe80::2"},
      {"fe80::1%", "", "127.0.0.1:1", "127.0.0.1"},  // a zone of nothing: no address
      {"fe80::1%" + std::string(90, 'x'), "", "127.0.0.1:1", "127.0.0.1"},
      {"010.0.0.1", "", "127.0.0.1:1", "127.0.0.1"},
      {"", "", "[2001:db8::1]:5000", "2001:db8::1"},
      {"", "", "192.0.2.8:443", "192.0.2.8"},
      {"", "", "192.0.2.8", "192.0.2.8"},
      // Entries with the client's port, as some proxies write them.
      {"6.6.6.6, 203.0.113.5:41234", "", "127.0.0.1:1", "203.0.113.5"},
      {"[2001:DB8::1]:443", "", "127.0.0.1:1", "2001:db8::1"},
      {"203.0.113.5:41234, 127.0.0.1:80", "", "127.0.0.1:1", "203.0.113.5"},
      {"", "198.51.100.4:5000", "127.0.0.1:1", "198.51.100.4"},
      {"203.0.113.5:http", "", "127.0.0.1:1", "127.0.0.1"},  // not a port: a broken chain
      {"203.0.113.5:", "", "127.0.0.1:1", "127.0.0.1"},
      {"203.0.113.5:65535", "", "127.0.0.1:1", "203.0.113.5"},
      {"203.0.113.5:65536", "", "127.0.0.1:1", "127.0.0.1"},
      {"203.0.113.5:99999", "", "127.0.0.1:1", "127.0.0.1"},
      {"[2001:db8::1]:99999", "", "127.0.0.1:1", "127.0.0.1"},
      {"6.6.6.6, 203.0.113.5:99999", "", "127.0.0.1:1", "127.0.0.1"},
      {"", "198.51.100.4:70000", "127.0.0.1:1", "127.0.0.1"},
      // Without a peer nothing is believed.
      {"203.0.113.9", "198.51.100.4", "", "unknown"},
      {"", "", "pipe", "unknown"},
  };
  const auto trusted = platform::IPNetworks::loopback();
  for (const auto& c : cases) {
    Request r = request("GET", "/");
    std::string_view lines = c.forwarded;
    while (!lines.empty()) {
      const auto bar = lines.find('|');
      // add, not set: set would replace the line before it, and the two-line row would no longer
      // test that lines are joined in order. When there is no bar left, substr(0, npos) takes the
      // whole remainder.
      r.header().add("X-Forwarded-For", std::string(lines.substr(0, bar)));
      // The npos case needs its own branch, because npos + 1 wraps to 0 and would hand back the
      // same text for ever.
      lines = bar == std::string_view::npos ? std::string_view() : lines.substr(bar + 1);
    }
    // An empty string in the table stands for a header that was not sent.
    if (*c.realIP) r.header().set("X-Real-IP", c.realIP);
    r.setRemoteAddr(c.peer);
    EXPECT_EQ(requestClientIP(r, trusted), c.want)
        << c.forwarded << " | " << c.realIP << " | " << c.peer;
  }

  // A chain of proxies the operator lists: the first address from the right that is not one.
  auto chain = platform::IPNetworks::parse("10.0.0.0/8");
  // ASSERT and not EXPECT, since *chain is dereferenced below and would be undefined without a
  // value.
  ASSERT_TRUE(chain.has_value());
  Request r = request("GET", "/");
  r.header().set("X-Forwarded-For", "6.6.6.6, 198.51.100.4, 10.0.0.3");
  r.setRemoteAddr("10.0.0.2:80");
  EXPECT_EQ(requestClientIP(r, *chain), "198.51.100.4");
  // The loopback is not trusted once a list leaves it out.
  r.setRemoteAddr("127.0.0.1:80");
  // The forwarded header from above is still on the request, so getting the peer back shows that
  // it was ignored.
  EXPECT_EQ(requestClientIP(r, *chain), "127.0.0.1");
  // An empty set trusts nobody, the loopback included.
  EXPECT_EQ(requestClientIP(r, platform::IPNetworks()), "127.0.0.1");
}

TEST(RequestDuration, NearestMillisecondHalfUp) {
  using std::chrono::nanoseconds;
  // Pairs of nanoseconds in and out. 499999 lies just below the half and goes down to 0, while
  // 500000 is the half and goes up to 1000000. 2500000 must give 3000000; rounding halves to the
  // even millisecond would give 2000000.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {499999, 0}, {500000, 1000000}, {1499999, 1000000}, {2500000, 3000000},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(requestDuration(nanoseconds(in)), nanoseconds(want)) << in;
}

TEST(RequestIdentity, IdentifyFillsOnlyWhatTheSessionKnows) {
  Request r = request("GET", "/v1/home");
  // The spaces around the version are deliberate: the identity must hold the trimmed text.
  r.header().set("X-Halvo-Version", " 1.4.0 ");
  r.header().set("X-Halvo-Protocol", "1");
  // Taken before the identity is attached, to show that withRequestIdentity gives the request a
  // new context and leaves contexts copied earlier without one.
  const platform::Context before = r.ctx();
  auto id = withRequestIdentity(r);
  EXPECT_EQ(id->component, "home");
  EXPECT_EQ(id->client, "1.4.0");
  // The context and the returned pointer lead to the same object. That sharing lets identify,
  // which is given nothing but a context, fill in what the holder of id sees later.
  EXPECT_EQ(identityOf(r.ctx()), id.get());
  EXPECT_EQ(identityOf(before), nullptr);

  // ClientVersion and DeviceName stay empty here, to cover the fallback to the device id and the
  // rule that an empty value leaves the header's version in place.
  store::Session s;
  s.Username = "alice";
  s.DeviceID = "dev-1";
  identify(r.ctx(), s);
  EXPECT_EQ(id->user, "alice");
  EXPECT_EQ(id->device, "dev-1");  // no name: the id
  EXPECT_EQ(id->client, "1.4.0");  // an empty session value never clears one
  // With a name present the device label changes from "dev-1" to "Lounge", and a version from the
  // session now replaces the one from the header.
  s.DeviceName = "Lounge";
  s.ClientVersion = "1.5.0";
  identify(r.ctx(), s);
  EXPECT_EQ(id->device, "Lounge");
  EXPECT_EQ(id->client, "1.5.0");
  identify(before, s);  // a context without identity: nothing happens
}

// Loggers are asked for before and after the session is known, and once without a request. The
// identity is read when loggerFor is called, so the first line has no user and the second has all
// the fields.
TEST(RequestIdentity, LoggerForAddsIdentityButNeverProtocol) {
  halvo::testing::LogCapture log;
  Gateway gateway(config::Config{}, Deps{.Log = log.logger()});

  Request r = request("GET", "/v1/home");
  // Sent so that the checks for a missing "protocol=" mean something: the value is known to the
  // request and still must stay out of handler lines.
  r.header().set("X-Halvo-Protocol", "1");
  auto id = withRequestIdentity(r);
  gateway.loggerFor(r.ctx()).info("from handler");
  store::Session s;
  s.Username = "alice";
  s.DeviceName = "Lounge";
  s.ClientVersion = "1.5.0";
  identify(r.ctx(), s);
  // A fresh call to loggerFor after identify; it is this call that brings user, device and client
  // into the line.
  gateway.loggerFor(r.ctx()).info("after session");
  gateway.loggerFor(platform::Context::background()).info("background");

  // ElementsAre also fixes the number and order of lines, so an extra line from the gateway would
  // fail the test. The second matcher spells the fields as one string, which fixes their order as
  // well.
  EXPECT_THAT(log.lines(),
              ElementsAre(AllOf(HasSubstr("from handler"), HasSubstr("component=home"),
                                Not(HasSubstr("client=")), Not(HasSubstr("protocol="))),
                          AllOf(HasSubstr("after session"),
                                HasSubstr("component=home user=alice device=Lounge client=1.5.0"),
                                Not(HasSubstr("protocol="))),
                          AllOf(HasSubstr("background"), Not(HasSubstr("component=")))));
}

// Runs requests through the handler of the whole API and captures what is logged. The members
// depend on their order of declaration: api takes its logger from log, and handler comes from api.
// Destruction runs the other way, so the log outlives the API that writes to it.
class RequestLine : public ::testing::Test {
 protected:
  // Takes the request by value, so a prepared request is moved in and a test cannot go on to reuse
  // its state by accident.
  ResponseRecorder serve(Request r) {
    ResponseRecorder rec;
    handler(rec, r);
    return rec;
  }
  halvo::testing::LogCapture log;
  std::unique_ptr<testing::WholeApi> api = testing::wholeApi(
      [] {
        config::Config c;
        // Tests that need to pass the admin check must send this same value as their bearer token.
        c.AdminToken = "admin-secret";
        return c;
      }(),
      Deps{.Log = log.logger()});
  platform::http::Handler handler = api->handler();
};

// The query carries two recognisable words so that their absence can be checked, and the path must
// end before the question mark. No protocol header is sent, which must read "unknown" and not
// vanish, whereas user and cache are left out when there is nothing to say.
TEST_F(RequestLine, OneLinePerRequestWithoutTheQuery) {
  Request r = request("GET", "/v1/update?q=star&secret=x");
  r.header().set("X-Halvo-Version", "2.0");
  EXPECT_EQ(serve(std::move(r)).code(), 200);
  EXPECT_THAT(log.lines(),
              ElementsAre(AllOf(StartsWith("INFO  request "),
                                HasSubstr("component=updates client=2.0 protocol=unknown "
                                          "method=GET path=/v1/update status=200 duration="),
                                Not(HasSubstr("secret")), Not(HasSubstr("star")),
                                Not(HasSubstr("user=")), Not(HasSubstr("cache=")))));
}

// Six requests give five lines, matched in the order they were served. The one for
// /admin/api/events has no matcher, so a line for it would shift the rest and fail the test.
TEST_F(RequestLine, LevelFollowsTheStatus) {
  serve(request("GET", "/v1/search?q=abc"));  // 401 from the session layer
  Request deploy = request("POST", "/admin/api/deployment-alert");
  // Without the fixture's token the request would not get past the admin check, and the 503 that
  // must log as ERROR would not be reached.
  deploy.header().set("Authorization", "Bearer admin-secret");
  serve(std::move(deploy));                       // 503 without Redis
  // Successful image requests log at Debug; this one is refused, and the status rule must lift it
  // to WARN.
  serve(request("GET", "/v1/images/1/Primary"));  // 401 on an image path
  serve(request("GET", "/admin/api/events"));     // never logged
  // Every browser visit asks for the icon on its own: its 404 is no client's fault. Any other
  // path that is not there still is.
  EXPECT_EQ(serve(request("GET", "/favicon.ico")).code(), 404);
  // Differs from the icon's path in its extension alone, so the exception has to match the exact
  // path.
  EXPECT_EQ(serve(request("GET", "/favicon.png")).code(), 404);
  EXPECT_THAT(
      log.lines(),
      ElementsAre(AllOf(StartsWith("WARN  request "),
                        HasSubstr("component=search client=unknown protocol=unknown "
                                  "method=GET path=/v1/search status=401"),
                        Not(HasSubstr("abc"))),
                  AllOf(StartsWith("ERROR request "), HasSubstr("status=503")),
                  AllOf(StartsWith("WARN  request "), HasSubstr("component=artwork")),
                  AllOf(StartsWith("DEBUG request "), HasSubstr("path=/favicon.ico status=404")),
                  AllOf(StartsWith("WARN  request "), HasSubstr("path=/favicon.png status=404"))));
}

TEST_F(RequestLine, CacheResultAndDecodedPathAreRecorded) {
  // A handler's X-Halvo-Cache header becomes the "cache" attribute.
  halvo::testing::LogCapture local;
  // A gateway of its own with a separate log, so that withLogging is tested around a small handler
  // and not through the routes of the fixture's API.
  Gateway gateway(config::Config{}, Deps{.Log = local.logger()});
  platform::http::Handler h = gateway.withLogging([](platform::http::ResponseWriter& w, Request&) {
    // Set before WriteHeader, as headers belong in place before the status line is sent.
    w.header().set("X-Halvo-Cache", "hit");
    w.WriteHeader(204);
  });
  ResponseRecorder rec;
  // %2F is an encoded slash. The line shows the decoded path, /v1/items/a/b, so one segment looks
  // like two in the log.
  Request r = request("HEAD", "/v1/items/a%2Fb");
  h(rec, r);
  EXPECT_THAT(local.lines(), ElementsAre(AllOf(HasSubstr("method=HEAD path=/v1/items/a/b "
                                                         "status=204"),
                                               HasSubstr("cache=hit"))));
  // The fixture's API was built but served nothing, so its log must still be empty; the line went
  // to the gateway's own logger.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The recorder wraps another writer and remembers the status for the log line.
TEST(StatusRecorderTest, RecordsWhatTheHandlerSent) {
  ResponseRecorder inner;
  StatusRecorder rec(inner);
  // Before anything is sent the answer is already 200, which covers a handler that returns without
  // writing.
  EXPECT_EQ(rec.recorded(), 200);
  ASSERT_TRUE(rec.write("x").has_value());  // an implicit 200
  EXPECT_EQ(rec.recorded(), 200);

  // A fresh pair, because the first recorder has already sent its implicit 200.
  ResponseRecorder inner2;
  StatusRecorder rec2(inner2);
  rec2.WriteHeader(404);
  // Flush has to reach the wrapped writer, or streamed answers would be held back, and it must not
  // turn the recorded 404 into the implicit 200.
  rec2.Flush();
  EXPECT_EQ(rec2.recorded(), 404);
  EXPECT_TRUE(inner2.flushed());
}

}  // namespace
}  // namespace halvo::api
