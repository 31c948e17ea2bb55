// The real answers of the admin, installer and webhook routes against the schemas
// docs/openapi.yaml gives them: every operation there, with its success and each error the
// document lists (the few that cannot be provoked here are named with their reason).
//
// The gateway is served in three states: configured, with every stand-in in place; with a
// database that has gone away (a closed store: the 500s, and the console's cookies that can no
// longer be checked); and with no admin, release or webhook token (the plain 404s).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/engine_test_support.h"
#include "api/install/install_area.h"
#include "api/openapi_test_support.h"
#include "api/syncer.h"
#include "bazarr/client.h"
#include "foryou/service.h"
#include "platform/core/text.h"
#include "recommend/engine.h"
#include "scheduler/scheduler.h"
#include "testing/fake_bazarr.h"
#include "testing/fake_tracearr.h"
#include "tracearr/client.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;

// kAdmin is this token as an Authorization value, so the two must change together. The release and
// webhook tokens differ from it, which keeps the three kinds of access apart.
constexpr std::string_view kAdminToken = "admin-token";
constexpr std::string_view kAdmin = "Bearer admin-token";
constexpr std::string_view kRelease = "release-token";
constexpr std::string_view kWebhook = "webhook-token";
// It is used in the Content-Type header and again in releaseForm; the two must agree, and the text
// must not occur inside a part.
constexpr std::string_view kBoundary = "oa-boundary";

// An importer that starts nothing and is busy when told to be.
class IdleSyncer final : public SyncerHandle {
 public:
  bool Running() const override { return running; }
  // Returns an empty outcome at once, so a sync that the route accepts leaves no work running
  // behind the test.
  library::SyncOutcome Sync(const platform::Context&, std::string_view, std::string_view) override {
    return {};
  }
  // Atomic, so that the test can flip it while a gateway thread may be reading it. jobs() sets it
  // to provoke the 409 and then clears it again.
  std::atomic<bool> running{false};
};

// A writer whose engine has no stream slot left.
class NoStreamSlots final : public platform::http::ResponseWriter {
 public:
  // Everything but beginStream is passed on to the recorder, so what a handler writes after the
  // refusal can be checked like an ordinary answer.
  platform::http::Header& header() override { return rec.header(); }
  void WriteHeader(int code) override { rec.WriteHeader(code); }
  platform::Status write(std::string_view data) override { return rec.write(data); }
  // The refusal the live stream route has to cope with: it then answers 503 with a Retry-After
  // instead of starting to stream.
  bool beginStream() override { return false; }
  void Flush() override { rec.Flush(); }
  bool wroteHeader() const override { return rec.wroteHeader(); }
  int status() const override { return rec.status(); }
  void Abort() override { rec.Abort(); }
  // Public, so that the test can read the recorded answer and then move it into the list of
  // answers.
  platform::http::ResponseRecorder rec;
};

