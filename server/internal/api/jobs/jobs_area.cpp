/*
 * Serves the admin API's job routes: hand-started syncs and For You maintenance, the list of
 * scheduled tasks, and running or changing one task. Sync and For You requests are checked first,
 * then their work goes through `start` and the caller gets a 202 before the outcome is known, so a
 * later failure shows only in the log. That work runs under a context owned by the area, not the
 * request's, and the destructor cancels it and waits. Task requests go to the scheduler instead,
 * and its refusals are turned into 400 answers. The scheduler, store, syncer and For You service
 * may each be null, and the handlers test for that before using them.
 */
#include "api/jobs/jobs_area.h"

#include <algorithm>

#include "api/decode_body.h"
#include "api/json_members.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/syncer.h"
#include "foryou/service.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Shared by the three routes that read a JSON body; the task list and the run route take none.
constexpr std::uint64_t kJobBodyLimit = 4096;

struct SyncRequest {
  std::string kind;
};
// The pointer parameter is unnamed and never read: its type alone tells the `jsonBinding`
// overloads apart. The binding is a function-local static, built once on first use and handed out
// by reference afterwards.
const platform::json::Binding<SyncRequest>& jsonBinding(const SyncRequest*) {
  static const auto b =
      platform::json::Binding<SyncRequest>("api.syncRequest").field("kind", &SyncRequest::kind);
  return b;
}

struct ForYouRequest {
  std::string action;
};
const platform::json::Binding<ForYouRequest>& jsonBinding(const ForYouRequest*) {
  static const auto b = platform::json::Binding<ForYouRequest>("api.forYouAdminRequest")
                            .field("action", &ForYouRequest::action);
  return b;
}

// An absent or null member leaves its setting as it is.
struct TaskSettingsRequest {
  std::optional<bool> enabled;
  std::optional<std::int64_t> intervalSeconds;
};
const platform::json::Binding<TaskSettingsRequest>& jsonBinding(const TaskSettingsRequest*) {
  static const auto b = platform::json::Binding<TaskSettingsRequest>("api.taskSettingsRequest")
                            .field("enabled", &TaskSettingsRequest::enabled)
                            .field("intervalSeconds", &TaskSettingsRequest::intervalSeconds);
  return b;
}

}  // namespace

JobsArea::JobsArea(Gateway& gateway, store::Store* store, scheduler::Scheduler* scheduler,
                   SyncerHandle* syncer, foryou::Service* forYou)
    : gateway_(gateway),
      store_(store),
      scheduler_(scheduler),
      syncer_(syncer),
      forYou_(forYou),
      jobs_(Context::background().withCancel()) {}

// Jobs capture `this` and use its members, so they must be finished before the members go.
// Cancelling comes first so that the wait does not have to last until each job's own time limit.
JobsArea::~JobsArea() {
  jobs_.cancel();
  gateway_.waitBackground();
}

void JobsArea::routes(RouteTable& r) {
  r.admin("POST /admin/api/sync", *this, &JobsArea::handleSync,
          RouteBody::upTo(kJobBodyLimit));
  r.admin("POST /admin/api/for-you", *this, &JobsArea::handleForYou,
          RouteBody::upTo(kJobBodyLimit));
  r.admin("GET /admin/api/tasks", *this, &JobsArea::handleTasks);
  r.admin("POST /admin/api/tasks/{taskID}/run", *this, &JobsArea::handleRunTask);
  r.admin("PUT /admin/api/tasks/{taskID}", *this, &JobsArea::handleTaskSettings,
          RouteBody::upTo(kJobBodyLimit));
}

// The job's context descends from `jobs_`, not from the request, so a job is not tied to the
// request that started it. The closure owns copies of the context, the limit and the job.
void JobsArea::start(std::function<void(const Context&)> job) {
  gateway_.operatorJob(
      [ctx = jobs_.ctx(), limit = gateway_.cfg().SyncTimeout, job = std::move(job)] {
        // `scope` has to stay alive until the job returns, since the job works with the context it
        // holds. The limit covers the whole job: a For You import and the rebuild after it share
        // one `SyncTimeout`.
        auto scope = ctx.withTimeout(limit);
        job(scope.ctx());
      });
}

