// Sign-in through the stand-in Emby, sign-out, the session echo and the user's devices, against
// the real PostgreSQL and Redis.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/auth/auth_area.h"
#include "api/sessions.h"
#include "api/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::serve;
using ::testing::StartsWith;

// The parsed body of an answer.
platform::json::Document parsed(const platform::http::ResponseRecorder& rec) {
  auto doc = platform::json::parse(rec.body());
  EXPECT_TRUE(doc.has_value()) << rec.body();
  return std::move(*doc);
}

std::string member(const platform::json::Document& doc, std::string_view name) {
  auto v = doc.root().find(name);
  if (!v) return "<absent>";
  auto s = v->asString();
  return s ? std::string(*s) : std::string(v->raw());
}

class Auth : public testing::EmbyApiTest {
 protected:
  // Signs in through the gateway with the headers a television sends.
  platform::http::ResponseRecorder login(std::string_view body,
                                         std::string_view version = "1.4.0") {
    return serve(routes(), "POST", "/v1/auth/login",
                 {{"X-Halvo-Version", version},
                  {"X-Halvo-Protocol", "1"},
                  {"X-Halvo-Capabilities", "Trickplay_v1, skip_intro_v1"}},
                 std::string(body));
  }
  // Signs `user` in on a device and gives the gateway token.
  std::string signInAs(std::string_view user, std::string_view deviceId,
                       std::string_view deviceName) {
    auto rec = login(fmt::format(R"({{"username":"{}","password":"{}-password","deviceId":"{}",)"
                                 R"("deviceName":"{}"}})",
                                 user, user, deviceId, deviceName));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return member(parsed(rec), "token");
  }
  platform::http::ResponseRecorder as(std::string_view token, std::string method,
                                      std::string_view target, std::string body = {}) {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), std::move(method), target, {{"Authorization", auth}}, std::move(body));
  }
  std::string embyTokenOf(std::string_view gatewayToken) {
    auto s = store->SessionByTokenHash(ctx, hashToken(gatewayToken));
    EXPECT_TRUE(s.has_value());
    return s ? s->EmbyToken : "";
  }
  std::int64_t count(std::string_view sql, const platform::pg::Params& params = {}) {
    return scalar<std::int64_t>(sql, params);
  }
  std::vector<std::string> eventTypes() {
    gateway->waitBackground();
    std::vector<std::string> out;
    auto rows = db->query(ctx, "SELECT type FROM admin_events ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    for (const auto& row : *rows) {
      std::string t;
      EXPECT_TRUE(row.scan(t).has_value());
      out.push_back(t);
    }
    return out;
  }
  std::size_t deviceDeletions() { return fakeEmby.requests("DELETE", "/Devices").size(); }
};

TEST_F(Auth, SignInAnswersATokenThatTheSessionEchoes) {
  auto rec = login(R"({"username":" alice ","password":"alice-password","deviceId":"tv-1",)"
                   R"("deviceName":" Lounge "})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = parsed(rec);
  const std::string token = member(doc, "token");
  EXPECT_EQ(token.size(), 43u);
  const std::string userId = fakeEmby.userID("alice");
  EXPECT_EQ(rec.body(), fmt::format(R"({{"token":"{}","userId":"{}","username":"alice",)"
                                    R"("serverId":"{}"}})"
                                    "\n",
                                    token, userId, fakeEmby.serverID()));

  // Emby saw the television's own identity and the password; the gateway logged neither secret.
  auto calls = fakeEmby.requests("POST", "/Users/AuthenticateByName");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization()["DeviceId"], "tv-1");
  EXPECT_EQ(calls[0].authorization()["Device"], "Lounge");
  EXPECT_EQ(calls[0].authorization()["Version"], "1.4.0");
  EXPECT_THAT(log.text(), Not(HasSubstr("alice-password")));
  EXPECT_THAT(log.text(), Not(HasSubstr(token)));

  // The stored session, the device's version and the sign-in record.
  auto s = store->SessionByTokenHash(ctx, hashToken(token));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->DeviceName, "Lounge");
  EXPECT_EQ(s->ClientProtocol, "1");
  EXPECT_THAT(s->ClientCapabilities, ElementsAre("skip_intro_v1", "trickplay_v1"));
  EXPECT_TRUE(fakeEmby.tokenValid(s->EmbyToken));
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-1' AND "
                  "client_version = '1.4.0'"),
            1);
  EXPECT_THAT(eventTypes(), ElementsAre("device.registered"));
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE success AND new_device AND "
                  "username = 'alice' AND client_version = '1.4.0' AND client_protocol = '1' "
                  "AND method = 'password'"),
            1);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("signed in")));

  auto echo = as(token, "GET", "/v1/auth/session");
  EXPECT_EQ(echo.code(), 200);
  EXPECT_EQ(echo.body(), fmt::format(R"({{"token":"","userId":"{}","username":"alice",)"
                                     R"("serverId":"{}"}})"
                                     "\n",
                                     userId, fakeEmby.serverID()));

  // Again on the same device: a new token, the old one refused at once (its Redis copy, written
  // by the echo above, is gone too), and the device is known now.
  const std::string again = signInAs("alice", "tv-1", "Lounge");
  EXPECT_NE(again, token);
  auto old = as(token, "GET", "/v1/auth/session");
  EXPECT_EQ(old.code(), 401);
  EXPECT_EQ(old.body(), "{\"error\":\"invalid token\"}\n");
  EXPECT_EQ(as(again, "GET", "/v1/auth/session").code(), 200);
  EXPECT_THAT(eventTypes(), ElementsAre("device.registered", "auth.login"));
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE success AND NOT new_device"), 1);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("replaced_session=true")));
}

