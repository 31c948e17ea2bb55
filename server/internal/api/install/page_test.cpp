// The installer's sign-in, sign-out and page against the stand-in Emby: who gets a session and
// for how long, what Emby is left with, every refusal, and what the page shows (escaped).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "api/install/test_support.h"
#include "api/test_support.h"
#include "platform/http/types.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kAdminToken;
using testing::kPlain404;
using testing::kPublishToken;
using ::testing::Not;
using testing::sessionCookie;
using testing::setCookies;
using ::testing::SizeIs;
using ::testing::StartsWith;

class Installer : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir = (std::filesystem::temp_directory_path() / "halvo-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    cfg.AdminToken = std::string(kAdminToken);
    cfg.ReleasePublishToken = std::string(kPublishToken);
    cfg.ReleaseDir = dir;
    cfg.SyncUserID = fakeEmby.userID("alice");
    exec("TRUNCATE installer_sign_outs");
    rebuild();
  }
  void TearDown() override {
    EmbyApiTest::TearDown();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.Now = [] { return platform::Time::unix(testing::kTestNow); };
    return d;
  }

  platform::http::ResponseRecorder login(
      std::string form, std::string contentType = "application/x-www-form-urlencoded") {
    return testing::serve(routes(), "POST", "/install/login", {{"Content-Type", contentType}},
                          std::move(form));
  }
  platform::http::ResponseRecorder page(std::string cookie) {
    return testing::serve(routes(), "GET", "/install", {{"Cookie", cookie}});
  }
  // A file of `size` bytes (sparse) for the version, with the policy pointing at it.
  void release(std::string version, std::string notes, off_t size = 12'345'678) {
    const std::string path = dir + "/halvo-" + version + ".apk";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    appupdate::Policy p;
    p.Enabled = true;
    p.LatestVersion = std::move(version);
    p.Notes = std::move(notes);
    gateway->updatePolicy().set(p);
  }

  std::string dir;
};

TEST_F(Installer, SignInLeavesNothingAtEmby) {
  auto rec = login("username=+alice+&password=alice-password&next=%2Finstall");
  ASSERT_EQ(rec.code(), 303) << rec.body();
  EXPECT_EQ(rec.sentHeader().get("Location"), "/install");
  const auto cookies = setCookies(rec.sentHeader(), "halvo_installer");
  ASSERT_THAT(cookies, SizeIs(1));
  EXPECT_THAT(cookies[0], HasSubstr("; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Strict"));
  EXPECT_THAT(setCookies(rec.sentHeader(), "halvo_admin"), IsEmpty());

  // Emby saw one sign-in as the installer device, which is gone again with its session.
  auto auth = fakeEmby.requests("POST", "/Users/AuthenticateByName");
  ASSERT_THAT(auth, SizeIs(1));
  EXPECT_EQ(auth[0].authorization()["DeviceId"], "halvo-web-installer");
  EXPECT_EQ(auth[0].authorization()["Device"], "HlvGateway Installer");
  auto logout = fakeEmby.requests("POST", "/Sessions/Logout");
  ASSERT_THAT(logout, SizeIs(1));
  EXPECT_FALSE(fakeEmby.tokenValid(logout[0].token()));
  for (const auto& d : fakeEmby.devices()) EXPECT_NE(d.reportedDeviceId, "halvo-web-installer");
  auto deletions = fakeEmby.requests("DELETE", "/Devices");
  ASSERT_THAT(deletions, Not(IsEmpty()));
  EXPECT_EQ(deletions[0].token(), fakeEmby.apiKey());

  // The session opens the page (no release yet: 503 and the notice).
  const std::string value = cookies[0].substr(16, 76);
  auto p = page("halvo_installer=" + value);
  EXPECT_EQ(p.code(), 503);
  EXPECT_THAT(p.body(), AllOf(HasSubstr("<title>Install Halvo</title>"),
                              HasSubstr("not available yet"), Not(HasSubstr("Download"))));
}