void JobsArea::handleSync(ResponseWriter& w, Request& req) {
  SyncRequest body;
  if (!decodeJSONBody(req, body)) return writeError(w, 400, "malformed request body");
  const std::string* kind = &body.kind;
  if (*kind != "full" && *kind != "incremental") {
    return writeError(w, 400, R"(kind must be "full" or "incremental")");
  }
  if (syncer_ == nullptr || syncer_->Running())
    return writeError(w, 409, "a sync is already running");
  // `kind` is copied into the closure because `body`, which the outer pointer refers to, is gone
  // once the handler returns.
  start([this, kind = *kind](const Context& ctx) {
    auto outcome = syncer_->Sync(ctx, kind, "manual");
    // `Err` is a status that tests true on success, so the negation is the failure branch.
    if (!outcome.Err) {
      gateway_.log().error(
          "manual sync failed",
          {{"component", "admin"}, {"kind", kind}, {"error", outcome.Err.error()}});
    }
  });
  writeJSON(w, 202, [&](platform::json::Writer& jw) {
    jw.beginObject().key("status").string("started").key("kind").string(*kind).endObject();
  });
}

void JobsArea::handleForYou(ResponseWriter& w, Request& req) {
  if (forYou_ == nullptr) return writeError(w, 503, "Tracearr is not configured");
  ForYouRequest body;
  if (!decodeJSONBody(req, body)) return writeError(w, 400, "malformed request body");
  const std::string* action = &body.action;
  if (*action != "incremental-import" && *action != "full-import" && *action != "rebuild-all") {
    return writeError(w, 400,
                      R"(action must be "incremental-import", "full-import", or "rebuild-all")");
  }
  if (forYou_->Running()) return writeError(w, 409, "For You maintenance is already running");
  // Both import actions are followed by a rebuild, while "rebuild-all" goes straight to it. With
  // "full-import" the flag passed to `Import` is true, with "incremental-import" it is false.
  start([this, action = *action](const Context& ctx) {
    const logging::Logger& log = gateway_.log();
    if (action != "rebuild-all") {
      auto imported = forYou_->Import(ctx, action == "full-import");
      if (!imported.Err) {
        log.error("manual Tracearr import failed",
                  {{"component", "admin"}, {"action", action}, {"error", imported.Err.error()}});
        // A failed import ends the job here, so no rebuild runs after it.
        return;
      }
    }
    if (auto st = forYou_->RebuildAll(ctx, true); !st) {
      log.error("manual For You rebuild failed",
                {{"component", "admin"}, {"action", action}, {"error", st.error()}});
    }
  });
  writeJSON(w, 202, [&](platform::json::Writer& jw) {
    jw.beginObject().key("status").string("started").key("action").string(*action).endObject();
  });
}

void JobsArea::handleTasks(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  std::vector<scheduler::Status> tasks;
  std::vector<std::string> groups;
  // Without a scheduler both lists stay empty and the answer is still a 200.
  if (scheduler_ != nullptr) {
    tasks = scheduler_->Snapshot();
    groups = scheduler_->Groups();
  }
  const std::string task(platform::trimSpace(req.query().get("task")));
  const int limit = static_cast<int>(queryInt(req, "limit", 40, 500));
  std::vector<store::TaskRun> runs;
  if (store_ != nullptr) {
    // A failed read of the run history is not reported: `runs` stays empty and the tasks are still
    // shown.
    if (auto r = store_->TaskRuns(gateway_.storeCall(ctx), task, limit)) runs = std::move(*r);
  }
  w.header().set("Cache-Control", "no-store");
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    // A member that cannot be written ends the body early and hands its status back to
    // `writeJSON`.
    if (auto st = listMember(jw, "tasks", tasks); !st) return st;
    jw.key("groups").beginArray();
    for (const std::string& g : groups) jw.string(g);
    jw.endArray();
    if (auto st = listMember(jw, "runs", runs); !st) return st;
    jw.endObject();
    return jw.status();
  });
}

