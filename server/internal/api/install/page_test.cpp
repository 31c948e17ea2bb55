// The installer's sign-in, sign-out and page against the stand-in Emby: who gets a session and
// for how long, what Emby is left with, every refusal, and what the page shows (escaped).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/install/test_support.h"
#include "api/test_support.h"
#include "platform/http/types.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::kAdminToken;
using testing::kPlain404;
using testing::kPublishToken;
using testing::sessionCookie;
using testing::setCookies;

class Installer : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/halvo-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cfg.AdminToken = std::string(kAdminToken);
    cfg.ReleasePublishToken = std::string(kPublishToken);
    cfg.ReleaseDir = dir;
    cfg.SyncUserID = fakeEmby.userID("alice");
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

  platform::http::ResponseRecorder login(std::string form,
                                         std::string contentType = "application/x-www-form-urlencoded") {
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
  EXPECT_THAT(setCookies(rec.sentHeader(), "halvo_installer"),
              ElementsAre(HasSubstr("; Max-Age=43200;")));
  EXPECT_THAT(setCookies(rec.sentHeader(), "halvo_admin"),
              ElementsAre(HasSubstr("; Path=/admin; Max-Age=315360000; HttpOnly; SameSite=Strict")));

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
  auto wrongPassword = login("username=alice&password=nope&next=/admin/&adminToken=" +
                             std::string(kAdminToken));
  EXPECT_EQ(wrongPassword.code(), 401);
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName"), SizeIs(1));
  EXPECT_THAT(setCookies(wrongPassword.sentHeader(), "halvo_installer"), IsEmpty());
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
      {"Emby refuses", "username=alice&password=%20alice-password%20", 401, "Sign-in failed."},
  };
  for (const auto& c : cases) {
    auto rec = login(c.form);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_THAT(rec.body(), HasSubstr(std::string("<p class=\"alert\" role=\"alert\">") + c.message))
        << c.name;
    EXPECT_THAT(rec.sentHeader().values("Set-Cookie"), IsEmpty()) << c.name;
  }
  // The password went to Emby exactly as typed.
  EXPECT_THAT(fakeEmby.requests("POST", "/Users/AuthenticateByName").back().body,
              HasSubstr(R"("Pw":" alice-password ")"));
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
              Contains(StartsWith("ERROR installer login unavailable: HALVO_SYNC_API_KEY is not configured")));

  // Without a release publish token the installer does not exist, but signing out works.
  cfg.ReleasePublishToken.clear();
  rebuild();
  EXPECT_EQ(login("username=alice&password=alice-password").body(), kPlain404);
  EXPECT_EQ(page("halvo_installer=" + sessionCookie(600)).body(), kPlain404);
  auto out = testing::serve(routes(), "POST", "/install/logout");
  EXPECT_EQ(out.code(), 303);
  EXPECT_EQ(out.sentHeader().get("Location"), "/install");
  EXPECT_THAT(setCookies(out.sentHeader(), "halvo_installer"),
              ElementsAre("halvo_installer=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"));
}

TEST_F(Installer, PageShowsTheReleaseEscaped) {
  release("2.0.1", "  Fixes <script>alert(\"x\")</script> & 'quotes' + more  ");
  for (const char* path : {"/", "/install", "/install/"}) {
    auto rec = testing::serve(routes(), "GET", path, {{"Cookie", "halvo_installer=" + sessionCookie(600)}});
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
    EXPECT_THAT(rec.body(),
                AllOf(HasSubstr(R"(<a class="download" href="/updates/latest.apk">Download Halvo 2.0.1</a>)"),
                      HasSubstr("Signed Android APK &middot; 11.8 MB"),
                      HasSubstr("<strong>Latest release:</strong>Fixes &lt;script&gt;alert(&#34;x&#34;)"
                                "&lt;/script&gt; &amp; &#39;quotes&#39; &#43; more</div>"),
                      HasSubstr(R"(action="/install/logout")"), Not(HasSubstr("<script>"))));
  }
  // Without a session: the sign-in page, asking for no admin token.
  auto anon = testing::serve(routes(), "GET", "/install");
  EXPECT_EQ(anon.code(), 200);
  EXPECT_THAT(anon.body(), AllOf(HasSubstr("<title>Sign in</title>"),
                                 HasSubstr(R"(name="next" value="/install")"), Not(HasSubstr("adminToken")),
                                 Not(HasSubstr("2.0.1"))));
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
    EXPECT_THAT(rec.body(), AllOf(HasSubstr("not available yet"), Not(HasSubstr("/updates/latest.apk"))))
        << version;
  }
}

TEST_F(Installer, HostileDestinationIsShownEscaped) {
  auto rec = login("username=&password=&next=" +
                   platform::http::queryEscape("/admin/\"><script>alert(1)</script>"));
  EXPECT_EQ(rec.code(), 400);
  EXPECT_THAT(rec.body(), AllOf(HasSubstr(R"(value="/admin/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")"),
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