TEST_F(Installer, ConsoleSignIn) {
  auto rec = login("username=alice&password=alice-password&next=%2Fadmin%2Faccounts&adminToken=" +
                   std::string(kAdminToken));
  ASSERT_EQ(rec.code(), 303) << rec.body();
  EXPECT_EQ(rec.sentHeader().get("Location"), "/admin/accounts");
  const auto sessions = setCookies(rec.sentHeader(), "halvo_installer");
  ASSERT_THAT(sessions, ElementsAre(HasSubstr("; Max-Age=43200;")));
  // The console cookie is bound to that session and lives as long.
  const std::string session = sessions[0].substr(16, 76);
  EXPECT_THAT(setCookies(rec.sentHeader(), "halvo_admin"),
              ElementsAre("halvo_admin=" + testing::adminCookie(session) +
                          "; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict"));

  // The bare prefix asks for the admin token too, and lands on the console's root.
  auto bare = login("username=alice&password=alice-password&next=/admin&adminToken=" +
                    std::string(kAdminToken));
  EXPECT_EQ(bare.sentHeader().get("Location"), "/admin/");

  // A wrong token fails before Emby is asked; a wrong password after.
  fakeEmby.clearRequests();
  auto wrongToken = login("username=alice&password=alice-password&next=/admin/&adminToken=nope");
  EXPECT_EQ(wrongToken.code(), 401);
  EXPECT_THAT(wrongToken.body(), HasSubstr("Sign-in failed."));
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
  auto wrongPassword =
      login("username=alice&password=nope&next=/admin/&adminToken=" + std::string(kAdminToken));
  EXPECT_EQ(wrongPassword.code(), 401);
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), SizeIs(1));
  EXPECT_THAT(setCookies(wrongPassword.sentHeader(), "halvo_installer"), IsEmpty());
}

// A browser keeps a Secure cookie set over plain http only from localhost: with the gateway's
// public address on plain http (a household's LAN) the installer's session cookie goes without
// Secure wherever it is set or expired, or the sign-in would never hold. Every other address
// keeps Secure; the console's cookie follows the request as before.
TEST_F(Installer, TheSessionCookieIsSecureUnlessThePublicAddressIsPlainHttp) {
  struct Case {
    std::string_view publicURL;
    bool secure;
  };
  for (const Case& c :
       {Case{"https://tv.example.org", true}, Case{"http://192.168.1.20:8080", false},
        Case{"HTTP://halvo.lan", false}, Case{"halvo.lan:8080", true}, Case{"", true}}) {
    cfg.PublicURL = std::string(c.publicURL);
    rebuild();
    const std::string attributes =
        c.secure ? "; HttpOnly; Secure; SameSite=Strict" : "; HttpOnly; SameSite=Strict";

    auto in = login("username=alice&password=alice-password&next=/admin/&adminToken=" +
                    std::string(kAdminToken));
    ASSERT_EQ(in.code(), 303) << c.publicURL << in.body();
    EXPECT_THAT(setCookies(in.sentHeader(), "halvo_installer"),
                ElementsAre(EndsWith("; Path=/; Max-Age=43200" + attributes)))
        << c.publicURL;
    EXPECT_THAT(setCookies(in.sentHeader(), "halvo_admin"),
                ElementsAre(EndsWith("; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict")))
        << c.publicURL;

    // Renewed by the operator's activity.
    const std::string closeToItsEnd = sessionCookie(5 * 3600);
    auto renewal =
        testing::serve(routes(), "GET", "/admin/api/status",
                       {{"Cookie", "halvo_installer=" + closeToItsEnd +
                                       "; halvo_admin=" + testing::adminCookie(closeToItsEnd)},
                        {"X-Halvo-Admin-Active", "1"}});
    EXPECT_THAT(setCookies(renewal.sentHeader(), "halvo_installer"),
                ElementsAre(EndsWith("; Path=/; Max-Age=43200" + attributes)))
        << c.publicURL;

    // Expired by either sign-out.
    for (const char* path : {"/install/logout", "/admin/logout"}) {
      auto out = testing::serve(routes(), "POST", path);
      EXPECT_THAT(setCookies(out.sentHeader(), "halvo_installer"),
                  ElementsAre("halvo_installer=; Path=/; Max-Age=0" + attributes))
          << c.publicURL << " " << path;
    }
  }
}

