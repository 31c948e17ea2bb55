// The core of the HTTP API: the request pipeline every area stands on, and nothing of any one
// area. It holds the request log layer, the maintenance and update gates (with the state they
// read), the session layer (authed, sessionFor, the pending revocations of session copies), the
// answer for a failed upstream call, and the runners of the background jobs and book-keeping
// rows handlers start.
//
// Start-up builds one Gateway, then the areas on it (each takes it by reference), lets every
// area register its routes in a RouteTable (route_table.h), and serves the table's handler.
// Before serving it loads the update policy and the maintenance state and starts their watchers
// on threads of their own. Everything here is safe to use from any number of request threads:
// what changes at run time (the cached update policy, the maintenance state, the pending
// revocations) sits behind a lock owned by the object that holds it.
//
// Handler shapes:
//   - a plain handler:          void(ResponseWriter&, Request&)
//   - an authenticated handler: void(ResponseWriter&, Request&, store::Session), behind
//     authed(), which hands it a copy of the caller's session.
// A handler writes its whole answer through the writers of respond.h (writeJSON, writeRaw,
// writeError) or writeUpstreamError below, and logs through loggerFor(req.ctx()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/background.h"
#include "api/deps.h"
#include "api/locked_value.h"
#include "api/maintenance.h"
#include "api/store_copies.h"
#include "api/touches.h"
#include "appupdate/policy.h"
#include "config/config.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"
#include "platform/core/timeutil.h"
#include "platform/http/types.h"
#include "store/admin_events.h"
#include "store/login_events.h"
#include "store/sessions.h"

namespace halvo::api {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

class PendingRevocations;

// The handler of an authenticated route: it receives its own copy of the caller's session.
using AuthedFunc = std::function<void(ResponseWriter&, Request&, store::Session)>;

// The app protocol this gateway serves.
inline constexpr int kServerProtocol = 1;

// The in-memory copy of the update policy document. Holds the zero Policy (not enabled) until
// the first load.
using UpdatePolicyCache = LockedValue<appupdate::Policy>;

class Gateway {
 public:
  // Keeps a copy of the configuration, and of the store, the cache, the logger and the clock
  // of `deps`; does no input or output.
  Gateway(config::Config cfg, const Deps& deps);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  // Waits for the book-keeping jobs still running.
  ~Gateway();

  const config::Config& cfg() const { return cfg_; }
  const logging::Logger& log() const { return log_; }
  // The current time (Deps::Now, else the wall clock).
  platform::Time now() const;

  // --- request log (gateway.cpp, logcontext.cpp) --------------------------------------------

  // Writes one "request" line per request after `next` returns (none for /admin/api/events).
  // Every request but the admin API's also gets its one store budget (storeBudget()): the time
  // its store calls may take in all, side-by-side ones counted once; once it has run out, the
  // calls in flight end and every later store call of the request fails at once.
  // A request whose client has gone (the engine cancelled its context: a hang-up, or a
  // half-close, which TCP cannot tell apart) and whose handler then answers 5xx, because a
  // store or cache call it was making ended with the request, is answered as the client's
  // departure: 499 {"error":"the request was abandoned"}, its line at DEBUG (see loggerFor).
  Handler withLogging(Handler next);
  // The same layer around a door's judge of a request on its header alone
  // (platform::http::ServerOptions::judgeHeader): its answer is logged as any request's; a
  // request it lets in is logged by withLogging once its handler has run.
  platform::http::HeaderJudge judgeWithLogging(platform::http::HeaderJudge judge);
  // The logger for work done on behalf of the request whose context this is: the shared logger
  // with the request's "component", "user", "device" and "client" (each only when known). A
  // line it writes at ERROR once the request's client has gone is written at DEBUG
  // (departureAware).
  logging::Logger loggerFor(const Context& ctx) const;
  // The client's address (requestClientIP with HALVO_TRUSTED_PROXIES): what the sign-in audit
  // records, log lines name and credential throttling counts by.
  std::string clientIP(const Request& req) const;

  // --- answers (respond.cpp) ----------------------------------------------------------------

  // Answers a failed upstream call: 499 when the client went away (DEBUG line), Emby's 401/403,
  // 404 and 429 mapped (no line), else 502 with `message` (ERROR line with `message`).
  void writeUpstreamError(const Context& ctx, ResponseWriter& w, const Error& err,
                          std::string_view message) const;
  // True, with 499 "the request was abandoned" answered, when the client has gone: a page read
  // from the cache in vain is not built for nobody.
  bool answerAbandoned(const Context& ctx, ResponseWriter& w) const;

