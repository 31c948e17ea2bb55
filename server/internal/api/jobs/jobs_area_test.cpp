// Manual jobs and scheduled tasks from the console, against the real PostgreSQL and a real
// scheduler.
#include "api/jobs/jobs_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/admin_test_support.h"
#include "api/engine_test_support.h"
#include "api/syncer.h"
#include "foryou/service.h"
#include "platform/json/json.h"
#include "recommend/engine.h"
#include "scheduler/scheduler.h"
#include "testing/fake_tracearr.h"
#include "tracearr/client.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve;

// An importer that records its runs and can be held running.
class FakeSyncer final : public SyncerHandle {
 public:
  // Reports only what the test stored in `running`. Sync never sets it, so a 409 depends on the
  // test alone and not on how far an earlier job has got.
  bool Running() const override { return running; }
  library::SyncOutcome Sync(const platform::Context& ctx, std::string_view kind,
                            std::string_view trigger) override {
    // The lock is held until Sync returns. A waiter woken by the notify below can recheck its
    // condition only after `deadline` is stored too, so it sees both fields of the same run.
    std::unique_lock lock(mu);
    calls.push_back(std::string(kind) + "/" + std::string(trigger));
    // Keeps only whether the context has a deadline, not how far off it is.
    deadline = ctx.deadline().has_value();
    cv.notify_all();
    return {{},
            fail ? platform::Status(platform::Fail("library: emby is down")) : platform::Status()};
  }
  // The predicate is tested before waiting, so a run that finished before this call still counts.
  // The result is false if fewer than `n` runs were recorded within 30 seconds.
  bool waitCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
  std::atomic<bool> running{false};
  bool fail = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool deadline = false;
};

// Fixture with a real scheduler and two tasks: "cleanup", which ends at once and serves the
// settings tests, and "slow", which stays running until TearDown lets it go.
class Jobs : public testing::AdminApiTest {
 protected:
  // The base SetUp comes first because the scheduler needs its store and log. A skip or fatal
  // failure there does not stop this function by itself, hence the explicit return.
  void SetUp() override {
    AdminApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Settings and run history live in the database and would carry over from an earlier test. The
    // tests count on the declared intervals and an empty run list.
    exec("TRUNCATE scheduled_task_runs, scheduled_task_settings");
    cfg.SyncTimeout = std::chrono::minutes(30);
    scheduler = std::make_unique<scheduler::Scheduler>(*store, log.logger(), nullptr);
    scheduler->Register({.ID = "cleanup",
                         .Name = "Clean up",
                         .Group = "Housekeeping",
                         .Interval = std::chrono::hours(24),
                         .Run = [](const platform::Context&) { return scheduler::TaskOutcome{}; }});
    // Announces its start under `slowMu`, then blocks. The wait gives the mutex up, so a test can
    // take it and read `slowStarted` while the task is still running.
    scheduler->Register({.ID = "slow",
                         .Name = "Slow",
                         .Group = "Library",
                         .Interval = std::chrono::hours(1),
                         .Run = [this](const platform::Context&) {
                           std::unique_lock lock(slowMu);
                           slowStarted = true;
                           slowCv.notify_all();
                           // The wait ignores the task's context. Nothing but `slowRelease` ends
                           // it, so each path out of a test must set that flag.
                           slowCv.wait(lock, [this] { return slowRelease; });
                           return scheduler::TaskOutcome{};
                         }});
    // Comes after both registrations, when deps() has a scheduler to hand over. Until the
    // scheduler is made above, its pointer there is null.
    rebuild();
  }
  // Order matters: the slow task is released first, since anything waiting for it would otherwise
  // hang. The scheduler goes last because deps() gave out a bare pointer to it.
  void TearDown() override {
    {
      // The inner block drops the mutex before the teardown goes on. The woken task has to take it
      // again before it can return.
      std::lock_guard lock(slowMu);
      slowRelease = true;
      slowCv.notify_all();
    }
    AdminApiTest::TearDown();
    scheduler.reset();
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Scheduler = scheduler.get();
    d.Syncer = &syncer;
    return d;
  }
  platform::http::ResponseRecorder call(std::string method, const std::string& target,
                                        std::string body = "") {
    return admin(std::move(method), target, std::move(body));
  }
  // The task's member of the task page.
  std::string taskOf(const platform::http::ResponseRecorder& rec, std::string_view id) {
    // Returns the task's raw JSON text, so a check matches inside one task and not elsewhere on
    // the page. An unparsable body or an id not on the page gives an empty string.
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    if (!doc) return {};
    for (const auto& t : doc->root().find("tasks")->elements()) {
      if (t.find("id")->asString() == id) return std::string(t.raw());
    }
    return {};
  }