// With an https public address the session cookie is Secure, which a browser drops when it
// comes in clear: the sign-in page opened at the gateway's own plain-http port says where a
// sign-in holds. Behind a trusted proxy that says the request came over https, or says nothing
// (it may well be the https front), and on a plain-http public address, it says nothing of it.
TEST_F(Installer, TheSignInPageInClearPointsAtTheHttpsAddress) {
  struct Case {
    std::string name;
    std::string publicURL;
    std::string peer;
    std::string forwardedProto;  // empty: none sent
    std::string target;
    std::string pointsAt;  // empty: no word of it
  };
  const std::string https = "https://tv.example.org";
  const std::string lan = "192.168.1.50:51000", proxy = "127.0.0.1:51000";
  const std::vector<Case> cases = {
      {"straight to the gateway", https, lan, "", "/install", https + "/install"},
      {"the console, straight", https, lan, "", "/admin/", https + "/admin/"},
      {"through the proxy over http", https, proxy, "http", "/install", https + "/install"},
      {"through the proxy over https", https, proxy, "HTTPS", "/install", ""},
      {"through a proxy that says nothing", https, proxy, "", "/install", ""},
      {"a plain-http public address", "http://192.168.1.20:8080", lan, "", "/install", ""},
  };
  cfg.AdminUIURL = "http://127.0.0.1:1";  // the console's sign-in page stands in front of it
  for (const Case& c : cases) {
    cfg.PublicURL = c.publicURL;
    rebuild();
    auto signIn = c.forwardedProto.empty()
                      ? testing::serveFrom(routes(), c.peer, "GET", c.target)
                      : testing::serveFrom(routes(), c.peer, "GET", c.target,
                                           {{"X-Forwarded-Proto", c.forwardedProto}});
    EXPECT_EQ(signIn.code(), 200) << c.name;
    EXPECT_THAT(signIn.body(), HasSubstr("<h1>Sign in</h1>")) << c.name;
    if (c.pointsAt.empty()) {
      EXPECT_THAT(signIn.body(), Not(HasSubstr("not secure"))) << c.name;
      continue;
    }
    EXPECT_THAT(signIn.body(), HasSubstr("This address is not secure, so a sign-in here cannot "
                                         "hold. Open <a href=\"" +
                                         c.pointsAt + "\">" + c.pointsAt + "</a> to sign in."))
        << c.name;
  }
}

TEST_F(Installer, RefusedSignInsAreRecordedAndGuessingIsThrottled) {
  exec("TRUNCATE login_events");
  const auto attempt = [&](std::string_view from, std::string form) {
    return testing::serveFrom(routes(), std::string(from) + ":40000", "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              std::move(form));
  };
  // A wrong admin token and a wrong password are refused and recorded, as a television's are.
  EXPECT_EQ(
      attempt("198.51.100.7", "username=alice&password=alice-password&next=/admin/&adminToken=x")
          .code(),
      401);
  EXPECT_EQ(attempt("198.51.100.7", "username=bob&password=nope").code(), 401);
  gateway->waitBackground();
  EXPECT_EQ(scalar<std::int64_t>(
                "SELECT count(*) FROM login_events WHERE NOT success AND method = 'installer' AND "
                "device_id = 'halvo-web-installer' AND ip_address = '198.51.100.7' AND "
                "((username = 'alice' AND failure_reason = 'admin token refused') OR "
                " (username = 'bob' AND failure_reason = 'credentials refused'))"),
            2);

  // Eight more from that address make ten: the next is refused for the rest of the minute,
  // without asking Emby.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(
        attempt("198.51.100.7", "username=guess" + std::to_string(i) + "&password=nope").code(),
        401);
  }
  fakeEmby.clearRequests();
  auto refused = attempt("198.51.100.7", "username=carol&password=x");
  EXPECT_EQ(refused.code(), 429);
  EXPECT_THAT(refused.body(), HasSubstr("Too many sign-in attempts. Try again in a minute."));
  EXPECT_FALSE(refused.sentHeader().get("Retry-After").empty());
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
  // Another address is let in.
  EXPECT_EQ(attempt("198.51.100.8", "username=alice&password=alice-password").code(), 303);
}