// A zip holding a manifest: what the release upload takes for an APK.
std::string apk() {
  // Appends the low `bytes` bytes of v, lowest first, as the zip format wants its numbers: 20 in
  // two bytes becomes 14 00 in hex.
  const auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The usual CRC-32, one bit at a time. The expression 0u - (c & 1u) is all ones when the low bit
  // is set and zero otherwise, so it switches the xor on or off without a branch.
  const auto crc32 = [](std::string_view data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const std::string name = "AndroidManifest.xml", data = "<manifest/>";
  std::string out = "PK\x03\x04", central = "PK\x01\x02";
  // The local header. The eight zero bytes cover the flags, the method, the time and the date;
  // method 0 means stored, which is why the packed and unpacked sizes are both data.size().
  le(out, 20, 2), le(out, 0, 8), le(out, crc32(data), 4), le(out, data.size(), 4);
  le(out, data.size(), 4), le(out, name.size(), 2), le(out, 0, 2);
  out += name + data;
  // The central directory entry repeats the checksum and sizes of the local header, and the two
  // must agree. Its last four bytes are the offset of that header, 0 because the entry opens the
  // archive.
  le(central, 20, 2), le(central, 20, 2), le(central, 0, 8), le(central, crc32(data), 4);
  le(central, data.size(), 4), le(central, data.size(), 4), le(central, name.size(), 2);
  le(central, 0, 8), le(central, 0, 4), le(central, 0, 4);
  central += name;
  // Taken before the directory is appended, since it is the directory's offset: 30 bytes of
  // header, 19 of name and 11 of data make 60.
  const std::size_t at = out.size();
  out += central + "PK\x05\x06";
  // The end record counts one entry on this disk and one in total, then gives the directory's
  // size, 46 + 19 = 65 bytes, and its offset. The closing zero says that no comment follows.
  le(out, 0, 4), le(out, 1, 2), le(out, 1, 2), le(out, central.size(), 4), le(out, at, 4);
  le(out, 0, 2);
  return out;
}

// Builds the two parts the upload reads, the version and the file. Lines end in CRLF, and the two
// dashes after the last boundary close the form.
std::string releaseForm(std::string_view version) {
  const std::string b = "--" + std::string(kBoundary);
  return b + "\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n" + std::string(version) +
         "\r\n" + b +
         "\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         apk() + "\r\n" + b + "--\r\n";
}

// The fixture behind the one long test. The sections below call routes through send, which checks
// the status and keeps the answer together with the document's path for it; at the end all kept
// answers are compared with the schemas in one go. The sections share one store, one configuration
// and one gateway that is rebuilt as they change, so their order matters.
class OpenAPIAdmin : public OpenAPI {
 protected:
  void SetUp() override {
    // The Tracearr client and the engine need no store, so they can exist before the base set-up.
    // The scheduler and the For You service take the store and have to wait until after it.
    tracearrClient.emplace(tracearr.url(), tracearr.apiKey(), "", std::chrono::seconds(5));
    engine.emplace(items, logging::Logger());
    OpenAPI::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own. releaseDir is
    // set only after that succeeded, and TearDown removes the directory only if it is set.
    std::string dir = (fs::temp_directory_path() / "halvo-oa-release.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    releaseDir = dir;
    // Clears what an earlier test may have left in these tables, such as task settings that would
    // override the registered interval.
    exec("TRUNCATE installer_sign_outs, scheduled_task_runs, scheduled_task_settings");
    scheduler = std::make_unique<scheduler::Scheduler>(*store, log.logger(), nullptr);
    registerTask(*scheduler);
    forYou.emplace(*store, *tracearrClient, *engine, log.logger(), std::chrono::hours(1),
                   std::chrono::hours(1));
    // Comes last because it rebuilds the gateway, which then takes in the scheduler, the For You
    // service and the tokens.
    configure();
  }
  void TearDown() override {
    tracearr.release();
    if (gateway != nullptr) gateway->waitBackground();
    OpenAPI::TearDown();
    scheduler.reset();
    brokenScheduler.reset();
    forYou.reset();
    if (brokenStore) brokenStore->Close();
    if (!releaseDir.empty()) fs::remove_all(releaseDir);
  }
  // Gives the gateway its parts, with `broken` choosing between the working store and the closed
  // one. In the broken state no For You service is set here, which databaseGone relies on for its
  // 503. The test for an empty forYou covers a call made before SetUp has created it.
  Deps deps() override {
    Deps d = OpenAPI::deps();
    d.Syncer = &syncer;
    d.Bazarr = &bazarrClient;
    if (broken) {
      d.Store = &*brokenStore;
      d.Scheduler = brokenScheduler.get();
    } else {
      d.Scheduler = scheduler.get();
      d.ForYou = forYou ? &*forYou : nullptr;
    }
    return d;
  }

  static void registerTask(scheduler::Scheduler& s) {
    // The requests below name the task by this ID. Its run does nothing and returns an empty
    // outcome, so starting it has no effect on other sections.
    s.Register({.ID = "cleanup",
                .Name = "Clean up",
                .Group = "Housekeeping",
                .Interval = std::chrono::hours(24),
                .Run = [](const platform::Context&) { return scheduler::TaskOutcome{}; }});
  }

  // Every token set, the stand-in Emby's alice the gateway's own Emby user.
  void configure() {
    cfg.AdminToken = std::string(kAdminToken);
    cfg.ReleasePublishToken = std::string(kRelease);
    cfg.RadarrWebhookToken = std::string(kWebhook);
    cfg.ReleaseDir = releaseDir;
    cfg.PublicURL = "https://tv.example.org";
    cfg.SyncTimeout = std::chrono::minutes(30);
    cfg.SyncUserID = fakeEmby.userID("alice");
    cfg.AdminUIURL = "http://127.0.0.1:1";  // nothing listens there
    // The settings take effect with the rebuild; a section that changes cfg has to call it again.
    rebuild();
  }

  // The answer to `target` (an operation `path` of the document), kept for the check; it must
  // have status `want` (0: any).
  const platform::http::ResponseRecorder& send(int want, std::string method, std::string path,
                                               std::string_view target, testing::Headers headers = {},
                                               std::string body = "", std::string_view peer = "") {
    // `path` is the template under which the document lists the operation, and `target` is what is
    // really requested. A non-empty peer sets the client address, which the limits on wrong tokens
    // count by.
    auto rec = testing::serveFrom(routes(), peer, method, target, headers, std::move(body));
    if (want != 0) {
      EXPECT_EQ(rec.code(), want) << method << " " << target << ": " << rec.body();
    }
    // The method is stored in lower case, as an OpenAPI document writes it. The returned reference
    // points into the vector, so it holds only until the next send, which may move the elements;
    // callers read what they need first.
    answers.push_back({platform::toLower(method), std::move(path), std::move(rec)});
    return answers.back().rec;
  }
  // The same with the admin token, the target being the path.
  const platform::http::ResponseRecorder& admin(int want, std::string method, std::string path,
                                                std::string body = "", std::string_view query = "") {
    // The target is built before `path` is moved from. The query goes only into the target, so the
    // answer is still filed under the plain path.
    const std::string target = path + std::string(query);
    return send(want, std::move(method), std::move(path), target, {{"Authorization", kAdmin}},
                std::move(body));
  }
  // The same for a path with values: `path` the template, `target` what is sent.
  const platform::http::ResponseRecorder& adminAt(int want, std::string method, std::string path,
                                                  std::string_view target, std::string body = "") {
    return send(want, std::move(method), std::move(path), target, {{"Authorization", kAdmin}},
                std::move(body));
  }

  // The operations behind the admin guard: (method, template, a target with plain values).
  struct Operation {
    std::string method, path, target;
  };
  // Reads the operations from the routes themselves, so a new admin route joins the guard checks
  // without being listed here.
  std::vector<Operation> guarded() {
    std::vector<Operation> out;
    for (const std::string& p : routePatterns()) {
      const auto space = p.find(' ');
      if (space == std::string::npos) continue;
      const std::string path = p.substr(space + 1);
      // The release upload lies under the same prefix but takes a token of its own, so the
      // expectations for the admin guard don't fit it.
      if (!path.starts_with("/admin/api/") || path == "/admin/api/release") continue;
      std::string target;
      // Puts "x" in place of each placeholder: "/admin/api/tasks/{taskID}/run" becomes
      // "/admin/api/tasks/x/run". After a placeholder, i stands on the closing brace and the
      // loop's own step moves past it.
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '{') {
          target += path[i];
          continue;
        }
        target += "x";
        i = path.find('}', i);
      }
      out.push_back({p.substr(0, space), path, target});
    }
    return out;
  }

  // A console sign-in: the cookie pair the browser then holds.
  std::string consoleCookies() {
    // The form carries the admin token next to Emby's user name and password. The values go in as
    // they are, so they must not contain characters that a form would have to encode.
    auto rec = testing::serve(routes(), "POST", "/install/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=alice&password=alice-password&next=/admin/&adminToken=" +
                                  cfg.AdminToken);
    EXPECT_EQ(rec.code(), 303) << rec.body();
    std::string out;
    for (std::string_view c : rec.sentHeader().values("Set-Cookie")) {
      if (!out.empty()) out += "; ";
      // Keeps the part before the first semicolon, which is the name and value; attributes such as
      // the path are not sent back by a browser.
      out += std::string(c.substr(0, c.find(';')));
    }
    return out;
  }

  void accounts();
  void settingsAndPolicies();
  void jobs();
  void reportsAndActivity();
  void integrations();
  void installer();
  void console();
  void webhook();
  void guards();
  void databaseGone();
  void unconfigured();

  std::vector<Answer> answers;
  IdleSyncer syncer;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::unique_ptr<scheduler::Scheduler> brokenScheduler;
  halvo::testing::FakeTracearr tracearr;
  halvo::testing::FakeBazarr bazarr;
  // Built from the address and key of `bazarr`, so it has to be declared after it: members are
  // initialised in the order of their declaration.
  bazarr::Client bazarrClient{bazarr.url(), bazarr.apiKey(), std::chrono::seconds(5)};
  std::optional<tracearr::Client> tracearrClient;
  testing::NoItems items;
  std::optional<recommend::Engine> engine;
  std::optional<foryou::Service> forYou;
  std::optional<store::Store> brokenStore;
  // Read by deps(), so a change shows only after the next rebuild.
  bool broken = false;
  std::string releaseDir;
  // Filled in at the start of the test, before the first section runs, since nearly all account
  // paths are built from it.
  std::string alice;  // the stand-in Emby's id of alice
};