  FakeSyncer syncer;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::mutex slowMu;
  std::condition_variable slowCv;
  bool slowStarted = false;
  bool slowRelease = false;
};

TEST_F(Jobs, ALibraryImportStartsInTheBackground) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, R"({"error":"malformed request body"})"},
      {"{", 400, R"({"error":"malformed request body"})"},
      {R"({"kind":3})", 400, R"({"error":"malformed request body"})"},
      {R"({"kind":"Full"})", 400, R"({"error":"kind must be \"full\" or \"incremental\""})"},
      {R"({"kind":"incremental"})", 202, R"({"status":"started","kind":"incremental"})"},
  };
  // The match on `kind` is exact, so "Full" is refused with the list of accepted words, while a
  // number in its place counts as a malformed body.
  for (const Case& c : cases) {
    auto rec = call("POST", "/admin/api/sync", c.body);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    EXPECT_EQ(rec.body(), c.answer + "\n") << c.body;
  }
  // The 202 is sent without waiting for the job, so the call list is read only after the run is
  // recorded. One entry after five requests shows that the four refused bodies started nothing.
  ASSERT_TRUE(syncer.waitCalls(1));
  EXPECT_EQ(syncer.calls, std::vector<std::string>{"incremental/manual"});
  EXPECT_TRUE(syncer.deadline);  // HALVO_SYNC_TIMEOUT bounds it

  // With the flag set, a body that is otherwise valid must be turned away before any job starts.
  syncer.running = true;
  auto busy = call("POST", "/admin/api/sync", R"({"kind":"full"})");
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(busy.body(), "{\"error\":\"a sync is already running\"}\n");

  // A failed import is logged; the console was already answered.
  syncer.running = false;
  syncer.fail = true;
  EXPECT_EQ(call("POST", "/admin/api/sync", R"({"kind":"full"})").code(), 202);
  ASSERT_TRUE(syncer.waitCalls(2));
  // waitCalls returns once Sync has recorded its call, but the failure is logged after Sync
  // returns. Waiting for the job's end makes the log line certain to be there.
  gateway->waitBackground();
  EXPECT_THAT(log.text(), HasSubstr("manual sync failed"));
}

TEST_F(Jobs, ForYouWithoutTracearrIs503WhateverTheBody) {
  // The first two bodies would earn a 400 if they were parsed. The same 503 for all three shows
  // that the configuration is checked first.
  for (const char* body : {"", "{", R"({"action":"rebuild-all"})"}) {
    auto rec = call("POST", "/admin/api/for-you", body);
    EXPECT_EQ(rec.code(), 503) << body;
    EXPECT_EQ(rec.body(), "{\"error\":\"Tracearr is not configured\"}\n");
  }
}