// Whatever went wrong at Emby, the television is answered alike and the refusal is recorded
// alike; the log line says what it was, with the error, so that an Emby out of reach is not
// read as a wrong password.
TEST_F(Auth, RefusedSignInsAnswer401AndAreRecorded) {
  struct Case {
    const char* name;
    const char* body;
    halvo::testing::FakeEmbyFault fault;  // none when its path is empty
    std::string embyURL;                  // another Emby address; empty: the stand-in
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    std::string reason;
    std::string error;
  };
  const char* right = R"({"username":"alice","password":"alice-password"})";
  const auto signIn = [](halvo::testing::FakeEmbyFault f) {
    f.method = "POST";
    f.path = "/Users/AuthenticateByName";
    return f;
  };
  const Case cases[] = {
      {"wrong password",
       R"({"username":"alice","password":"nope","deviceName":"Den"})",
       {},
       "",
       std::chrono::seconds(20),
       "emby refused the credentials",
       "emby: status 401: "},
      {"emby failing", right, signIn({.status = 500, .body = "boom"}), "", std::chrono::seconds(20),
       "emby answered an error", "emby: status 500: boom"},
      {"not emby", right,
       signIn({.status = 200, .body = "<html>a router's page</html>", .contentType = "text/html"}),
       "", std::chrono::seconds(20), "emby gave no usable answer", ""},
      {"emby slow", right, signIn({.delay = std::chrono::seconds(3)}), "",
       std::chrono::milliseconds(300), "emby timed out", ""},
      {"nothing there",
       right,
       {},
       "http://127.0.0.1:1",
       std::chrono::seconds(20),
       "emby unreachable",
       "connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE login_events, admin_events");
    fakeEmby.clearFaults();
    if (!c.fault.path.empty()) fakeEmby.addFault(c.fault);
    const std::string url = c.embyURL.empty() ? fakeEmby.url() : c.embyURL;
    embyClient = std::make_unique<emby::Client>(
        emby::ClientOptions{.baseURL = url, .publicURL = url, .timeout = c.timeout});
    rebuild();
    const std::size_t logged = log.lines().size();
    auto rec = login(c.body);
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.body(), "{\"error\":\"sign-in failed\"}\n");
    EXPECT_THAT(eventTypes(), ElementsAre("auth.login_failed"));
    EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE NOT success AND username = 'alice' "
                    "AND emby_user_id = '' AND failure_reason = 'credentials refused'"),
              1);
    const std::vector<std::string> lines = log.lines();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(logged),
                                         lines.end());
    EXPECT_THAT(added, Contains(AllOf(StartsWith("WARN  sign-in rejected"),
                                      HasSubstr("reason=\"" + c.reason + "\""),
                                      HasSubstr("error=\""), HasSubstr(c.error))));
  }
  EXPECT_EQ(scalar<std::string>("SELECT summary FROM admin_events"),
            "alice was refused on Halvo TV");
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  EXPECT_THAT(log.text(), Not(HasSubstr("alice-password")));
}

// An Emby behind a proxy that answers with its own HTML page: the refusal's line quotes the
// page's first 200 bytes and says it was cut, not 2 KB of markup.
TEST_F(Auth, ARefusedSignInQuotesOnlyTheBeginningOfEmbysPage) {
  const std::string page = "<!DOCTYPE html><html><head><title>403 Forbidden</title></head><body>" +
                           std::string(2300, 'p') + "</body></html>";
  fakeEmby.addFault({.method = "POST",
                     .path = "/Users/AuthenticateByName",
                     .status = 403,
                     .body = page,
                     .contentType = "text/html"});
  EXPECT_EQ(login(R"({"username":"alice","password":"alice-password"})").code(), 401);
  const std::vector<std::string> lines = log.lines();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN  sign-in rejected");
  });
  ASSERT_NE(line, lines.end()) << log.text();
  EXPECT_THAT(*line, HasSubstr("emby: status 403: " + page.substr(0, 200) + "\u2026\""));
  EXPECT_LT(line->size(), 600u) << *line;
}