// The steps build on each other: a device is deleted before the same call answers 404, and the
// sessions are ended last because the earlier steps need them.
void OpenAPIAdmin::accounts() {
  signInAs("tok-1", "alice");
  store::Session den = sessionFor("tok-2");
  den.EmbyUserID = alice;
  den.DeviceID = "dev-2";
  den.DeviceName = "Den";  // a television of another name (one of the same name replaces it)
  signIn(den);
  const std::string user = "/admin/api/accounts/" + alice;
  admin(200, "GET", "/admin/api/accounts");

  const std::string prompt = "/admin/api/accounts/{userID}/recommendations/prompt";
  adminAt(204, "PUT", prompt, user + "/recommendations/prompt");
  // %00 decodes to a zero byte and %FF to a byte that is not valid UTF-8. Such ids are refused as
  // malformed with 400, while the well-formed but unknown "nobody" gets 404.
  adminAt(400, "PUT", prompt, "/admin/api/accounts/u%00/recommendations/prompt");
  adminAt(404, "PUT", prompt, "/admin/api/accounts/nobody/recommendations/prompt");
  // Once onboarding is recorded as completed, asking for the prompt again conflicts, so the same
  // request that gave 204 above now gives 409.
  ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, alice, R"({"completed":true})").has_value());
  adminAt(409, "PUT", prompt, user + "/recommendations/prompt");
  const std::string choices = "/admin/api/accounts/{userID}/recommendations";
  adminAt(204, "DELETE", choices, user + "/recommendations");
  adminAt(400, "DELETE", choices, "/admin/api/accounts/%FF/recommendations");

  const std::string device = "/admin/api/accounts/{userID}/devices/{deviceID}";
  adminAt(204, "PUT", device, user + "/devices/dev-1", R"({"deviceName":"Study"})");
  // A name made of spaces alone is refused, just as an empty one would carry nothing to show.
  adminAt(400, "PUT", device, user + "/devices/dev-1", R"({"deviceName":"   "})");
  adminAt(404, "PUT", device, user + "/devices/nope", R"({"deviceName":"Study"})");
  adminAt(204, "DELETE", device, user + "/devices/dev-2");
  adminAt(400, "DELETE", device, user + "/devices/d%00");
  adminAt(404, "DELETE", device, user + "/devices/dev-2");

  const std::string preferences = "/admin/api/accounts/{userID}/preferences";
  // The saves here leave the revisions that the restore below needs. "[1]" is valid JSON but not
  // an object, so it tests the shape of the body and not the parser.
  adminAt(200, "PUT", preferences, user + "/preferences", R"({"preferences":{"themeId":"plum"}})");
  adminAt(400, "PUT", preferences, user + "/preferences", "[1]");
  adminAt(200, "DELETE", preferences, user + "/preferences");
  adminAt(400, "DELETE", preferences, "/admin/api/accounts/%FF/preferences");
  const std::string history = "/admin/api/accounts/{userID}/preferences/history";
  adminAt(200, "GET", history, user + "/preferences/history");
  adminAt(400, "GET", history, "/admin/api/accounts/u%00/preferences/history");
  const std::string restore = "/admin/api/accounts/{userID}/preferences/revisions/{revision}/restore";
  // Revision 1 exists because of the changes above. 0 is no possible revision and gives 400, while
  // 900 is possible but absent and gives 404.
  adminAt(200, "POST", restore, user + "/preferences/revisions/1/restore");
  adminAt(400, "POST", restore, user + "/preferences/revisions/0/restore");
  adminAt(404, "POST", restore, user + "/preferences/revisions/900/restore");
  const std::string themes = "/admin/api/accounts/{userID}/themes";
  adminAt(200, "PUT", themes, user + "/themes", R"({"themes":["plum"]})");
  adminAt(400, "PUT", themes, user + "/themes", "{");

  const std::string ranking = "/admin/api/recommendations";
  admin(200, "GET", ranking, "", "?userId=" + alice);
  admin(400, "GET", ranking, "", "?userId=" + alice + "&context=nowhere");
  admin(404, "GET", ranking, "", "?userId=nobody");

  const std::string sessions = "/admin/api/accounts/{userID}/sessions";
  adminAt(400, "DELETE", sessions, "/admin/api/accounts/u%00/sessions");
  adminAt(404, "DELETE", sessions, "/admin/api/accounts/nobody/sessions");
  // Ends alice's sessions for good, which is why the next section signs in anew.
  adminAt(204, "DELETE", sessions, user + "/sessions");
}