// The rows run in order against one scheduler, and each change stays in force for the next. The
// null row, for example, expects "enabled" to be true because the row before it switched the task
// on. The declared interval is 24 hours, which is 86400 seconds.
TEST_F(Jobs, TaskSettingsFollowTheSchedulersRules) {
  struct Case {
    std::string name, task, body;
    int status;
    std::string check;  // a text the task's member (or the error) holds
  } cases[] = {
      {"30 s becomes 60 s", "cleanup", R"({"intervalSeconds":30})", 200, R"("intervalSeconds":60)"},
      {"0 is the declared interval", "cleanup", R"({"intervalSeconds":0})", 200,
       R"("intervalSeconds":86400)"},
      {"negative is the declared interval", "cleanup", R"({"intervalSeconds":-5})", 200,
       R"("intervalSeconds":86400)"},
      {"switched off hides the next run", "cleanup", R"({"enabled":false})", 200,
       R"("enabled":false)"},
      {"switched on plans one", "cleanup", R"({"enabled":true})", 200, R"("nextRun":)"},
      {"nothing to change", "cleanup", R"({"enabled":null})", 200, R"("enabled":true)"},
      {"an unknown task", "nope", R"({"enabled":true,"intervalSeconds":120})", 400,
       R"({"error":"no task \"nope\""})"},
      {"a fraction", "cleanup", R"({"intervalSeconds":1.5})", 400, "malformed request body"},
      {"a wrong type", "cleanup", R"({"enabled":"yes"})", 400, "malformed request body"},
      {"too long", "cleanup", R"({"intervalSeconds":3000000000})", 400, "interval is too long"},
  };
  for (const Case& c : cases) {
    auto rec = call("PUT", "/admin/api/tasks/" + c.task, c.body);
    // An assertion that ends the test, since later rows build on the state this one should have
    // left.
    ASSERT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    // A success is checked within the task's own member, because the page also lists "slow" with
    // the same keys. An error has no tasks, so its whole body is searched.
    if (c.status == 200) {
      EXPECT_THAT(taskOf(rec, c.task), HasSubstr(c.check)) << c.name;
    } else {
      EXPECT_THAT(rec.body(), HasSubstr(c.check)) << c.name;
    }
  }
  // The last accepted row left the task switched on, so this is a real change. The key itself must
  // be gone, not merely null.
  auto off = call("PUT", "/admin/api/tasks/cleanup", R"({"enabled":false})");
  EXPECT_THAT(taskOf(off, "cleanup"), Not(HasSubstr("nextRun")));
  // A body with neither member answers the page, for any id.
  EXPECT_EQ(call("PUT", "/admin/api/tasks/nope", "{}").code(), 200);
  // Refused settings are the caller's mistakes and must not show up as errors in the log.
  EXPECT_THAT(log.text(), Not(HasSubstr("ERROR")));
}

TEST_F(Jobs, AStoreThatCannotKeepTheChangeIsA500) {
  // Without its table the settings write fails in PostgreSQL itself. The name is restored straight
  // after the request, before the checks, so that later tests find the table.
  exec("ALTER TABLE scheduled_task_settings RENAME TO scheduled_task_settings_gone");
  auto rec = call("PUT", "/admin/api/tasks/cleanup", R"({"enabled":false})");
  exec("ALTER TABLE scheduled_task_settings_gone RENAME TO scheduled_task_settings");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not save the task settings\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("task settings save failed"));
}

TEST_F(Jobs, RunningByHandAndThePage) {
  auto unknown = call("POST", "/admin/api/tasks/nope/run");
  EXPECT_EQ(unknown.code(), 400);
  EXPECT_EQ(unknown.body(), "{\"error\":\"no task \\\"nope\\\"\"}\n");

  auto started = call("POST", "/admin/api/tasks/slow/run");
  EXPECT_EQ(started.code(), 202);
  EXPECT_EQ(started.body(), "{\"started\":true,\"taskId\":\"slow\"}\n");
  {
    std::unique_lock lock(slowMu);
    // The 202 only promises a start. Waiting until the task's body has begun makes the second
    // request certain to meet a running task.
    ASSERT_TRUE(slowCv.wait_for(lock, std::chrono::seconds(30), [this] { return slowStarted; }));
  }
  auto again = call("POST", "/admin/api/tasks/slow/run");
  EXPECT_EQ(again.code(), 400);
  EXPECT_EQ(again.body(), "{\"error\":\"slow is already running\"}\n");

  // A limit of 0 and an unknown task are no errors. The filter empties the run list but leaves the
  // groups and the tasks whole, so "slow" is still found below.
  auto page = call("GET", "/admin/api/tasks?limit=0&task=nope");
  ASSERT_EQ(page.code(), 200);
  EXPECT_EQ(page.sentHeader().get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body(), HasSubstr(R"("groups":["Housekeeping","Library"],"runs":[]})"));
  // Still true at this point because the task is held until TearDown.
  EXPECT_THAT(taskOf(page, "slow"), HasSubstr(R"("running":true)"));
}