TEST_F(Installer, WhileEmbyFailsAnAddressAsksItTenTimesAMinute) {
  fakeEmby.addFault(
      {.method = "POST", .path = "/Users/AuthenticateByName", .times = 0, .status = 500});
  const auto attempt = [&](std::string_view from) {
    return testing::serveFrom(routes(), std::string(from) + ":40000", "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=alice&password=alice-password");
  };
  // Ten sign-ins Emby never judged fail as before, each with its line; then the address is
  // refused up front for the rest of the minute, Emby not asked and nothing said of each.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("198.51.100.7").code(), 401) << i;
  for (int i = 0; i < 20; ++i) {
    auto refused = attempt("198.51.100.7");
    EXPECT_EQ(refused.code(), 429) << i;
    EXPECT_THAT(refused.body(), HasSubstr("Too many sign-in attempts. Try again in a minute."));
    EXPECT_FALSE(refused.sentHeader().get("Retry-After").empty()) << i;
  }
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), SizeIs(10));
  std::size_t said = 0;
  for (const auto& line : log.lines())
    said += line.starts_with("WARN  installer Emby authentication failed");
  EXPECT_EQ(said, 10u);
  // The window is the address's own.
  EXPECT_EQ(attempt("198.51.100.8").code(), 401);
}

TEST_F(Installer, AGuesserNeverKeepsAMemberFromSigningInElsewhere) {
  // Ten wrong passwords for bob, from one address naming any address it likes: that address is
  // held off, bob's own browser elsewhere is not.
  const auto attempt = [&](std::string_view peer, std::string_view forwarded, std::string form) {
    return testing::serveFrom(
        routes(), peer, "POST", "/install/login",
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", forwarded}},
        std::move(form));
  };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        attempt("192.168.1.66:5000", "203.0.113." + std::to_string(i), "username=bob&password=nope")
            .code(),
        401)
        << i;
  }
  EXPECT_EQ(
      attempt("192.168.1.66:5000", "203.0.113.66", "username=bob&password=bob-password").code(),
      429);
  EXPECT_EQ(attempt("192.168.1.20:5000", "", "username=bob&password=bob-password").code(), 303);
}