void OpenAPIAdmin::settingsAndPolicies() {
  signInAs("tok-4", "alice");  // a known user again, for the request policy
  const auto& status = admin(200, "GET", "/admin/api/status");
  // Parsed at once, while the reference to the kept answer is still valid. The features route
  // wants the revision its caller last saw, so the number has to come from a real answer.
  auto doc = platform::json::parse(status.body());
  ASSERT_TRUE(doc) << status.body();
  const std::int64_t revision =
      doc->root().find("features")->find("revision")->asInt64().value_or(-1);
  const std::string features = "/admin/api/features";
  admin(400, "POST", features, R"({"action":"save","extra":1})");
  // A revision seven ahead of the current one counts as a conflict. The refused requests change
  // nothing, so the revision read above is still current for the one that succeeds.
  admin(409, "POST", features, fmt::format(R"({{"action":"reset","expectedRevision":{}}})", revision + 7));
  admin(400, "POST", features, fmt::format(R"({{"action":"fly","expectedRevision":{}}})", revision));
  admin(200, "POST", features, fmt::format(R"({{"action":"safe-mode","expectedRevision":{}}})", revision));
  admin(202, "POST", "/admin/api/deployment-alert");

  // The policy accepts only users the gateway knows: alice has just signed in, and "stranger"
  // never did.
  admin(200, "POST", "/admin/api/request-policy", fmt::format(R"({{"allowedUserIds":["{}"]}})", alice));
  admin(400, "POST", "/admin/api/request-policy", R"({"allowedUserIds":["stranger"]})");
  admin(200, "POST", "/admin/api/subtitle-settings", R"({"bazarrEnabled":false})");
  admin(200, "POST", "/admin/api/subtitle-settings", R"({"action":"clear-stored"})");
  admin(400, "POST", "/admin/api/subtitle-settings", R"({"bazarrEnabled":"yes"})");
  admin(200, "POST", "/admin/api/subtitle-test");
  // Switching off is accepted as it stands, while the bare request to switch on is refused. The
  // update policy further down behaves the same way.
  admin(200, "POST", "/admin/api/mdblist-settings", R"({"enabled":false,"sources":["imdb"]})");
  admin(400, "POST", "/admin/api/mdblist-settings", R"({"enabled":true})");

  admin(200, "GET", "/admin/api/hero/search", "", "?q=a");
  admin(200, "POST", "/admin/api/hero-policy", R"({"pinnedItemIds":[],"primeSubtitle":"Tonight"})");
  admin(400, "POST", "/admin/api/hero-policy", R"({"pinnedItemIds":["nope"]})");

  admin(200, "POST", "/admin/api/maintenance", R"({"enabled":false,"message":""})");
  admin(400, "POST", "/admin/api/maintenance", "[]");
  admin(200, "POST", "/admin/api/update-policy", R"({"enabled":false})");
  admin(400, "POST", "/admin/api/update-policy", R"({"enabled":true})");
  // With the pre-roll on, a duration of 5000 ms is accepted and one of zero is refused.
  admin(200, "POST", "/admin/api/playback-policy", R"({"prerollEnabled":true,"prerollDurationMs":5000})");
  admin(400, "POST", "/admin/api/playback-policy", R"({"prerollEnabled":true,"prerollDurationMs":0})");
  admin(200, "GET", "/admin/api/runtime");
  admin(200, "GET", "/admin/api/events", "", "?after=0&limit=5");
}