TEST_F(Auth, GuessingIsThrottledPerAddressAndPerUserName) {
  const auto attempt = [&](std::string_view from, std::string_view user,
                           std::string_view password) {
    return testing::serveFrom(
        routes(), fmt::format("{}:40000", from), "POST", "/v1/auth/login", {},
        fmt::format(R"({{"username":"{}","password":"{}"}})", user, password));
  };
  const auto asked = [&] { return fakeEmby.requests("POST", "/Users/AuthenticateByName").size(); };

  // Ten wrong passwords from one address, each a different user name: all asked and refused.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(attempt("198.51.100.7", fmt::format("guess{}", i), "nope").code(), 401) << i;
  }
  ASSERT_EQ(asked(), 10u);
  // The eleventh from that address is refused for the rest of the minute, right password or not,
  // without asking Emby.
  auto refused = attempt("198.51.100.7", "alice", "alice-password");
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(refused.body(), "{\"error\":\"too many sign-in attempts\"}\n");
  const std::string retry(refused.sentHeader().get("Retry-After"));
  ASSERT_FALSE(retry.empty());
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_LE(std::stoi(retry), 60);
  EXPECT_EQ(asked(), 10u);
  // Another address is let in.
  EXPECT_EQ(attempt("198.51.100.8", "alice", "alice-password").code(), 200);

  // A name guessed from many addresses: bob signed in from home before. Thirty strangers'
  // wrong passwords reach Emby; every later stranger is refused bob for the rest of the minute,
  // the right password included, without asking Emby, and other names are not. Bob's home
  // address still signs him in.
  EXPECT_EQ(attempt("192.168.1.20", "bob", "bob-password").code(), 200);
  const std::size_t before = asked();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(attempt(fmt::format("203.0.113.{}", i), "bob", "nope").code(), 401) << i;
  }
  EXPECT_EQ(attempt("203.0.113.99", "BOB", "bob-password").code(), 429);
  EXPECT_EQ(attempt("203.0.113.3", "alice", "alice-password").code(), 200);
  EXPECT_EQ(attempt("192.168.1.20", "bob", "nope").code(), 401);
  EXPECT_EQ(attempt("192.168.1.20", "bob", "bob-password").code(), 200);
  EXPECT_EQ(asked(), before + 30 + 3);

  // An Emby that fails on its own side judged no password: nothing is counted as a guess.
  fakeEmby.addFault(
      {.method = "POST", .path = "/Users/AuthenticateByName", .times = 0, .status = 500});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("192.0.2.1", "carol", "x").code(), 401) << i;
  fakeEmby.clearFaults();

  // One warning per address or name reaching the limit, not one per attempt.
  std::size_t warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.find("too many failed sign-ins") != std::string::npos;
  EXPECT_EQ(warnings, 2u);
}

TEST_F(Auth, WhileEmbyIsOutOfReachAnAddressWritesTenSignInsAMinute) {
  embyClient = std::make_unique<emby::Client>(emby::ClientOptions{
      .baseURL = "http://127.0.0.1:1", .publicURL = "http://127.0.0.1:1", .timeout = 20s});
  rebuild();
  const auto attempt = [&](std::string_view from) {
    return testing::serveFrom(routes(), fmt::format("{}:40000", from), "POST", "/v1/auth/login", {},
                              R"({"username":"alice","password":"alice-password"})");
  };
  // Ten are refused sign-ins as before, each with its record, event and line; the rest of the
  // minute is refused up front, Emby not asked, with nothing written but the refusals' tally.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("198.51.100.7").code(), 401) << i;
  for (int i = 0; i < 40; ++i) {
    auto refused = attempt("198.51.100.7");
    EXPECT_EQ(refused.code(), 429) << i;
    EXPECT_EQ(refused.body(), "{\"error\":\"too many sign-in attempts\"}\n") << i;
    EXPECT_FALSE(refused.sentHeader().get("Retry-After").empty()) << i;
  }
  gateway->waitBackground();
  EXPECT_EQ(count("SELECT count(*) FROM login_events"), 10);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'auth.login_failed'"), 10);
  std::size_t rejected = 0;
  std::size_t warned = 0;
  std::size_t quiet = 0;
  for (const auto& line : log.lines()) {
    rejected += line.starts_with("WARN  sign-in rejected");
    if (line.find("status=429") != std::string::npos) ++(line.starts_with("WARN") ? warned : quiet);
  }
  EXPECT_EQ(rejected, 10u);
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(quiet, 39u);
  // The window is the address's own: another one still has its ten.
  EXPECT_EQ(attempt("198.51.100.8").code(), 401);
}

TEST_F(Auth, AGuesserNeverKeepsAMemberFromSigningInElsewhere) {
  // Wrong passwords for alice from one address, as the peer itself naming any address it likes,
  // or through the proxy on this host: alice's own television elsewhere signs in all the same.
  const auto attempt = [&](std::string_view peer, std::string_view forwarded,
                           std::string_view password) {
    return testing::serveFrom(
        routes(), peer, "POST", "/v1/auth/login", {{"X-Forwarded-For", forwarded}},
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"lounge"}})", password));
  };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(attempt("192.168.1.66:5000", fmt::format("203.0.113.{}", i), "nope").code(), 401)
        << i;
  }
  EXPECT_EQ(attempt("192.168.1.66:5000", "203.0.113.66", "alice-password").code(), 429);
  EXPECT_EQ(attempt("192.168.1.20:5000", "", "alice-password").code(), 200);
}

TEST_F(Auth, GuessingAtANameFromManyAddressesIsBoundedWhileItsMemberSignsIn) {
  const auto attempt = [&](std::string_view peer, std::string_view forwarded,
                           std::string_view password) {
    return testing::serveFrom(
        routes(), peer, "POST", "/v1/auth/login", {{"X-Forwarded-For", forwarded}},
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"lounge"}})", password));
  };
  const auto asked = [&] { return fakeEmby.requests("POST", "/Users/AuthenticateByName").size(); };
  // Alice's television signed in from home before.
  ASSERT_EQ(attempt("192.168.1.20:5000", "", "alice-password").code(), 200);

  // 300 addresses guess her password at once: directly, through the proxy on this host with the
  // client's port, or from IPv6 networks of their own; meanwhile her television signs in again.
  const auto guess = [&](int i) {
    if (i % 3 == 0) return attempt(fmt::format("10.1.{}.{}:40000", i / 200, i % 200), "", "nope");
    if (i % 3 == 1) {
      return attempt("127.0.0.1:8000", fmt::format("198.51.{}.{}:41234", i / 200, i % 200), "nope");
    }
    return attempt("127.0.0.1:8000", fmt::format("[2001:db8:{:x}::1]:443", i), "nope");
  };
  std::atomic<int> next{0};
  std::atomic<int> tried{0};
  std::atomic<int> held{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 6; ++t) {
    guessers.emplace_back([&] {
      for (int i = next++; i < 300; i = next++) {
        const int code = guess(i).code();
        if (code == 401) ++tried;
        if (code == 429) ++held;
      }
    });
  }
  while (next < 150) std::this_thread::yield();
  EXPECT_EQ(attempt("192.168.1.20:5000", "", "alice-password").code(), 200);
  for (auto& g : guessers) g.join();
  EXPECT_EQ(tried + held, 300);
  EXPECT_LE(tried, 30);
  EXPECT_EQ(asked(), 2u + static_cast<std::size_t>(tried.load()));
  // Still within the minute: a stranger is refused alice, her own television is not.
  EXPECT_EQ(attempt("127.0.0.1:8000", "203.0.113.77", "alice-password").code(), 429);
  EXPECT_EQ(attempt("192.168.1.20:5000", "", "alice-password").code(), 200);
}