TEST_F(Installer, Refusals) {
  const std::string tooBig = "username=alice&password=" + std::string(8200, 'x');
  struct Case {
    const char* name;
    std::string form;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"body over 8 KiB", tooBig, 400, "Sign-in failed."},
      {"bad escape", "username=%zz&password=x", 400, "Sign-in failed."},
      {"user name of spaces", "username=+++&password=x", 400, "Enter your username and password."},
      {"no password", "username=alice", 400, "Enter your username and password."},
      {"user name over 256 bytes", "username=" + std::string(257, 'z') + "&password=x", 400,
       "Sign-in failed."},
      {"Emby refuses", "username=alice&password=%20alice-password%20", 401, "Sign-in failed."},
  };
  for (const auto& c : cases) {
    auto rec = login(c.form);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_THAT(rec.body(),
                HasSubstr(std::string("<p class=\"alert\" role=\"alert\">") + c.message))
        << c.name;
    EXPECT_THAT(rec.sentHeader().values("Set-Cookie"), IsEmpty()) << c.name;
  }
  // The password went to Emby exactly as typed; the over-long name went nowhere: not to Emby,
  // the sign-in history or the log.
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName").back().body,
              HasSubstr(R"("Pw":" alice-password ")"));
  EXPECT_EQ(fakeEmby.requests("POST", "/Users/AuthenticateByName").size(), 1u);
  gateway->waitBackground();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM login_events WHERE username LIKE 'zzz%'"),
            0);
  EXPECT_THAT(log.text(), Not(HasSubstr("zzzzzzzz")));
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  installer Emby authentication failed"),
                                          HasSubstr("username=alice"))));

  // Emby's device list failing: no session.
  fakeEmby.addFault({.method = "GET", .path = "/Devices", .status = 500});
  auto cleanup = login("username=alice&password=alice-password");
  EXPECT_EQ(cleanup.code(), 502);
  EXPECT_THAT(cleanup.body(), HasSubstr("Sign-in is temporarily unavailable."));
  EXPECT_THAT(cleanup.sentHeader().values("Set-Cookie"), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(StartsWith("ERROR installer Emby device cleanup failed")));

  // Without the gateway's own Emby key nobody can sign in.
  cfg.SyncAPIKey.clear();
  rebuild();
  auto unavailable = login("username=alice&password=alice-password");
  EXPECT_EQ(unavailable.code(), 503);
  EXPECT_THAT(unavailable.body(), HasSubstr("Sign-in is temporarily unavailable."));
  EXPECT_THAT(log.lines(),
              Contains(StartsWith(
                  "ERROR installer login unavailable: HALVO_SYNC_API_KEY is not configured")));

  // Without a release publish token the installer does not exist, but signing out works.
  cfg.ReleasePublishToken.clear();
  rebuild();
  EXPECT_EQ(login("username=alice&password=alice-password").body(), kPlain404);
  EXPECT_EQ(page("halvo_installer=" + sessionCookie(600)).body(), kPlain404);
  auto out = testing::serve(routes(), "POST", "/install/logout");
  EXPECT_EQ(out.code(), 303);
  EXPECT_EQ(out.sentHeader().get("Location"), "/install");
  EXPECT_THAT(
      setCookies(out.sentHeader(), "halvo_installer"),
      ElementsAre("halvo_installer=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"));
}

// Without the gateway's own Emby key, with a clock the test moves.
class UnconfiguredInstaller : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.SyncAPIKey.clear();
    rebuild();
  }
  Deps deps() override {
    Deps d = Installer::deps();
    d.Now = [this] { return platform::Time::unix(now.load()); };
    return d;
  }
  platform::http::ResponseRecorder post(std::string_view from) {
    return testing::serveFrom(routes(), std::string(from) + ":40000", "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=alice&password=alice-password");
  }
  std::vector<std::string> unavailableLines() {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.starts_with("ERROR installer login unavailable: HALVO_SYNC_API_KEY is not configured"))
        out.push_back(l);
    return out;
  }
  std::atomic<std::int64_t> now{testing::kTestNow};
};

TEST_F(UnconfiguredInstaller, AFloodIsThrottledAndSaidOnceAMinuteWithItsCount) {
  // One address posting on and on: refused as unavailable until it reaches the limit of the
  // other doors, then held off for the rest of the minute.
  for (int i = 0; i < 30; ++i) {
    auto rec = post("198.51.100.7");
    if (i < 10) {
      EXPECT_EQ(rec.code(), 503) << i;
      EXPECT_THAT(rec.body(), HasSubstr("Sign-in is temporarily unavailable.")) << i;
    } else {
      EXPECT_EQ(rec.code(), 429) << i;
      EXPECT_THAT(rec.body(), HasSubstr("Too many sign-in attempts. Try again in a minute.")) << i;
      EXPECT_FALSE(rec.sentHeader().get("Retry-After").empty()) << i;
    }
  }
  // Another address is not held back by that one, and Emby is never asked.
  EXPECT_EQ(post("198.51.100.8").code(), 503);
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), IsEmpty());

  // The ERROR line was said once, for the first; a minute later the next says all since.
  auto said = unavailableLines();
  ASSERT_THAT(said, SizeIs(1));
  EXPECT_THAT(said[0], ContainsRegex("refused=1( |$)"));
  now += 59;
  EXPECT_EQ(post("198.51.100.9").code(), 503);
  EXPECT_THAT(unavailableLines(), SizeIs(1));
  now += 1;
  EXPECT_EQ(post("198.51.100.10").code(), 503);
  said = unavailableLines();
  ASSERT_THAT(said, SizeIs(2));
  EXPECT_THAT(said[1], ContainsRegex("refused=12( |$)"));

  // A clock set back does not silence it.
  now -= 3600;
  EXPECT_EQ(post("198.51.100.11").code(), 503);
  said = unavailableLines();
  ASSERT_THAT(said, SizeIs(3));
  EXPECT_THAT(said[2], ContainsRegex("refused=1( |$)"));
}