void OpenAPIAdmin::jobs() {
  // Accepted with 202, because the importer is idle; an unknown kind is refused as a bad request
  // whether or not an import is running.
  admin(202, "POST", "/admin/api/sync", R"({"kind":"incremental"})");
  admin(400, "POST", "/admin/api/sync", R"({"kind":"most"})");
  syncer.running = true;
  admin(409, "POST", "/admin/api/sync", R"({"kind":"full"})");
  syncer.running = false;

  // An import held at Tracearr keeps For You maintenance running.
  tracearr.addFault({.times = 0, .hold = true});
  admin(202, "POST", "/admin/api/for-you", R"({"action":"incremental-import"})");
  admin(400, "POST", "/admin/api/for-you", R"({"action":"everything"})");
  // The 202 comes before the import has got anywhere, so this waits, for up to 3000 times 10 ms or
  // 30 seconds, until Tracearr is really holding a call. Only then is the conflict below certain.
  for (int i = 0; i < 3000 && tracearr.held() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  admin(409, "POST", "/admin/api/for-you", R"({"action":"rebuild-all"})");
  // The fault goes before the release, or the import's next call would be held again.
  // waitBackground then makes sure that the import has ended before the tasks are tried.
  tracearr.clearFaults();
  tracearr.release();
  gateway->waitBackground();

  admin(200, "GET", "/admin/api/tasks");
  adminAt(202, "POST", "/admin/api/tasks/{taskID}/run", "/admin/api/tasks/cleanup/run");
  // An unknown task answers 400 here, not the 404 that an unknown account or device gets.
  adminAt(400, "POST", "/admin/api/tasks/{taskID}/run", "/admin/api/tasks/nope/run");
  adminAt(200, "PUT", "/admin/api/tasks/{taskID}", "/admin/api/tasks/cleanup", R"({"intervalSeconds":7200})");
  adminAt(400, "PUT", "/admin/api/tasks/{taskID}", "/admin/api/tasks/nope", R"({"enabled":false})");
  // Lets the accepted run finish before the next section, so that its writes don't mix with what
  // follows.
  gateway->waitBackground();
}

void OpenAPIAdmin::reportsAndActivity() {
  for (const char* path : {"/admin/api/analytics", "/admin/api/journeys"}) {
    admin(200, "GET", path, "", "?days=7");
    admin(400, "GET", path, "", "?userId=u%00");
  }
  admin(200, "GET", "/admin/api/views", "", "?days=7");
  admin(200, "GET", "/admin/api/searches", "", "?days=7");
  admin(200, "GET", "/admin/api/logins", "", "?limit=5");
  // %C3 opens a two-byte UTF-8 character whose second byte is absent, so the filter is refused as
  // invalid text.
  admin(400, "GET", "/admin/api/logins", "", "?device=%C3");
  admin(200, "GET", "/admin/api/logins/devices");
  admin(400, "GET", "/admin/api/logins/devices", "", "?user=%00");
  adminAt(200, "GET", "/admin/api/logins/devices/{deviceID}", "/admin/api/logins/devices/dev-1");
  adminAt(400, "GET", "/admin/api/logins/devices/{deviceID}", "/admin/api/logins/devices/d%FF");

  admin(200, "GET", "/admin/api/notifications", "", "?limit=5");
  // One bad entry is enough to refuse the whole list, even next to a valid type.
  admin(400, "GET", "/admin/api/notifications", "", "?type=auth.login,%FF");
  admin(200, "POST", "/admin/api/notifications/read", R"({"all":true})");
  // An empty list of ids is refused; marking everything has to be asked for with "all".
  admin(400, "POST", "/admin/api/notifications/read", R"({"ids":[]})");

  // The live stream: the backlog, then it ends with the shutdown that has already begun.
  const std::string stream = "/admin/api/notifications/stream";
  // Served by hand, because send offers no way to set the shutdown context. It is cancelled
  // beforehand: the handler runs on this thread, and an open stream would otherwise keep the call
  // from returning.
  platform::http::Request req = testing::makeRequest("GET", stream, {{"Authorization", kAdmin}});
  platform::CancelScope shutdown = platform::Context::background().withCancel();
  shutdown.cancel();
  req.setShutdownContext(shutdown.ctx());
  platform::http::ResponseRecorder open;
  routes()(open, req);
  EXPECT_EQ(open.code(), 200);
  answers.push_back({"get", stream, std::move(open)});
  // A second request without the cancelled context, so the answer comes from the refused stream
  // slot and not from the shutdown.
  platform::http::Request full = testing::makeRequest("GET", stream, {{"Authorization", kAdmin}});
  NoStreamSlots refused;
  routes()(refused, full);
  EXPECT_EQ(refused.rec.code(), 503);
  EXPECT_EQ(refused.rec.sentHeader().get("Retry-After"), "30");
  answers.push_back({"get", stream, std::move(refused.rec)});
}

void OpenAPIAdmin::integrations() {
  const std::string list = "/admin/api/integrations";
  admin(200, "GET", list);
  // Two ways to be refused: a plain http address on the local machine, and an integration that is
  // enabled without any address.
  admin(400, "POST", list, R"({"name":"Chat","url":"http://127.0.0.1/hook"})");
  admin(400, "POST", list, R"({"name":"Chat","enabled":true})");
  const auto& saved = admin(200, "POST", list,
                            R"({"name":"Chat","enabled":true,"url":"https://chat.example.org/hook","events":["auth.login"]})");
  auto doc = platform::json::parse(saved.body());
  ASSERT_TRUE(doc) << saved.body();
  std::string id;
  // The id is made by the server, so it is read from the answer. The loop keeps the last one
  // listed, and the check after it catches an empty list.
  for (const auto& i : doc->root().find("integrations")->elements()) id = *i.find("id")->asString();
  ASSERT_FALSE(id.empty()) << saved.body();
  const std::string one = "/admin/api/integrations/{integrationID}";
  adminAt(200, "POST", one + "/test", "/admin/api/integrations/" + id + "/test");
  // A test answers 200 even for an unknown integration, while deleting one that is gone answers
  // 404.
  adminAt(200, "POST", one + "/test", "/admin/api/integrations/nope/test");
  adminAt(200, "DELETE", one, "/admin/api/integrations/" + id);
  adminAt(404, "DELETE", one, "/admin/api/integrations/" + id);
}

void OpenAPIAdmin::installer() {
  const std::string form = "application/x-www-form-urlencoded";
  for (const char* path : {"/", "/install", "/install/"}) send(200, "GET", path, path);
  send(200, "GET", "/robots.txt", "/robots.txt");

  // Returns the same reference as send, with the same short life. The optional peer lets the wrong
  // guesses below come from an address of their own.
  auto login = [&](int want, std::string body, std::string_view peer = "") -> const auto& {
    return send(want, "POST", "/install/login", "/install/login", {{"Content-Type", form}},
                std::move(body), peer);
  };
  login(400, "username=alice");
  login(401, "username=alice&password=wrong");
  // Ten wrong passwords use up the allowance of one address, after which even the right password
  // gets 429. The sign-in that follows comes from the default address and is not affected.
  for (int i = 0; i < 10; ++i) login(401, "username=bob&password=wrong", "192.0.2.30:4000");
  login(429, "username=bob&password=bob-password", "192.0.2.30:4000");
  const auto& member = login(303, "username=alice&password=alice-password");
  std::string cookie;
  // Keeps the name and value of the last cookie set; the check below makes sure that it is the
  // installer's.
  for (std::string_view c : member.sentHeader().values("Set-Cookie")) cookie = c.substr(0, c.find(';'));
  ASSERT_THAT(cookie, HasSubstr("halvo_installer="));
  // Signed in before any release: the page says the app is not available yet.
  for (const char* path : {"/", "/install", "/install/"}) send(503, "GET", path, path, {{"Cookie", cookie}});
  send(404, "GET", "/updates/latest.apk", "/updates/latest.apk", {{"Cookie", cookie}});

  const std::string release = "/admin/api/release";
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::string bearer = "Bearer " + std::string(kRelease);
  // Posts a release under the given Authorization value. The content type names the boundary that
  // releaseForm writes, without which the parts could not be found.
  auto publish = [&](int want, std::string_view auth, std::string body,
                     std::string_view peer = "") -> const auto& {
    return send(want, "POST", release, release, {{"Authorization", auth}, {"Content-Type", multipart}},
                std::move(body), peer);
  };
  // "1.4" lacks its third number and is refused. 1.4.0 is published, and 1.3.9 then conflicts
  // because it is older.
  publish(400, bearer, releaseForm("1.4"));
  publish(201, bearer, releaseForm("1.4.0"));
  publish(409, bearer, releaseForm("1.3.9"));
  // The empty bodies don't matter, since the token is checked first. After ten wrong tokens the
  // right one is turned away as well, but only from this address.
  for (int i = 0; i < 10; ++i) publish(401, "Bearer wrong", "", "192.0.2.31:4000");
  publish(429, bearer, releaseForm("1.4.0"), "192.0.2.31:4000");

  // The same pages with the same cookie gave 503 before the release was published.
  for (const char* path : {"/", "/install", "/install/"}) send(200, "GET", path, path, {{"Cookie", cookie}});
  send(200, "GET", "/updates/latest.apk", "/updates/latest.apk", {{"Cookie", cookie}});
  const std::string file = "/updates/{filename}";
  // The access token is made for this file name and opens the download without a cookie. The next
  // request shows the other way in, with the cookie and no token.
  send(200, "GET", file,
       "/updates/halvo-1.4.0.apk?access=" + installArea->releaseAccessToken("halvo-1.4.0.apk"));
  send(200, "GET", file, "/updates/halvo-1.4.0.apk", {{"Cookie", cookie}});
  send(404, "GET", file, "/updates/halvo-1.4.0.apk?access=wrong");
  send(303, "POST", "/install/logout", "/install/logout", {{"Cookie", cookie}});
  // The cookie is unchanged, but its session ended with the sign-out, so the file looks absent, as
  // it did before the release.
  send(404, "GET", "/updates/latest.apk", "/updates/latest.apk", {{"Cookie", cookie}});

  // Emby's device list failing: no session; without the gateway's Emby key nobody signs in.
  fakeEmby.addFault({.method = "GET", .path = "/Devices", .status = 500});
  login(502, "username=alice&password=alice-password");
  fakeEmby.clearFaults();
  // The key is kept aside and put back with another rebuild, because console() signs in through
  // Emby afterwards.
  const std::string key = cfg.SyncAPIKey;
  cfg.SyncAPIKey.clear();
  rebuild();
  login(503, "username=alice&password=alice-password");
  cfg.SyncAPIKey = key;
  rebuild();
}

void OpenAPIAdmin::console() {
  send(302, "GET", "/admin", "/admin");
  // No credential: the sign-in page; the admin UI service does not answer a signed-in console.
  send(200, "GET", "/admin/", "/admin/");
  const std::string pair = consoleCookies();
  // The pair is accepted, so the request goes on to the admin UI address, where nothing answers:
  // 502. With no address set at all, the gateway says 503 instead.
  send(502, "GET", "/admin/", "/admin/", {{"Cookie", pair}});
  cfg.AdminUIURL.clear();
  rebuild();
  send(503, "GET", "/admin/", "/admin/", {{"Cookie", pair}});
  cfg.AdminUIURL = "http://127.0.0.1:1";
  // Puts the address back, so that databaseGone later meets the guard's failure and not an absent
  // admin UI.
  rebuild();

  // The sign-out ends the session on the server: a copy of the pair opens nothing afterwards.
  send(200, "GET", "/admin/api/runtime", "/admin/api/runtime", {{"Cookie", pair}});
  send(303, "POST", "/admin/logout", "/admin/logout", {{"Cookie", pair}});
  send(401, "GET", "/admin/api/runtime", "/admin/api/runtime", {{"Cookie", pair}});
}

void OpenAPIAdmin::webhook() {
  const std::string hook = "/hooks/radarr";
  const std::string token = "Bearer " + std::string(kWebhook);
  // The section shows three places for the token: the Authorization header, the `token` query
  // parameter and the X-Halvo-Token header. The third request has a valid token, so its 400 is for
  // the body.
  send(200, "POST", hook, hook, {{"Authorization", token}}, R"({"eventType":"Test"})");
  send(200, "POST", hook, hook + "?token=" + std::string(kWebhook), {},
       R"({"eventType":"Download","isUpgrade":false,"movie":{"id":1,"title":"Film","year":2024,"tmdbId":7}})");
  send(400, "POST", hook, hook, {{"X-Halvo-Token", kWebhook}}, "not json");
  // The same pattern as at the other token doors, with an address of its own, so that the count
  // doesn't touch the requests above.
  for (int i = 0; i < 10; ++i) send(401, "POST", hook, hook, {{"Authorization", "Bearer no"}}, "{}", "192.0.2.40:4000");
  send(429, "POST", hook, hook, {{"Authorization", token}}, "{}", "192.0.2.40:4000");
}

// No credential: 401 everywhere; ten wrong tokens from one address: 429 everywhere, the right
// token too. A path or method no route takes: the JSON 404; outside the admin API, 405.
void OpenAPIAdmin::guards() {
  const auto ops = guarded();
  // Without this, an empty or badly filtered list would let the loops below pass without having
  // checked anything.
  ASSERT_GT(ops.size(), 40u);
  for (const auto& op : ops) send(401, op.method, op.path, op.target);
  // These go past send, so ten equal answers are not kept; the loop above has already recorded a
  // 401 for the guarded operations.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(testing::serveFrom(routes(), "192.0.2.50:4000", "GET", "/admin/api/runtime",
                                 {{"Authorization", "Bearer guess"}})
                  .code(),
              401);
  }
  for (const auto& op : ops) {
    const auto& rec = send(429, op.method, op.path, op.target, {{"Authorization", kAdmin}}, "", "192.0.2.50:4000");
    EXPECT_FALSE(rec.sentHeader().get("Retry-After").empty()) << op.target;
  }

  // Not kept for the comparison, since the document has no operation for a path that doesn't
  // exist.
  auto unknown = testing::serve(routes(), "GET", "/admin/api/nothing", {{"Authorization", kAdmin}});
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(unknown.body(), "{\"error\":\"no such admin route\"}\n");
  // The path exists, but under the admin prefix a wrong method gets the same body as an unknown
  // path, not a 405.
  auto method = testing::serve(routes(), "DELETE", "/admin/api/status", {{"Authorization", kAdmin}});
  EXPECT_EQ(method.body(), "{\"error\":\"no such admin route\"}\n");
  auto wrong = testing::serve(routes(), "GET", "/hooks/radarr");
  EXPECT_EQ(wrong.code(), 405);
  EXPECT_EQ(wrong.sentHeader().get("Allow"), "POST");
}