TEST_F(Auth, AMembersUsualPlacesStayHersAfterARestartWhileStrangersGuess) {
  const auto attempt = [&](std::string_view from, std::string_view password,
                           std::string_view device = "lounge") {
    return testing::serveFrom(
        routes(), fmt::format("{}:40000", from), "POST", "/v1/auth/login", {},
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"{}"}})", password, device));
  };
  // Alice signs in from home on her lounge television; another member has signed in from
  // 4,200 addresses.
  ASSERT_EQ(attempt("192.168.1.20", "alice-password").code(), 200);
  exec(
      "INSERT INTO login_events (emby_user_id, username, device_id, ip_address, success) "
      "SELECT 'u-bob', 'bob', 'bob-tv', '10.9.' || (g / 250) || '.' || (g % 250), true "
      "FROM generate_series(0, 4199) g");
  gateway->waitBackground();
  // The gateway restarts: of the earlier process only the store is left.
  rebuild();
  const auto asked = [&] { return fakeEmby.requests("POST", "/Users/AuthenticateByName").size(); };
  const std::size_t before = asked();

  // Three addresses send ten wrong passwords each: her name is refused to strangers for the
  // rest of the minute, without asking Emby.
  for (int g = 0; g < 3; ++g) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(attempt(fmt::format("203.0.113.{}", g), "nope", fmt::format("guesser{}", g)).code(),
                401);
    }
  }
  EXPECT_EQ(attempt("203.0.113.9", "alice-password", "guesser9").code(), 429);
  // Her home and her television are hers: at home, and at the new address her provider gave
  // her, known by its device id.
  EXPECT_EQ(attempt("192.168.1.20", "alice-password").code(), 200);
  EXPECT_EQ(attempt("198.51.100.5", "alice-password").code(), 200);
  // Her device id is no secret: sent from elsewhere, it has ten wrong passwords a minute for her
  // name, and then the guesser sending it is refused like any stranger.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(attempt(fmt::format("198.51.100.{}", 10 + i), "nope").code(), 401) << i;
  }
  EXPECT_EQ(attempt("198.51.100.30", "nope").code(), 429);
  EXPECT_EQ(attempt("198.51.100.31", "nope", "den").code(), 429);
  EXPECT_EQ(attempt("192.168.1.20", "alice-password").code(), 200);
  EXPECT_EQ(attempt("198.51.100.5", "alice-password", "den").code(), 200);
  EXPECT_EQ(asked(), before + 30 + 4 + 10);
}

TEST_F(Auth, AUserNameLongerThanAnyAccountsCostsNothing) {
  const std::string tooLong(257, 'z');
  const auto attempt = [&](std::string_view name, std::string_view password) {
    return testing::serveFrom(
        routes(), "203.0.113.5:4000", "POST", "/v1/auth/login", {},
        fmt::format(R"({{"username":"  {}  ","password":"{}"}})", name, password));
  };
  // 257 bytes once trimmed: answered 400 before anything is counted, recorded or logged; the
  // first request line of the address's minute at WARN, the others at DEBUG.
  for (int i = 0; i < 20; ++i) {
    auto rec = attempt(tooLong, "nope");
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), "{\"error\":\"username is too long\"}\n");
  }
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), IsEmpty());
  EXPECT_THAT(eventTypes(), IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM login_events"), 0);
  EXPECT_THAT(log.text(), Not(HasSubstr("zzzzzzzz")));
  std::size_t warned = 0;
  std::size_t quiet = 0;
  for (const auto& line : log.lines()) {
    if (line.find("status=400") == std::string::npos) continue;
    ++(line.starts_with("WARN") ? warned : quiet);
  }
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(quiet, 19u);
  // 256 bytes is a name Emby is asked about; the address still has its ten.
  const std::string longest(256, 'y');
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(longest, "nope").code(), 401) << i;
  EXPECT_EQ(attempt("alice", "alice-password").code(), 429);
}

