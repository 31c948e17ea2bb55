// The console's manual jobs and scheduled tasks: a library import from Emby, a Tracearr history
// import with a rebuild of every For You pool (or the rebuild alone), and the scheduler's tasks
// with their run history, run at once, switched on or off or re-timed.
//
//   POST /admin/api/sync                 {"kind": "full" | "incremental"}                   202
//   POST /admin/api/for-you              {"action": "incremental-import" | "full-import" |
//                                          "rebuild-all"}                                 202
//   GET  /admin/api/tasks                the task page (task, limit: 40, at most 500)
//   POST /admin/api/tasks/{taskID}/run   202 {"started": true, "taskId"}
//   PUT  /admin/api/tasks/{taskID}       {"enabled", "intervalSeconds"}; answers the task page
//
// A started job runs on a thread of its own under HALVO_SYNC_TIMEOUT; no request can cancel it,
// but the gateway's shutdown does. Its outcome reaches the console through the dashboard's
// import runs, the For You figures and the logs. The "already running" checks and the start are
// not one step: the importer and the For You service refuse a second import themselves.
#pragma once

#include <optional>

#include "api/gateway.h"

namespace halvo::store {
class Store;
}
namespace halvo::scheduler {
class Scheduler;
}
namespace halvo::foryou {
class Service;
}

namespace halvo::api {

class RouteTable;
class SyncerHandle;

class JobsArea {
 public:
  // `scheduler`, `syncer` and `forYou` may be null (no tasks; no import; Tracearr not
  // configured).
  JobsArea(Gateway& gateway, store::Store* store, scheduler::Scheduler* scheduler,
           SyncerHandle* syncer, foryou::Service* forYou);
  // Ends the jobs still running (they see their context end) and waits for them.
  ~JobsArea();
  void routes(RouteTable& r);

  // 400 "malformed request body", `kind must be "full" or "incremental"`; 409 "a sync is
  // already running".
  void handleSync(ResponseWriter& w, Request& req);
  // 503 "Tracearr is not configured" (before the body is read); 400 "malformed request body",
  // the action's text; 409 "For You maintenance is already running".
  void handleForYou(ResponseWriter& w, Request& req);
  void handleTasks(ResponseWriter& w, Request& req);
  // 400 with the scheduler's text for an unknown or running task.
  void handleRunTask(ResponseWriter& w, Request& req);
  // 400 "malformed request body", "interval is too long", or the scheduler's text for an unknown
  // task; 500 "could not save the task settings" when the store cannot keep the change.
  void handleTaskSettings(ResponseWriter& w, Request& req);

 private:
  // Runs `job` on a thread of its own with a context that only the shutdown (this object's
  // end) and HALVO_SYNC_TIMEOUT end.
  void start(std::function<void(const Context&)> job);

  Gateway& gateway_;
  store::Store* store_;
  scheduler::Scheduler* scheduler_;
  SyncerHandle* syncer_;
  foryou::Service* forYou_;
  platform::CancelScope jobs_;  // ended first thing on destruction
};

}  // namespace halvo::api