// The cookies a browser holds, as a copy taken of them would present them.
std::string cookiesSet(const platform::http::ResponseRecorder& rec) {
  std::string out;
  for (std::string_view name : {"halvo_installer", "halvo_admin"}) {
    for (const std::string& c : setCookies(rec.sentHeader(), name)) {
      if (!out.empty()) out += "; ";
      out += c.substr(0, c.find(';'));
    }
  }
  return out;
}

TEST_F(Installer, SigningOutEndsTheSessionEvenForACopyOfItsCookies) {
  const auto signInToConsole = [&] {
    auto rec = login("username=alice&password=alice-password&next=/admin/&adminToken=" +
                     std::string(kAdminToken));
    EXPECT_EQ(rec.code(), 303);
    return cookiesSet(rec);
  };
  const auto answers = [&](const platform::http::Handler& h, const std::string& cookies) {
    std::vector<int> out;
    for (const char* path : {"/admin/api/status", "/admin/api/runtime"}) {
      out.push_back(testing::serve(h, "GET", path, {{"Cookie", cookies}}).code());
    }
    return out;
  };
  const std::vector<int> open{200, 200};
  const std::vector<int> refused{401, 401};

  // A pair copied from a signed-in console, then the console signs out.
  const std::string captured = signInToConsole();
  ASSERT_EQ(answers(routes(), captured), open);
  auto out = testing::serve(routes(), "POST", "/admin/logout", {{"Cookie", captured}});
  EXPECT_EQ(out.code(), 303);
  EXPECT_EQ(answers(routes(), captured), refused);
  // Also at another gateway on the same database, and for the install page.
  auto other = testing::wholeApi(cfg, deps());
  EXPECT_EQ(answers(other->handler(), captured), refused);
  EXPECT_THAT(page(captured).body(), HasSubstr("<title>Sign in</title>"));
  // Another browser's console session is untouched.
  const std::string second = signInToConsole();
  EXPECT_EQ(answers(routes(), second), open);

  // The install page's sign-out ends the console session it rides on just the same.
  EXPECT_EQ(testing::serve(routes(), "POST", "/install/logout", {{"Cookie", second}}).code(), 303);
  EXPECT_EQ(answers(routes(), second), refused);

  // A renewal is the same session: signing out with the renewed cookies ends the copies taken
  // before the renewal too.
  const std::string key = install::installerKey(kPublishToken);
  const std::string before =
      install::sessionCookieValue(key, testing::kTestNow + 5 * 3600, std::string(16, '\x21'));
  const std::string oldPair =
      "halvo_installer=" + before + "; halvo_admin=" + testing::adminCookie(before);
  ASSERT_EQ(answers(routes(), oldPair), open);
  auto renewal = testing::serve(routes(), "GET", "/admin/api/status",
                                {{"Cookie", oldPair}, {"X-Halvo-Admin-Active", "1"}});
  const std::string renewed = cookiesSet(renewal);
  ASSERT_THAT(renewed, HasSubstr("halvo_admin="));
  EXPECT_EQ(answers(routes(), renewed), open);
  EXPECT_EQ(testing::serve(routes(), "POST", "/admin/logout", {{"Cookie", renewed}}).code(), 303);
  EXPECT_EQ(answers(routes(), renewed), refused);
  EXPECT_EQ(answers(routes(), oldPair), refused);

  // An installer-only session ends as well; a sign-out without a session records nothing.
  auto installer = login("username=alice&password=alice-password");
  const std::string member = cookiesSet(installer);
  EXPECT_EQ(page(member).code(), 503);  // signed in (no release yet)
  EXPECT_EQ(testing::serve(routes(), "POST", "/install/logout", {{"Cookie", member}}).code(), 303);
  EXPECT_THAT(page(member).body(), HasSubstr("<title>Sign in</title>"));
  EXPECT_EQ(testing::serve(routes(), "POST", "/install/logout").code(), 303);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM installer_sign_outs"), 4);
  // Each record outlives every cookie of its session.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM installer_sign_outs WHERE "
                                 "expires_at < now() + interval '12 hours 1 minute'"),
            0);
}