TEST_F(Auth, TheAuditRecordsTheAddressATrustedProxyNames) {
  const auto signIn = [&](std::string_view peer, std::string_view forwarded,
                          std::string_view password) {
    return testing::serveFrom(
        routes(), peer, "POST", "/v1/auth/login", {{"X-Forwarded-For", forwarded}},
        fmt::format(R"({{"username":"alice","password":"{}","deviceId":"lounge"}})", password));
  };
  EXPECT_EQ(signIn("192.0.2.2:4000", "6.6.6.6", "alice-password").code(), 200);
  EXPECT_EQ(signIn("127.0.0.1:8000", "6.6.6.6, 198.51.100.9", "nope").code(), 401);
  // Proxies that write the client's port with its address.
  EXPECT_EQ(signIn("127.0.0.1:8000", "203.0.113.5:41234", "nope").code(), 401);
  EXPECT_EQ(signIn("127.0.0.1:8000", "6.6.6.6, [2001:db8::7]:443", "nope").code(), 401);
  gateway->waitBackground();
  EXPECT_EQ(
      count("SELECT count(*) FROM login_events WHERE ip_address IN ('203.0.113.5', '2001:db8::7')"),
      2);
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE ip_address = '127.0.0.1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE success AND ip_address = '192.0.2.2'"),
            1);
  EXPECT_EQ(
      count("SELECT count(*) FROM login_events WHERE NOT success AND ip_address = '198.51.100.9'"),
      1);
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE ip_address = '6.6.6.6'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE metadata->>'ip' = '6.6.6.6'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'auth.login_failed' AND "
                  "metadata->>'ip' = '198.51.100.9'"),
            1);
}

TEST_F(Auth, TheAuditKeepsATrustedProxysAddressesCanonicalOnly) {
  // What the proxy on this host writes, as the sign-in history and the event's metadata keep it:
  // a zone is dropped, and an entry with a port that is no port is no address at all (the proxy
  // itself is recorded, as for any other entry that does not parse).
  struct Case {
    std::string forwarded;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fe80::1%<b>x</b>", "fe80::1"},
      {"FE80::1%eth0", "fe80::1"},
      {"[fe80::1%" + std::string(40, 'z') + "]:443", "fe80::1"},
      {"fe80::1%" + std::string(90, 'x'), "127.0.0.1"},
      {"203.0.113.5:65535", "203.0.113.5"},
      {"203.0.113.5:99999", "127.0.0.1"},
      {"[2001:db8::7]:99999", "127.0.0.1"},
      {"::ffff:192.0.2.1%eth0", "192.0.2.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.forwarded);
    const std::string device = fmt::format("proxied-{}", i);
    auto rec = testing::serveFrom(
        routes(), "127.0.0.1:8000", "POST", "/v1/auth/login", {{"X-Forwarded-For", c.forwarded}},
        fmt::format(R"({{"username":"alice","password":"alice-password","deviceId":"{}"}})",
                    device));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    gateway->waitBackground();
    EXPECT_EQ(
        scalar<std::string>("SELECT ip_address FROM login_events WHERE device_id = $1", {device}),
        c.want);
    EXPECT_EQ(
        scalar<std::string>(
            "SELECT metadata->>'ip' FROM admin_events WHERE metadata->>'deviceId' = $1", {device}),
        c.want);
  }
}

TEST_F(Auth, BodiesRefusedBeforeEmbyIsAsked) {
  const std::string longName(81, 'x');
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"null", "null", "username is required"},
      {"blank user", R"({"username":"  ","password":"x"})", "username is required"},
      {"empty", "", "malformed request body"},
      {"not an object", "[1]", "malformed request body"},
      {"wrong type", R"({"username":5})", "malformed request body"},
      {"cut off by the cap", R"({"username":"alice","password":")" + std::string(9000, 'p') + "\"}",
       "malformed request body"},
      {"name too long", R"({"username":"alice","deviceName":")" + longName + "\"}",
       "device name is too long"},
      {"81 accented letters",
       R"({"username":"alice","deviceName":")" +
           [] {
             std::string s;
             for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
             return s;
           }() +
           "\"}",
       "device name is too long"},
      {"control in device id", R"({"username":"alice","deviceId":"tv\u0007"})",
       "malformed request body"},
      {"line feed in device name", R"({"username":"alice","deviceName":"Den\nFAKE LINE"})",
       "malformed request body"},
      {"C1 control in device name", R"({"username":"alice","deviceName":"Den\u0085x"})",
       "malformed request body"},
      {"device id over 256 bytes",
       R"({"username":"alice","deviceId":")" + std::string(257, 'd') + "\"}",
       "malformed request body"},
      // Texts the database cannot store: the attempt could not even be recorded.
      {"NUL in the user name", R"({"username":"al\u0000ice","password":"alice-password"})",
       "malformed request body"},
      {"NUL in the device id", R"({"username":"alice","deviceId":"tv\u0000"})",
       "malformed request body"},
      {"NUL in the device name", R"({"username":"alice","deviceName":"Den\u0000"})",
       "malformed request body"},
  };
  for (const auto& c : cases) {
    auto rec = login(c.body);
    EXPECT_EQ(rec.code(), 400) << c.name;
    EXPECT_EQ(rec.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.name;
  }
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), IsEmpty());

  // The limits themselves pass: 80 accented letters, a 256-byte id, and a complete value
  // followed by anything up to the cap (a body past it is not read at all).
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";
  std::string atTheCap = R"({"username":"alice","password":"alice-password","deviceName":")" +
                         eighty + R"(","deviceId":")" + std::string(256, 'd') + "\"} trailing";
  atTheCap.resize(8192, ' ');
  EXPECT_EQ(login(atTheCap).code(), 200);
}