  // True when the engine serving the request has room for the caller a door lets in under
  // `holder` (Request::setMemoryHolder: its share of the connection table and of the handler
  // slots, one credential's however many addresses and devices it comes from). Otherwise the
  // engine's own 503 with Retry-After is answered, its request line written at DEBUG (the
  // engine counts and tells such refusals itself), and the door refuses.
  bool letIn(ResponseWriter& w, Request& req, std::string_view holder,
             platform::http::Trust trust) const;
  // The same for a television's session: its member ("member <user id>"), one holder whatever
  // device ids its televisions sign in with.
  bool letMemberIn(ResponseWriter& w, Request& req, const store::Session& session) const;

  // --- sessions (sessions.cpp) --------------------------------------------------------------

  // The session of a gateway token: from its Redis copy when that reads, else from the store
  // (ErrNotFound of the store when unknown; ErrCredentialUnreadable when its Emby token does
  // not open with the secrets key; other store failures as they come), after which the copy is
  // written and the row touched.
  Result<store::Session> sessionFor(const Context& ctx, std::string_view token) const;
  // Writes the session's Redis copy (the Emby token sealed) for SessionTTL, or the default
  // lifetime when the setting is not positive. Whether Redis took it; failures leave Redis as
  // it was, unreported.
  bool cacheSession(const Context& ctx, const store::Session& session) const;
  // SessionTTL, or the default lifetime when the setting is not positive.
  platform::Duration sessionCopyLifetime() const;
  // The session layer of an authenticated route: 401 "missing token" / "invalid token", 500
  // "session lookup failed", the client identity merged, the viewer named in the request log,
  // the update gate (sign-out with 401 and X-Halvo-Update-Required), then the handler. A
  // session whose Emby token the secrets key cannot open is answered 401 "invalid token" (so
  // the television signs in again) and left as it is, in the store and in Redis: another
  // gateway on the database may hold its key. Such refusals are said in one WARN line a minute
  // at most (refuseUnopenedSession).
  // A request a device route's judge (judgeSession) let in on its header goes on with the
  // session it found, without a second lookup; any other is let in as its member's
  // (letMemberIn), or answered 503 when the engine has no room left for that member.
  Handler authed(AuthedFunc next);
  // The same session layer as every device route's judge of a request on its header alone
  // (platform::http::ServerOptions::judgeHeader), before a body the route reads is gathered:
  // a caller without a session is answered at once, and one let in holds its member's share of
  // the engine's connections, handlers and memory (letMemberIn), as authed's callers do.
  platform::http::HeaderJudge judgeSession();
  // Names the viewer in the request log when a valid token comes along; never answers itself.
  Handler identifyOptionalSession(Handler next);
  // Merges the app's announced version, protocol and capabilities into the session, writing a
  // change to the store and the Redis copy, and fills in the request's version and protocol
  // headers from the session when the app sent none.
  store::Session captureClientIdentity(Request& req, store::Session session) const;
  // Deletes the Redis copy of a session that has ended. True when the copy is known gone (or
  // there is no cache); false when Redis could not be reached: the deletion is then retried in
  // the background until Redis takes it or the copy has expired, and until then sessionFor
  // ignores the copy (PendingRevocations).
  bool dropSessionCopy(const Context& ctx, std::string_view tokenHash);
  // Session copies whose deletion is still being retried (tests).
  std::size_t pendingRevocations() const;
  // Starts listening for the store's announcements of changed sessions, so that while Redis
  // cannot take a session's copy, the session read from the store is kept in memory instead
  // (store_copies.h). Called once at start, before serving; without it every such request
  // reads the store. The store's error.
  Status WatchStoreSessions(platform::pg::Listener::Settings settings = {});
  // Those copies (tests).
  const StoreSessionCopies& storeSessionCopies() const { return storeCopies_; }
  // Takes back the copies an earlier process could not delete (kept in the store), so they are
  // neither trusted nor left behind. Called at start; until it has succeeded (the session layer
  // also tries it) no copy is trusted. The store's error is returned.
  Status LoadPendingRevocations(const Context& ctx);