// With Tracearr configured: the For You service over the stand-in Tracearr, which fails every
// request.
class ForYouJobs : public Jobs {
 protected:
  // The client and the engine need nothing from the base, but the service needs its store and log
  // and so is made after Jobs::SetUp. The gateway built there has no For You service; the second
  // rebuild() supplies it.
  void SetUp() override {
    tracearrClient.emplace(tracearr.url(), tracearr.apiKey(), "", std::chrono::seconds(5));
    engine.emplace(items, logging::Logger());
    Jobs::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    forYou.emplace(*store, *tracearrClient, *engine, log.logger(), std::chrono::hours(1),
                   std::chrono::hours(1));
    tracearr.addFault({.times = 0, .status = 500, .body = "down"});
    rebuild();
  }
  // The service is dropped after the base teardown because deps() handed out a bare pointer to it.
  void TearDown() override {
    Jobs::TearDown();
    forYou.reset();
  }
  Deps deps() override {
    Deps d = Jobs::deps();
    // Null while the optional is empty, as it is when Jobs::SetUp runs.
    d.ForYou = forYou ? &*forYou : nullptr;
    return d;
  }

  // Members are destroyed in reverse order, so the service goes before the engine and client it
  // was built on, and the engine before `items`.
  halvo::testing::FakeTracearr tracearr;
  std::optional<tracearr::Client> tracearrClient;
  testing::NoItems items;
  std::optional<recommend::Engine> engine;
  std::optional<foryou::Service> forYou;
};

TEST_F(ForYouJobs, AFailedImportStartsNoRebuildAndARebuildImportsNothing) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{", 400, R"({"error":"malformed request body"})"},
      {R"({"action":"Rebuild-All"})", 400,
       R"({"error":"action must be \"incremental-import\", \"full-import\", or \"rebuild-all\""})"},
  };
  for (const Case& c : cases) {
    auto rec = call("POST", "/admin/api/for-you", c.body);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    EXPECT_EQ(rec.body(), c.answer + "\n") << c.body;
  }

  // The rebuild cannot read its users while the sessions are away: it fails if it runs.
  exec("ALTER TABLE sessions RENAME TO sessions_away");
  auto imported = call("POST", "/admin/api/for-you", R"({"action":"full-import"})");
  EXPECT_EQ(imported.code(), 202);
  EXPECT_EQ(imported.body(), "{\"status\":\"started\",\"action\":\"full-import\"}\n");
  // Waits for the whole job, including a rebuild if one followed. Only then does the missing
  // rebuild line prove anything.
  gateway->waitBackground();
  EXPECT_THAT(log.text(), HasSubstr("manual Tracearr import failed"));
  EXPECT_THAT(log.text(), Not(HasSubstr("manual For You rebuild failed")));
  // Shows that the import failed on Tracearr's answers and not before asking.
  EXPECT_FALSE(tracearr.requests().empty());

  // Drops the import's requests, so that an empty list at the end speaks for the rebuild alone.
  tracearr.clearRequests();
  EXPECT_EQ(call("POST", "/admin/api/for-you", R"({"action":"rebuild-all"})").code(), 202);
  // The job must end before the table gets its name back, or the rebuild might find its users and
  // succeed.
  gateway->waitBackground();
  exec("ALTER TABLE sessions_away RENAME TO sessions");
  EXPECT_THAT(log.text(), HasSubstr("manual For You rebuild failed"));
  EXPECT_TRUE(tracearr.requests().empty());
}

}  // namespace
}  // namespace halvo::api