TEST_F(Auth, OutsideTextNeverCostsTheSignInOrItsRecord) {
  struct Case {
    const char* name;
    std::string body;
    std::string version;
    int status;
    std::string recordedUser;     // the record's user name
    std::string recordedVersion;  // the record's client version
  };
  const std::string huge(900 * 1024, '7');
  const Case cases[] = {
      // Invalid UTF-8 in a body text is read as U+FFFD (as the JSON reader reads it): a user
      // of that name is refused by Emby, and the refusal is recorded.
      {"invalid UTF-8 in the user name", "{\"username\":\"al\xffice\",\"password\":\"x\"}", "1.4.0",
       401, "al\xef\xbf\xbdice", "1.4.0"},
      // A version that is not UTF-8 used to fail a correct sign-in with 500.
      {"invalid UTF-8 in the version", R"({"username":"alice","password":"alice-password"})",
       "1.\xff", 200, "alice", "1.\xef\xbf\xbd"},
      {"huge version, wrong password", R"({"username":"alice","password":"nope"})", huge, 401,
       "alice", std::string(64, '7')},
      {"huge version, right password", R"({"username":"alice","password":"alice-password"})", huge,
       200, "alice", std::string(64, '7')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE login_events");
    auto rec = login(c.body, c.version);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    gateway->waitBackground();
    EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE username = $1 AND "
                    "client_version = $2 AND success = $3",
                    {c.recordedUser, c.recordedVersion, c.status == 200}),
              1);
  }
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("ERROR"))));
}

TEST_F(Auth, AClientThatLeavesDuringSignInIsNotARefusedPassword) {
  // The client hangs up (or half-closes) while Emby is still checking the password.
  fakeEmby.addFault(
      {.method = "POST", .path = "/Users/AuthenticateByName", .delay = std::chrono::seconds(30)});
  Request req =
      testing::makeRequest("POST", "/v1/auth/login", {{"X-Halvo-Version", "1.4.0"}},
                           R"({"username":"alice","password":"alice-password","deviceId":"tv-1"})");
  auto scope = ctx.withCancel();
  req.setContext(scope);
  std::thread hangUp([&] {
    while (fakeEmby.requests("POST", "/Users/AuthenticateByName").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    scope.cancel();
  });
  platform::http::ResponseRecorder rec;
  routes()(rec, req);
  hangUp.join();
  EXPECT_EQ(rec.code(), 499);
  EXPECT_EQ(rec.body(), "{\"error\":\"the request was abandoned\"}\n");
  EXPECT_THAT(eventTypes(), IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM login_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("sign-in rejected"))));
}

TEST_F(Auth, DeviceIdsInThePathThatNoDeviceCanHave) {
  const std::string token = signInAs("alice", "tv-1", "Lounge");
  signInAs("alice", "tv-2", "Den");
  // A NUL, invalid UTF-8, or both: the database cannot even compare such an id, and no stored
  // device has one.
  for (const char* id : {"%00", "tv-2%00", "%FF", "tv%C3", "%00%FF"}) {
    SCOPED_TRACE(id);
    const std::string target = std::string("/v1/auth/devices/") + id;
    auto rec = as(token, "DELETE", target);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), "{\"error\":\"device not found\"}\n");
    rec = as(token, "PUT", target, R"({"deviceName":"Attic"})");
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), "{\"error\":\"device not found\"}\n");
  }
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("ERROR"))));
}

TEST_F(Auth, DefaultsAndDeviceIdsKeptAsSent) {
  const std::string a = member(parsed(login(R"({"username":"alice","password":"alice-password",)"
                                            R"("deviceName":"   "})")),
                               "token");
  auto s = store->SessionByTokenHash(ctx, hashToken(a));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->DeviceID, "halvo-tv");
  EXPECT_EQ(s->DeviceName, "Halvo TV");

  const std::string b = signInAs("alice", " spaced ", "Den");
  EXPECT_EQ(store->SessionByTokenHash(ctx, hashToken(b))->DeviceID, " spaced ");
}

TEST_F(Auth, SameNamedDeviceOfTheUserIsRetired) {
  const std::string first = signInAs("alice", "tv-1", "Lounge");
  ASSERT_EQ(as(first, "GET", "/v1/auth/session").code(), 200);  // writes its Redis copy
  const std::string bobs = signInAs("bob", "tv-9", "Lounge");   // another user: untouched
  const std::string firstEmby = embyTokenOf(first);
  fakeEmby.clearRequests();

  const std::string second = signInAs("alice", "tv-2", "LOUNGE");
  EXPECT_EQ(as(first, "GET", "/v1/auth/session").code(), 401);
  EXPECT_FALSE(redisClient().get(ctx, sessionKey(first)).has_value());
  EXPECT_EQ(as(bobs, "GET", "/v1/auth/session").code(), 200);
  EXPECT_EQ(as(second, "GET", "/v1/auth/session").code(), 200);

  // At Emby: the devices listed with the gateway's key, tv-1's registration deleted (which ends
  // its Emby session), nothing else.
  auto lists = fakeEmby.requests("GET", "/Devices");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].token(), fakeEmby.apiKey());
  EXPECT_EQ(lists[0].authorization()["DeviceId"], "halvo-gateway");
  EXPECT_EQ(lists[0].authorization()["Device"], "HlvGateway");
  EXPECT_EQ(deviceDeletions(), 1u);
  EXPECT_FALSE(fakeEmby.tokenValid(firstEmby));
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-1'"), 0);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("retired_device_ids=[tv-1]")));

  // The default name supersedes nothing.
  signInAs("alice", "tv-3", "Halvo TV");
  signInAs("alice", "tv-4", "halvo tv");
  EXPECT_EQ(
      count("SELECT count(*) FROM sessions WHERE emby_user_id = $1", {fakeEmby.userID("alice")}),
      3);
}