  // The context of a store call on a request's path. Under a request that has its store budget
  // (withLogging) it is the request's own context, so the call draws on that one budget and no
  // limit of its own races it. Elsewhere (the admin API, work called outside a request) the
  // call gets a budget of its own, so a database that stops answering fails it with its
  // handler's error instead of holding it.
  Context storeCall(const Context& ctx) const;
  // The store time one request may spend in all (Deps::StoreBudget, else kStoreBudget).
  platform::Duration storeBudget() const { return storeBudget_; }
  static constexpr platform::Duration kStoreBudget = std::chrono::seconds(5);
  // The keys of each kind a credential door's throttle holds (Deps::DoorKeys); zero for its
  // default.
  std::size_t doorKeys() const { return doorKeys_; }
  // The limit of a write that outlives the request that asked for it.
  static constexpr auto kBookkeepingLimit = std::chrono::seconds(5);

  // --- the update gate (update.cpp) ---------------------------------------------------------

  // Reads the update policy from the store into the cache; a store error is returned and the
  // cached copy kept.
  Status LoadUpdatePolicy(const Context& ctx);
  // Reloads the policy every `interval` until the context ends (first reload one interval after
  // the call); a failed reload logs WARN "update policy refresh failed".
  void WatchUpdatePolicy(const Context& ctx, platform::Duration interval);
  // The decision for the request's own app version under the cached policy.
  appupdate::Decision updateDecision(const Request& req) const;
  // The sign-in gate: 426 with the decision and X-Halvo-Update-Required for an app below the
  // retire floor; otherwise `next`.
  Handler requireSupportedClient(Handler next);
  UpdatePolicyCache& updatePolicy() { return updatePolicy_; }

  // --- the maintenance gate (maintenance.cpp) -----------------------------------------------

  // The gate in front of the device router: 503 with Retry-After: 300 while maintenance is on.
  Handler maintenanceGate(Handler next);
  // The same gate in front of a judge of a request on its header.
  platform::http::HeaderJudge maintenanceJudge(platform::http::HeaderJudge next);
  // Reads the maintenance document into the in-memory state; a store error is returned and the
  // state kept. Logs WARN "starting in maintenance mode" whenever the loaded document is on.
  Status LoadMaintenance(const Context& ctx);
  // Reloads the maintenance state every `interval` until the context ends (first reload one
  // interval after the call); a failed reload logs WARN "maintenance refresh failed".
  void WatchMaintenance(const Context& ctx, platform::Duration interval);
  MaintenanceState& maintenance() { return maintenance_; }

  // --- background jobs and book-keeping (background.h) --------------------------------------

  // Queues `job` for the background workers and returns at once; the job bounds its own time
  // (from jobContext(), so that the shutdown can end it). When too many jobs wait already (a
  // store that stopped answering holds every worker) the job is dropped and `refused` runs at
  // once on this thread instead: it undoes the caller's marks of a job in flight, quickly and
  // without blocking. An area whose jobs or lanes use its own state calls waitBackground() in
  // its destructor, so none outlives it.
  void background(std::function<void()> job, std::function<void()> refused) {
    background_.go(std::move(job), std::move(refused));
  }
  // A job an operator started and was told so (a sync, a task run): queued however many wait.
  void operatorJob(std::function<void()> job) { background_.goAlways(std::move(job)); }
  // What background() jobs derive their contexts from: it ends with finish(), since nobody
  // waits for a shelf rebuilt at shutdown.
  const Context& jobContext() const { return jobLife_.ctx(); }
  // The rows requests write beside their answers. An area whose rows are its own (a search
  // remembered, a For You mark) makes a Bookkeeping::Lane on it.
  Bookkeeping& bookkeeping() { return bookkeeping_; }
  // Records a sign-in attempt beside the answer (Store::RecordLogins). A success (a new device
  // among them) waits in a lane of its own that no flood of failures can fill. Without a store
  // nothing is recorded.
  void recordLogin(store::LoginEvent event);
  // Publishes an admin event beside the answer (adminevents::Bus::PublishAll). `refusal`: the
  // event of a refused sign-in, which a guesser makes at will; it waits in a lane of its own, so
  // that a flood of them never takes the room of a member's or an operator's events, and goes to
  // the bus's sinks at low priority (the webhooks deliver the others first, and drop these
  // first). Without a bus nothing is published.
  void announce(store::AdminEvent event, bool refusal = false);
  // Waits until no job is queued or running and every book-keeping row is written.
  void waitBackground() {
    background_.wait();
    bookkeeping_.flush();
  }
  // At shutdown, once no request is left: ends the background jobs and gives book-keeping until
  // `deadline` (Bookkeeping::finish).
  void finish(platform::Clock::time_point deadline);
  BackgroundTasks::Stats backgroundStats() const { return background_.stats(); }