namespace {

// The scheduler's refusal as the console reads it: its text without the package prefix that
// error answers never carry ("no task \"x\"", "x is already running").
std::string refusal(const platform::Error& err) {
  constexpr std::string_view kPrefix = "scheduler: ";
  std::string_view text = err.message();
  // A message without the prefix passes through unchanged.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

}  // namespace

void JobsArea::handleRunTask(ResponseWriter& w, Request& req) {
  const std::string id(platform::trimSpace(req.pathValue("taskID")));
  // The missing-scheduler case builds its text with the same prefix, so `refusal` trims both cases
  // alike and the caller reads `no task "x"` either way.
  platform::Status st = scheduler_ == nullptr
                            ? platform::Fail("scheduler: no task " + platform::quote(id))
                            : scheduler_->RunNow(req.ctx(), id);
  if (!st) return writeError(w, 400, refusal(st.error()));
  gateway_.loggerFor(req.ctx()).info("scheduled task started by hand", {{"task", id}});
  writeJSON(w, 202, [&](platform::json::Writer& jw) {
    jw.beginObject().key("started").boolean(true).key("taskId").string(id).endObject();
  });
}

void JobsArea::handleTaskSettings(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  const std::string id(platform::trimSpace(req.pathValue("taskID")));
  TaskSettingsRequest body;
  if (!decodeJSONBody(req, body)) return writeError(w, 400, "malformed request body");
  const std::optional<bool>& enabled = body.enabled;
  const std::optional<std::int64_t>& seconds = body.intervalSeconds;
  // The store keeps an interval in 32 bits of whole seconds (about 68 years).
  if (seconds &&
      *seconds >
          std::chrono::duration_cast<std::chrono::seconds>(scheduler::kMaxInterval).count()) {
    // Refused before anything is applied, so a request with a valid `enabled` and an interval that
    // is too long changes nothing.
    return writeError(w, 400, "interval is too long");
  }
  // Looked up once, before any change; `failed` relies on it to choose between 400 and 500.
  const bool known = scheduler_ != nullptr &&
                     std::ranges::any_of(scheduler_->Snapshot(),
                                         [&id](const scheduler::Status& s) { return s.ID == id; });
  // A task the scheduler does not know is the caller's mistake (400 with the scheduler's text);
  // a failure to keep a change of a known task is the store's (500, the cause logged).
  const auto failed = [&](const platform::Error& err) {
    if (!known) return writeError(w, 400, refusal(err));
    log.error("task settings save failed", {{"task", id}, {"error", err}});
    writeError(w, 500, "could not save the task settings");
  };
  // Only a request that sets something needs a known task. An empty object with an unknown id
  // changes nothing and gets the task list.
  if ((enabled || seconds) && !known) {
    return failed(platform::Error("scheduler: no task " + platform::quote(id)));
  }
  if (enabled) {
    if (auto st = scheduler_->SetEnabled(ctx, id, *enabled); !st) return failed(st.error());
    log.info("scheduled task switched", {{"task", id}, {"enabled", *enabled}});
  }
  // Applied after the switch and separately from it: if the interval is refused here, the
  // `enabled` change already made stays in force.
  if (seconds) {
    // Negative intervals become zero: -5 is passed on as 0 seconds, 90 as 90.
    if (auto st = scheduler_->SetInterval(
            ctx, id, std::chrono::seconds(std::max<std::int64_t>(*seconds, 0)));
        !st) {
      return failed(st.error());
    }
    log.info("scheduled task interval changed", {{"task", id}, {"interval_seconds", *seconds}});
  }
  // Success is answered with the refreshed task list, and `handleTasks` reads its `task` and
  // `limit` query parameters from this same request.
  handleTasks(w, req);
}

}  // namespace halvo::api