TEST_F(Auth, SharedTelevisionIsNotRetiredWhileAnotherUserHoldsIt) {
  // Alice and Bob both use the living-room set; Alice then signs in on a new set of that name.
  const std::string alice = signInAs("alice", "tv-shared", "Lounge");
  const std::string bob = signInAs("bob", "tv-shared", "Lounge");
  const std::string bobEmby = embyTokenOf(bob);
  fakeEmby.clearRequests();

  signInAs("alice", "tv-new", "Lounge");
  EXPECT_EQ(as(alice, "GET", "/v1/auth/session").code(), 401);
  EXPECT_EQ(deviceDeletions(), 0u);
  EXPECT_TRUE(fakeEmby.tokenValid(bobEmby));
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-shared'"), 1);

  // Removing it from Bob's other set leaves Alice's... and once nobody holds it, it goes.
  const std::string bobPhone = signInAs("bob", "tv-den", "Den");
  const std::string aliceAgain = signInAs("alice", "tv-shared", "Living");
  EXPECT_EQ(as(bobPhone, "DELETE", "/v1/auth/devices/tv-shared").code(), 204);
  EXPECT_EQ(deviceDeletions(), 0u);
  EXPECT_TRUE(fakeEmby.tokenValid(embyTokenOf(aliceAgain)));
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-shared'"), 1);

  const std::string aliceNew = signInAs("alice", "tv-other", "Other");
  EXPECT_EQ(as(aliceNew, "DELETE", "/v1/auth/devices/tv-shared").code(), 204);
  EXPECT_EQ(deviceDeletions(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-shared'"), 0);
}

TEST_F(Auth, DeviceListRenameAndRemoval) {
  const std::string mine = signInAs("alice", "tv-1", "Lounge");
  const std::string other = signInAs("alice", "tv-2", "Den");
  signInAs("bob", "tv-bob", "Bob's");
  exec(
      "UPDATE sessions SET client_version = '', last_seen_at = '2026-01-02T03:04:05Z' "
      "WHERE device_id = 'tv-2'");

  auto list = as(mine, "GET", "/v1/auth/devices");
  ASSERT_EQ(list.code(), 200);
  auto doc = parsed(list);
  std::vector<std::string> entries;
  for (auto e : doc.root().find("devices")->elements()) entries.emplace_back(e.raw());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1],
            R"({"deviceId":"tv-2","deviceName":"Den","lastSeenAt":"2026-01-02T03:04:05Z",)"
            R"("current":false})");
  EXPECT_THAT(list.body(), HasSubstr(R"("deviceId":"tv-1","deviceName":"Lounge",)"
                                     R"("clientVersion":"1.4.0")"));
  EXPECT_THAT(list.body(), HasSubstr(R"("current":true})"));

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"rename", "PUT", "/v1/auth/devices/tv-2", R"({"deviceName":" Bedroom "})", 204, ""},
      {"rename own", "PUT", "/v1/auth/devices/tv-1", R"({"deviceName":"Lounge"})", 204, ""},
      {"rename too long", "PUT", "/v1/auth/devices/tv-2",
       R"({"deviceName":")" + std::string(81, 'n') + "\"}", 400, "device name is too long"},
      {"rename blank", "PUT", "/v1/auth/devices/tv-2", R"({"deviceName":" "})", 400,
       "device name is required"},
      {"rename control", "PUT", "/v1/auth/devices/tv-2", R"({"deviceName":"a\rb"})", 400,
       "device id and name are required"},
      {"rename undecodable", "PUT", "/v1/auth/devices/tv-2", "{", 400,
       "device id and name are required"},
      {"rename blank id", "PUT", "/v1/auth/devices/%20", R"({"deviceName":"x"})", 400,
       "device id and name are required"},
      {"rename unknown", "PUT", "/v1/auth/devices/tv-9", R"({"deviceName":"x"})", 404,
       "device not found"},
      {"rename bob's", "PUT", "/v1/auth/devices/tv-bob", R"({"deviceName":"x"})", 404,
       "device not found"},
      {"remove current", "DELETE", "/v1/auth/devices/tv-1", "", 400,
       "sign out to remove the current device"},
      {"remove current spaced", "DELETE", "/v1/auth/devices/%20tv-1%20", "", 400,
       "sign out to remove the current device"},
      {"remove blank", "DELETE", "/v1/auth/devices/%20", "", 400, "device id is required"},
      {"remove bob's", "DELETE", "/v1/auth/devices/tv-bob", "", 404, "device not found"},
      {"remove", "DELETE", "/v1/auth/devices/tv-2", "", 204, ""},
      {"remove again", "DELETE", "/v1/auth/devices/tv-2", "", 404, "device not found"},
  };
  for (const auto& c : cases) {
    auto rec = as(mine, c.method, c.path, c.body);
    EXPECT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    if (c.status != 204) {
      EXPECT_EQ(rec.body(), fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.name;
    }
    if (std::string_view(c.name) == "rename") {
      EXPECT_EQ(scalar<std::string>("SELECT device_name FROM sessions WHERE device_id = 'tv-2'"),
                "Bedroom");
    }
  }
  EXPECT_EQ(as(other, "GET", "/v1/auth/session").code(), 401);
  EXPECT_EQ(deviceDeletions(), 1u);
  EXPECT_THAT(eventTypes(), ::testing::IsSupersetOf({"device.renamed", "device.removed"}));
  EXPECT_EQ(scalar<std::string>(
                "SELECT link FROM admin_events WHERE type = 'device.renamed' ORDER BY id LIMIT 1"),
            "/admin/devices/tv-2");
}