  // --- fan-out --------------------------------------------------------------------------------

  // The workers a handler's side-by-side fetches run on (platform::TaskGroup), kept between
  // requests so a page starts no thread of its own.
  platform::TaskPool& tasks() const { return *tasks_; }

 private:
  // The update gate's verdict on a request: the decision and the retire floor, and whether the
  // app is to be retired.
  struct GateResult {
    appupdate::Decision decision;
    std::string floor;
    bool retire = false;
  };
  GateResult updateGate(const Request& req) const;
  // The writes of the sign-in records' and admin events' lanes; a refused sign-in's event is of
  // low priority for the bus's sinks (adminevents::Priority).
  Status writeLogins(const Context& ctx, std::vector<store::LoginEvent>& rows);
  Status publish(const Context& ctx, std::vector<store::AdminEvent>& rows);
  Status publishRefusals(const Context& ctx, std::vector<store::AdminEvent>& rows);
  // Counts a session refused because its Emby token does not open here (see authed), said in
  // WARN "stored session cannot be opened with the secrets key" at once, then at most once a
  // minute with the refusals since the last line ("refused"); the request lines of the
  // refusals no such line speaks for are written at DEBUG.
  void refuseUnopenedSession(const Context& ctx);
  // The maintenance answer (503 with Retry-After).
  void writeMaintenance(ResponseWriter& w, const store::Maintenance& m) const;
  // The session layer of authed and judgeSession: the caller's session, or nullopt once it has
  // answered.
  std::optional<store::Session> sessionLetsIn(ResponseWriter& w, Request& req);
  // The required-update sign-out of `authed`.
  void signOutForUpdate(ResponseWriter& w, Request& req, const store::Session& session,
                        const GateResult& gate);
  // The request log layer around `run`, which is given the writer to answer through and says
  // whether it answered: no line for a request it did not answer.
  template <class Run>
  void logged(ResponseWriter& w, Request& req, Run&& run);

  config::Config cfg_;
  store::Store* store_;
  cache::Cache* cache_;
  logging::Logger log_;
  std::function<platform::Time()> now_;
  platform::Duration storeBudget_;
  std::size_t doorKeys_;
  UpdatePolicyCache updatePolicy_;
  MaintenanceState maintenance_;
  std::unique_ptr<PendingRevocations> revocations_;  // null without a cache
  mutable RecentTouches touches_;
  // Sessions read from the store while Redis could not take their copy.
  mutable StoreSessionCopies storeCopies_;
  // Sessions refused because they do not open here: when that was last said, and how many
  // were refused since.
  std::mutex unopenedMu_;
  platform::Time unopenedSaidAt_;
  std::int64_t unopenedUnsaid_ = 0;
  std::unique_ptr<platform::TaskPool> ownTasks_;  // when Deps::Tasks is absent
  platform::TaskPool* tasks_;
  adminevents::Bus* adminEvents_;
  // The runner before its lanes, which leave it once written; the jobs last, so they end while
  // everything they use (the lanes among it) is still there.
  Bookkeeping bookkeeping_;
  Bookkeeping::Lane<store::LoginEvent> logins_;
  Bookkeeping::Lane<store::LoginEvent> failedLogins_;
  Bookkeeping::Lane<store::AdminEvent> adminEventLane_;
  Bookkeeping::Lane<store::AdminEvent> refusalEvents_;
  const platform::CancelScope jobLife_;
  BackgroundTasks background_;
};

// Tries one credential the store keeps sealed (store::Store::TryStoredCredential) and, when the
// secrets key the store was given does not open it, says so in one WARN on `log` ("stored
// credentials cannot be opened with the secrets key") naming both causes: the key changed, or
// another gateway with another key shares the database. Televisions signed in under the other
// key are then answered 401 here (and sign in again), and the settings' service keys and
// webhook addresses read as not set until they are entered again. Called once at start; a
// store that cannot be asked says nothing here.
void warnIfStoredCredentialsUnreadable(const Context& ctx, store::Store& store,
                                       const logging::Logger& log);

// Calls `tick` every `interval` until the context ends, the first call one interval from now;
// a tick slower than the interval is followed by the next at once rather than a pile of them.
// Returns at once for an interval that is not positive.
void runEvery(const Context& ctx, platform::Duration interval, const std::function<void()>& tick);

}  // namespace halvo::api