// The database gone: the routes that read or write it answer 500, and so does every route for
// a console whose cookies can no longer be checked against the sign-outs.
void OpenAPIAdmin::databaseGone() {
  // The session and the console's cookies have to be made while the database still answers; they
  // are then used against the closed store.
  signInAs("tok-3", "alice");
  const std::string pair = consoleCookies();
  // A second store on the same database, closed straight away. The fixture's own store stays open,
  // so the helpers and the later section can still use it.
  auto s = store::Store::Open(ctx, databaseUrl(), store::testing::kTestSecretsKey);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  brokenStore.emplace(std::move(*s));
  brokenStore->Close();
  brokenScheduler = std::make_unique<scheduler::Scheduler>(*brokenStore, log.logger(), nullptr);
  registerTask(*brokenScheduler);
  // Set only when the broken store and its scheduler exist, because the rebuild takes pointers to
  // both.
  broken = true;
  rebuild();

  const std::string user = "/admin/api/accounts/" + alice;
  struct Call {
    std::string method, path, target, body;
  };
  // The bodies are ones the routes accept, such as a pre-roll of 5000 ms, so that the failure
  // comes from the store and not from a check of the input.
  const Call calls[] = {
      {"GET", "/admin/api/status", "/admin/api/status", ""},
      {"GET", "/admin/api/accounts", "/admin/api/accounts", ""},
      {"PUT", "/admin/api/accounts/{userID}/recommendations/prompt", user + "/recommendations/prompt", ""},
      {"DELETE", "/admin/api/accounts/{userID}/recommendations", user + "/recommendations", ""},
      {"PUT", "/admin/api/accounts/{userID}/devices/{deviceID}", user + "/devices/dev-1", R"({"deviceName":"Study"})"},
      {"DELETE", "/admin/api/accounts/{userID}/devices/{deviceID}", user + "/devices/dev-1", ""},
      {"DELETE", "/admin/api/accounts/{userID}/sessions", user + "/sessions", ""},
      {"PUT", "/admin/api/accounts/{userID}/preferences", user + "/preferences", "{}"},
      {"DELETE", "/admin/api/accounts/{userID}/preferences", user + "/preferences", ""},
      {"GET", "/admin/api/accounts/{userID}/preferences/history", user + "/preferences/history", ""},
      {"POST", "/admin/api/accounts/{userID}/preferences/revisions/{revision}/restore",
       user + "/preferences/revisions/1/restore", ""},
      {"PUT", "/admin/api/accounts/{userID}/themes", user + "/themes", R"({"themes":["plum"]})"},
      {"GET", "/admin/api/recommendations", "/admin/api/recommendations?userId=" + alice, ""},
      {"POST", "/admin/api/features", "/admin/api/features", R"({"action":"reset","expectedRevision":0})"},
      {"POST", "/admin/api/request-policy", "/admin/api/request-policy", R"({"allowedUserIds":[]})"},
      {"POST", "/admin/api/subtitle-settings", "/admin/api/subtitle-settings", "{}"},
      {"POST", "/admin/api/mdblist-settings", "/admin/api/mdblist-settings", "{}"},
      {"GET", "/admin/api/hero/search", "/admin/api/hero/search?q=a", ""},
      {"POST", "/admin/api/hero-policy", "/admin/api/hero-policy", "{}"},
      {"POST", "/admin/api/maintenance", "/admin/api/maintenance", "{}"},
      {"POST", "/admin/api/update-policy", "/admin/api/update-policy", "{}"},
      {"POST", "/admin/api/playback-policy", "/admin/api/playback-policy", R"({"prerollDurationMs":5000})"},
      {"PUT", "/admin/api/tasks/{taskID}", "/admin/api/tasks/cleanup", R"({"enabled":false})"},
      {"GET", "/admin/api/analytics", "/admin/api/analytics", ""},
      {"GET", "/admin/api/journeys", "/admin/api/journeys", ""},
      {"GET", "/admin/api/views", "/admin/api/views", ""},
      {"GET", "/admin/api/searches", "/admin/api/searches", ""},
      {"GET", "/admin/api/logins", "/admin/api/logins", ""},
      {"GET", "/admin/api/logins/devices", "/admin/api/logins/devices", ""},
      {"GET", "/admin/api/logins/devices/{deviceID}", "/admin/api/logins/devices/dev-1", ""},
      {"GET", "/admin/api/notifications", "/admin/api/notifications", ""},
      {"POST", "/admin/api/notifications/read", "/admin/api/notifications/read", R"({"all":true})"},
      {"GET", "/admin/api/integrations", "/admin/api/integrations", ""},
      {"POST", "/admin/api/integrations", "/admin/api/integrations", R"({"url":"https://chat.example.org/x"})"},
      {"DELETE", "/admin/api/integrations/{integrationID}", "/admin/api/integrations/x", ""},
  };
  // The admin token is compared with the configured one and needs no database, so these calls pass
  // the guard and fail inside the route.
  for (const Call& c : calls) adminAt(500, c.method, c.path, c.target, c.body);
  // For You maintenance without Tracearr (this gateway has no For You service).
  admin(503, "POST", "/admin/api/for-you", R"({"action":"rebuild-all"})");
  // The release is stored but the update policy cannot be: the upload fails.
  send(500, "POST", "/admin/api/release", "/admin/api/release",
       {{"Authorization", "Bearer " + std::string(kRelease)},
        {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
       releaseForm("1.5.0"));

  // Here the guard itself fails, because it has to look for a sign-out of the cookies. The
  // placeholder targets are good enough, as no route gets to read them.
  for (const auto& op : guarded()) send(500, op.method, op.path, op.target, {{"Cookie", pair}});
  send(500, "GET", "/admin/", "/admin/", {{"Cookie", pair}});
  // Takes effect with the rebuild in unconfigured(), which brings the working store back.
  broken = false;
}

// Without an admin, release or webhook token the admin side, the installer and the webhook
// are not there: the plain 404.
void OpenAPIAdmin::unconfigured() {
  cfg.AdminToken.clear();
  cfg.ReleasePublishToken.clear();
  cfg.RadarrWebhookToken.clear();
  rebuild();
  // The token that worked before is sent on purpose: without a configured token it opens nothing,
  // and the answer is 404, not 401.
  for (const auto& op : guarded()) send(404, op.method, op.path, op.target, {{"Authorization", kAdmin}});
  // guarded() leaves this route out, so it is asked for separately.
  send(404, "POST", "/admin/api/release", "/admin/api/release", {{"Authorization", kAdmin}});
  send(404, "GET", "/admin/", "/admin/");
  send(404, "POST", "/admin/logout", "/admin/logout");
  send(404, "POST", "/hooks/radarr", "/hooks/radarr", {}, R"({"eventType":"Test"})");
  for (const char* path : {"/", "/install", "/install/"}) send(404, "GET", path, path);
  send(404, "POST", "/install/login", "/install/login",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=alice&password=x");
  // Signing out still redirects, even though the sign-in and the pages are gone.
  send(303, "POST", "/install/logout", "/install/logout");
}

TEST_F(OpenAPIAdmin, AdminInstallerAndWebhookAnswersMatchTheDocument) {
  // Comes first, because the sections build their paths and sessions from it. unconfigured() comes
  // last, because it clears the tokens that the others need.
  alice = fakeEmby.userID("alice");
  accounts();
  settingsAndPolicies();
  jobs();
  reportsAndActivity();
  integrations();
  installer();
  console();
  webhook();
  guards();
  databaseGone();
  unconfigured();
  // The patterns choose which operations of the document must be covered. The pairs after them
  // excuse single answers from that, each with the reason it can't be provoked here.
  expectAnswersMatch(
      *this, answers, {"/admin*", "/install*", "/hooks/*", "/updates/*", "/robots.txt", "/"},
      {
          {"GET /admin/api/recommendations 409",
           "the viewer's last session would have to end between the route's two reads of the sessions"},
          {"GET /admin/ 413",
           "the engine refuses a console upload past its limit on a real connection, before any "
           "route runs; the token doors' test sees it"},
      });
}

}  // namespace
}  // namespace halvo::api