TEST_F(Auth, DeviceStoredWithSpacesCanBeRenamedAndRemoved) {
  const std::string mine = signInAs("alice", "tv-1", "Lounge");
  signInAs("alice", " tv-3 ", "Attic");
  signInAs("alice", "tv-4", "Den");

  EXPECT_EQ(as(mine, "PUT", "/v1/auth/devices/%20tv-3%20", R"({"deviceName":"Loft"})").code(), 204);
  EXPECT_EQ(scalar<std::string>("SELECT device_name FROM sessions WHERE device_id = ' tv-3 '"),
            "Loft");
  // A stray space around an id stored without one still finds it.
  EXPECT_EQ(as(mine, "PUT", "/v1/auth/devices/tv-4%20", R"({"deviceName":"Study"})").code(), 204);
  EXPECT_EQ(as(mine, "DELETE", "/v1/auth/devices/%20tv-3%20").code(), 204);
  EXPECT_EQ(as(mine, "DELETE", "/v1/auth/devices/%20tv-4").code(), 204);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

TEST_F(Auth, SignOutEndsTheSessionAndClearsTheUsersPages) {
  const std::string token = signInAs("alice", "tv-1", "  ");
  const std::string userId = fakeEmby.userID("alice");
  ASSERT_TRUE(redisClient().set(ctx, cache::UserKey(userId, "home"), "{}").has_value());

  auto rec = as(token, "POST", "/v1/auth/logout");
  EXPECT_EQ(rec.code(), 204);
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(redisClient().get(ctx, cache::UserKey(userId, "home")).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(as(token, "POST", "/v1/auth/logout").code(), 401);
  gateway->waitBackground();  // the event is recorded beside the answer
  EXPECT_EQ(scalar<std::string>("SELECT summary FROM admin_events WHERE type = 'auth.logout'"),
            "alice signed out on Halvo TV");
  // The version history stays.
  EXPECT_EQ(count("SELECT count(*) FROM device_versions WHERE device_id = 'tv-1'"), 1);
}

// Wrong passwords flood in faster than the database takes their records (another connection
// holds the writers of the sign-in history and the activity feed back): a member who signs in on
// a new television meanwhile has the sign-in and its event recorded all the same, the member's
// televisions still get their store reads, and what the flood loses is counted by kind in a
// line or two, not told in a line per attempt.
TEST_F(Auth, AFloodOfRefusedSignInsNeverCostsAMembersSignInItsRecord) {
  const std::string den = signInAs("alice", "den", "Den");
  gateway->waitBackground();
  exec("TRUNCATE login_events, admin_events");
  auto hold = db->begin(ctx);
  ASSERT_TRUE(hold.has_value()) << hold.error().message();
  ASSERT_TRUE(hold->exec(ctx, "LOCK TABLE login_events, admin_events IN EXCLUSIVE MODE"));

  // Refused attempts from many addresses, more than the failures' room.
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    auto req = testing::makeRequest("POST", "/v1/auth/login");
    req.setRemoteAddr(fmt::format("10.{}.{}.{}:4000", i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff));
    store::LoginEvent e;
    e.Username = fmt::format("guess{}", i);
    e.DeviceID = "guesser";
    e.FailureReason = "credentials refused";
    recordLoginAttempt(*gateway, &*store, req, std::move(e));
  }
  for (int i = 0; i < 5; ++i) {
    auto refused =
        testing::serveFrom(routes(), fmt::format("192.0.2.{}:4000", i), "POST", "/v1/auth/login",
                           {}, R"({"username":"alice","password":"nope"})");
    EXPECT_EQ(refused.code(), 401);
  }
  // Alice's new television, and her den reading its history.
  EXPECT_FALSE(signInAs("alice", "new-tv", "Attic").empty());
  EXPECT_EQ(as(den, "GET", "/v1/search/history").code(), 200);

  ASSERT_TRUE(hold->rollback(ctx));
  gateway->waitBackground();
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE success AND device_id = 'new-tv' "
                  "AND new_device"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'device.registered' "
                  "AND target = 'Attic'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'auth.login_failed'"), 5);

  // Every refused attempt is stored or counted.
  gateway->finish(platform::Clock::now() + 30s);
  std::int64_t dropped = 0;
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    if (line.find("book-keeping") == std::string::npos) continue;
    ++lines;
    EXPECT_THAT(line, StartsWith("WARN  book-keeping "));
    EXPECT_THAT(line, Not(HasSubstr(" logins=")));
    if (auto at = line.find("failed_logins="); at != std::string::npos)
      dropped += std::stoll(line.substr(at + 14));
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LE(lines, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE NOT success") + dropped, kFlood + 5);
  EXPECT_THAT(log.text(), Not(HasSubstr("login not recorded")));
}

TEST_F(Auth, EmbySignInIsUndoneWhenTheSessionCannotBeStored) {
  exec("ALTER TABLE sessions RENAME TO sessions_away");
  auto rec = login(R"({"username":"alice","password":"alice-password","deviceId":"tv-1"})");
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not start a session\"}\n");
  auto logouts = fakeEmby.requests("POST", "/Sessions/Logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_FALSE(logouts[0].token().empty());
  EXPECT_FALSE(fakeEmby.tokenValid(logouts[0].token()));
  EXPECT_THAT(eventTypes(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(HasSubstr("session persist failed")));
}

}  // namespace
}  // namespace halvo::api