TEST_F(Installer, PageShowsTheReleaseEscaped) {
  release("2.0.1", "  Fixes <script>alert(\"x\")</script> & 'quotes' + more  ");
  for (const char* path : {"/", "/install", "/install/"}) {
    auto rec = testing::serve(routes(), "GET", path,
                              {{"Cookie", "halvo_installer=" + sessionCookie(600)}});
    ASSERT_EQ(rec.code(), 200) << path;
    const auto& h = rec.sentHeader();
    EXPECT_EQ(h.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(h.get("Cache-Control"), "no-store");
    EXPECT_EQ(h.get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(h.get("Permissions-Policy"),
              "camera=(), microphone=(), geolocation=(), payment=(), usb=(), browsing-topics=()");
    EXPECT_EQ(h.get("X-Robots-Tag"), "noindex, nofollow, noarchive, nosnippet, noimageindex");
    EXPECT_THAT(
        rec.body(),
        AllOf(
            HasSubstr(R"(<a class="download" href="/updates/latest.apk">Download Halvo 2.0.1</a>)"),
            HasSubstr("Signed Android APK &middot; 11.8 MB"),
            HasSubstr("<strong>Latest release:</strong>Fixes &lt;script&gt;alert(&#34;x&#34;)"
                      "&lt;/script&gt; &amp; &#39;quotes&#39; &#43; more</div>"),
            HasSubstr(R"(action="/install/logout")"), Not(HasSubstr("<script>"))));
  }
  // Without a session: the sign-in page, asking for no admin token.
  auto anon = testing::serve(routes(), "GET", "/install");
  EXPECT_EQ(anon.code(), 200);
  EXPECT_THAT(anon.body(), AllOf(HasSubstr("<title>Sign in</title>"),
                                 HasSubstr(R"(name="next" value="/install")"),
                                 Not(HasSubstr("adminToken")), Not(HasSubstr("2.0.1"))));
}

TEST_F(Installer, VersionsThatNameNoReleaseAreNeverReady) {
  release("2.0.1", "");
  ASSERT_EQ(::symlink((dir + "/halvo-2.0.1.apk").c_str(), (dir + "/halvo-v2.0.1.apk").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/halvo-3.0.0.apk").c_str(), 0750), 0);
  for (const char* version : {"2.0", "v2.0.1", "3.0.0", "../halvo-2.0.1.apk/..", "9.9.9"}) {
    appupdate::Policy p = gateway->updatePolicy().get();
    p.LatestVersion = version;
    gateway->updatePolicy().set(p);
    auto rec = page("halvo_installer=" + sessionCookie(600));
    EXPECT_EQ(rec.code(), 503) << version;
    EXPECT_THAT(rec.body(),
                AllOf(HasSubstr("not available yet"), Not(HasSubstr("/updates/latest.apk"))))
        << version;
  }
}

TEST_F(Installer, HostileDestinationIsShownEscaped) {
  auto rec = login("username=&password=&next=" +
                   platform::http::queryEscape("/admin/\"><script>alert(1)</script>"));
  EXPECT_EQ(rec.code(), 400);
  EXPECT_THAT(rec.body(),
              AllOf(HasSubstr(R"(value="/admin/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")"),
                    HasSubstr(R"(name="adminToken")"), Not(HasSubstr("<script>"))));
}

TEST_F(Installer, Robots) {
  auto rec = testing::serve(routes(), "GET", "/robots.txt");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "User-agent: *\nDisallow: /\n");
  EXPECT_EQ(rec.sentHeader().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(rec.sentHeader().get("Referrer-Policy"), "no-referrer");
}

}  // namespace
}  // namespace halvo::api
