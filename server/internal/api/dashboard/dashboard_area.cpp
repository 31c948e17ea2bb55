/*
 * Answers the admin console's dashboard requests by gathering figures from the store, the gateway
 * and neighbouring areas, and saves the policies edited there. `routes` binds the handlers, and
 * each request then runs through one of them on its own. The reading handlers collect their data
 * first and encode it last, so a failed read can still choose the status code. The writing
 * handlers check the body, write to the store, read the value back through the store or the
 * gateway, and answer with that. Handlers share the pointers and references given at construction,
 * and those that may be null are tested before use.
 */
#include "api/dashboard/dashboard_area.h"

#include <optional>

#include "api/dashboard/runtime_stats.h"
#include "api/dashboard/update_policy_edit.h"
#include "api/decode_body.h"
#include "api/features.h"
#include "api/home/home_area.h"
#include "api/json_members.h"
#include "api/personal/ratings_area.h"
#include "api/personal/ratings_state.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/subtitles/subtitles_area.h"
#include "api/syncer.h"
#include "buildinfo/buildinfo.h"
#include "cache/cache.h"
#include "foryou/service.h"
#include "logging/buffer.h"
#include "platform/core/duration.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "store/sessions_json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

constexpr std::uint64_t kPolicyBodyLimit = 4096;
// The assertion below ties this limit to the notes limit: 2 * n + 1024 <= 8192 holds up to n =
// 3584. Raising the notes limit past that stops the build until this limit grows too.
constexpr std::uint64_t kUpdatePolicyBodyLimit = 8192;
// Notes as long as the policy takes, escaped as a browser sends them, leave room in the body for
// the rest of the form (appupdate::kMaxNotesBytes).
static_assert(2 * appupdate::kMaxNotesBytes + 1024 <= kUpdatePolicyBodyLimit);
// Both bounds are inclusive. The refusal text in `handlePlaybackPolicy` spells them out as 1 and
// 30 seconds, so it has to change together with them.
constexpr std::int64_t kMinPrerollMs = 1000;
constexpr std::int64_t kMaxPrerollMs = 30000;

// The default duration of 0 lies below `kMinPrerollMs`, so a request whose duration is left at its
// default is refused rather than stored.
struct PlaybackPolicyRequest {
  bool PrerollEnabled = false;
  std::int64_t PrerollDurationMs = 0;
};
// The pointer parameter is unnamed and never read; its type alone selects this overload. The
// binding is built on the first call and lives until the program ends, which makes returning a
// reference to it valid.
const json::Binding<PlaybackPolicyRequest>& jsonBinding(const PlaybackPolicyRequest*) {
  static const auto b = json::Binding<PlaybackPolicyRequest>("api.playbackPolicyRequest")
                            .field("prerollEnabled", &PlaybackPolicyRequest::PrerollEnabled)
                            .field("prerollDurationMs", &PlaybackPolicyRequest::PrerollDurationMs);
  return b;
}

// Holds the message as it was sent; `handleMaintenance` trims it before it is stored.
struct MaintenanceRequest {
  bool Enabled = false;
  std::string Message;
};
const json::Binding<MaintenanceRequest>& jsonBinding(const MaintenanceRequest*) {
  static const auto b = json::Binding<MaintenanceRequest>("api.maintenanceRequest")
                            .field("enabled", &MaintenanceRequest::Enabled)
                            .field("message", &MaintenanceRequest::Message);
  return b;
}

// A list member that is null when the read failed.
template <class T>
platform::Status listOrNull(json::Writer& w, std::string_view key,
                            const std::optional<std::vector<T>>& list) {
  // Null and an empty list mean different things to the reader: null says the figures are unknown,
  // while an empty list says the read worked and found nothing.
  if (!list) {
    w.key(key).null();
    return w.status();
  }
  return listMember(w, key, *list);
}

}  // namespace

// Nothing passed by pointer or reference is owned here, so all of it must outlive this object. The
// initialisers follow the declaration order in the class, which is the order in which members are
// really initialised.
DashboardArea::DashboardArea(Gateway& gateway, store::Store* store, cache::Cache* cache,
                             SyncerHandle* syncer, foryou::Service* forYou, logging::Buffer* events,
                             bool sonarrReady, bool radarrReady, FeatureSwitches& features,
                             HomeArea& home, SubtitlesArea& subtitles, RatingsArea& ratings,
                             std::function<platform::http::ServerStats()> engineStats)
    : gateway_(gateway),
      store_(store),
      cache_(cache),
      syncer_(syncer),
      forYou_(forYou),
      events_(events),
      engineStats_(std::move(engineStats)),
      sonarrReady_(sonarrReady),
      radarrReady_(radarrReady),
      features_(features),
      home_(home),
      subtitles_(subtitles),
      ratings_(ratings) {}

// Only the POST routes carry a body limit. The two small forms share one, while the update policy
// gets a larger one because of its notes.
void DashboardArea::routes(RouteTable& r) {
  r.admin("GET /admin/api/status", *this, &DashboardArea::handleStatus);
  r.admin("GET /admin/api/runtime", *this, &DashboardArea::handleRuntime);
  r.admin("GET /admin/api/events", *this, &DashboardArea::handleEvents);
  r.admin("POST /admin/api/playback-policy", *this, &DashboardArea::handlePlaybackPolicy,
          RouteBody::upTo(kPolicyBodyLimit));
  r.admin("POST /admin/api/update-policy", *this, &DashboardArea::handleUpdatePolicy,
          RouteBody::upTo(kUpdatePolicyBodyLimit));
  r.admin("POST /admin/api/maintenance", *this, &DashboardArea::handleMaintenance,
          RouteBody::upTo(kPolicyBodyLimit));
}

// Does every store read before `writeJSON` starts, so the two required reads can still end in a
// 500. The optional reads log a warning and leave a fallback in their local variable, which the
// encoder at the end writes out like any other value.
void DashboardArea::handleStatus(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");

  auto library = store_->LibraryStats(gateway_.storeCall(ctx));
  if (!library) {
    log.error("library stats failed", {{"error", library.error()}});
    return writeError(w, 500, "could not read library stats");
  }
  auto runs = store_->RecentSyncRuns(gateway_.storeCall(ctx), kDashboardRuns);
  if (!runs) {
    log.error("sync history failed", {{"error", runs.error()}});
    return writeError(w, 500, "could not read sync history");
  }
  // Stays at its default values both when there is no service, in which case the store is not
  // asked, and when the read fails.
  store::ForYouStats forYou;
  if (forYou_ != nullptr) {
    if (auto s = store_->ForYouStats(gateway_.storeCall(ctx))) {
      forYou = *s;
    } else {
      log.warn("For You stats failed", {{"error", s.error()}});
    }
  }
  store::RequestPolicy requestPolicy;
  if (auto p = store_->RequestPolicy(gateway_.storeCall(ctx))) {
    requestPolicy = *p;
  } else {
    log.warn("request policy read failed", {{"error", p.error()}});
  }
  // Left empty on failure so that `listOrNull` writes null. The clients and usage lists below work
  // the same way.
  std::optional<std::vector<store::KnownUser>> users;
  if (auto u = store_->KnownUsers(gateway_.storeCall(ctx))) {
    users = std::move(*u);
  } else {
    log.warn("known users read failed", {{"error", u.error()}});
  }
  std::optional<std::vector<store::KnownClient>> clients;
  if (auto c = store_->KnownClients(gateway_.storeCall(ctx))) {
    clients = std::move(*c);
  } else {
    log.warn("known clients read failed", {{"error", c.error()}});
  }
  std::optional<std::vector<store::RequestUsage>> usage;
  if (auto u = store_->RequestUsage(gateway_.storeCall(ctx))) {
    usage = std::move(*u);
  } else {
    log.warn("request usage read failed", {{"error", u.error()}});
  }
  // Starts from the store's own default policy, not a bare struct, so a failed read shows the
  // operator that default.
  store::PlaybackPolicy playback = store::DefaultPlaybackPolicy();
  if (auto p = store_->PlaybackPolicy(gateway_.storeCall(ctx))) {
    playback = *p;
  } else {
    log.warn("playback policy read failed", {{"error", p.error()}});
  }
  const HeroAdminPolicy hero = home_.heroAdminPolicy(ctx);
  const SubtitleAdminSettings subtitles = subtitles_.subtitleAdminSettings(ctx);
  const FeatureResponse features =
      featurePayload(features_.currentFeaturePolicy(ctx), kServerProtocol, nullptr);
  const MDBListAdminSettings mdblist = ratings_.mdblistAdminSettings(ctx);

  // The lambda captures the locals above by reference, so it must run before the handler returns.
  // Each nested member's status is checked at once, and the first failure ends the encoding.
  writeJSON(w, 200, [&](json::Writer& jw) -> Status {
    jw.beginObject().key("serverVersion").string(buildinfo::Version());
    if (auto st = member(jw, "maintenance", gateway_.maintenance().get()); !st) return st;
    if (auto st = member(jw, "updatePolicy", gateway_.updatePolicy().get()); !st) return st;
    if (auto st = member(jw, "library", *library); !st) return st;
    // Without a syncer this reports false, the same as an idle one; `forYouRunning` below treats a
    // missing service alike.
    jw.key("syncRunning").boolean(syncer_ != nullptr && syncer_->Running());
    if (auto st = listMember(jw, "runs", *runs); !st) return st;
    jw.key("syncEvery").string(platform::formatDuration(gateway_.cfg().SyncInterval));
    if (auto st = member(jw, "forYou", forYou); !st) return st;
    jw.key("forYouRunning").boolean(forYou_ != nullptr && forYou_->Running());
    if (auto st = member(jw, "requestPolicy", requestPolicy); !st) return st;
    if (auto st = member(jw, "playbackPolicy", playback); !st) return st;
    if (auto st = member(jw, "heroPolicy", hero); !st) return st;
    if (auto st = member(jw, "mdblist", mdblist); !st) return st;
    if (auto st = member(jw, "subtitles", subtitles); !st) return st;
    if (auto st = member(jw, "features", features); !st) return st;
    if (auto st = listOrNull(jw, "requestUsers", users); !st) return st;
    if (auto st = listOrNull(jw, "requestUsage", usage); !st) return st;
    if (auto st = listOrNull(jw, "clients", clients); !st) return st;
    jw.key("sonarrReady").boolean(sonarrReady_).key("radarrReady").boolean(radarrReady_);
    jw.endObject();
    return jw.status();
  });
}

// Needs no store, so it still answers when the other handlers return 503. Parts with no source
// keep the values that `runtimeStatus` gave them.
void DashboardArea::handleRuntime(ResponseWriter& w, Request&) {
  RuntimeStatus figures = runtimeStatus();
  if (cache_ != nullptr) figures.LocalCache = cache_->localStats();
  // Calling an empty `std::function` throws `std::bad_function_call`, hence the test.
  if (engineStats_) figures.Http = engineStats_();
  // Keeps browsers and proxies from storing the figures, which are true only for the moment of the
  // request. It is set before `writeJSON` produces the response.
  w.header().set("Cache-Control", "no-store");
  writeJSON(w, 200, figures);
}

void DashboardArea::handleEvents(ResponseWriter& w, Request& req) {
  if (events_ == nullptr) {
    // With no log buffer the answer is an empty page with status 200, so the caller need not
    // handle a missing log as an error.
    writeJSON(w, 200, logging::EventPage{});
    return;
  }
  // A value that does not read counts as 0; a negative one is kept.
  std::int64_t after = 0;
  if (auto n = platform::parseInt64(req.query().get("after"))) after = *n;
  // The limit is capped at 1000, so narrowing it to int loses nothing.
  const int limit = static_cast<int>(queryInt(req, "limit", 500, 1000));
  writeJSON(w, 200, events_->Events(after, limit));
}

// Checks the body and its range before looking at the store, so a bad form gets a 400 even when
// the store is missing.
void DashboardArea::handlePlaybackPolicy(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  PlaybackPolicyRequest body;
  if (!decodeJSONBody(req, body))
    return writeError(w, 400, "malformed request body");
  // For example, 999 and 30001 are refused, while 1000 and 30000 pass.
  if (body.PrerollDurationMs < kMinPrerollMs || body.PrerollDurationMs > kMaxPrerollMs) {
    return writeError(w, 400, "preroll duration must be between 1 and 30 seconds");
  }
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  store::PlaybackPolicy policy;
  policy.PrerollEnabled = body.PrerollEnabled;
  policy.PrerollDurationMs = body.PrerollDurationMs;
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (auto st = store_->SetPlaybackPolicy(gateway_.storeCall(ctx), policy); !st) {
    log.error("playback policy write failed", {{"error", st.error()}});
    return writeError(w, 500, "could not save playback policy");
  }
  // Reads the policy back so that the log line and the answer show what the store holds, not what
  // was sent. A 500 from here comes after the write has succeeded, so the change is already saved.
  auto stored = store_->PlaybackPolicy(gateway_.storeCall(ctx));
  if (!stored) return writeError(w, 500, "could not reload playback policy");
  log.info("playback policy changed", {{"preroll_enabled", stored->PrerollEnabled},
                                       {"preroll_duration_ms", stored->PrerollDurationMs}});
  writeJSON(w, 200, *stored);
}

// Applies the form to the policy the gateway holds in memory, saves the result, then has the
// gateway load it again from the store.
void DashboardArea::handleUpdatePolicy(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  UpdatePolicyEdit edit;
  if (!decodeJSONBody(req, edit)) {
    return writeError(w, 400, "malformed request body");
  }
  // The result holds either a refusal text, sent to the caller unchanged, or the complete next
  // policy.
  auto next = applyUpdatePolicyEdit(gateway_.updatePolicy().get(), edit);
  if (const auto* refusal = std::get_if<std::string>(&next)) return writeError(w, 400, *refusal);
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  // Refers into `next`, which must stay unchanged for as long as `policy` is used. The refusal
  // case has already returned, so `std::get` finds the policy here.
  const appupdate::Policy& policy = std::get<appupdate::Policy>(next);
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (auto st = store_->SetUpdatePolicy(gateway_.storeCall(ctx), policy); !st) {
    log.error("update policy write failed", {{"error", st.error()}});
    return writeError(w, 500, "could not save the update policy");
  }
  // The write has already succeeded, so a failed reload is logged without failing the request. The
  // answer is then whatever policy the gateway still holds, while the log line below reports the
  // one that was written.
  if (auto st = gateway_.LoadUpdatePolicy(gateway_.storeCall(ctx)); !st) {
    log.warn("update policy reload failed", {{"error", st.error()}});
  }
  const appupdate::Policy current = gateway_.updatePolicy().get();
  log.info("update policy changed", {{"enabled", policy.Enabled},
                                     {"latest", policy.LatestVersion},
                                     {"minimum", policy.MinimumVersion}});
  writeJSON(w, 200, current);
}

// Follows the same path as the update policy: write to the store, reload the gateway, answer with
// the gateway's copy. A failed write returns before the reload, leaving the gateway as it was.
void DashboardArea::handleMaintenance(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  MaintenanceRequest body;
  if (!decodeJSONBody(req, body))
    return writeError(w, 400, "malformed request body");
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  store::Maintenance maintenance;
  maintenance.Enabled = body.Enabled;
  // A message made only of white space becomes empty, and "  back soon " is stored as "back soon".
  maintenance.Message = platform::trimSpace(body.Message);
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (auto st = store_->SetMaintenance(gateway_.storeCall(ctx), maintenance); !st) {
    log.error("maintenance write failed", {{"error", st.error()}});
    return writeError(w, 500, "could not update maintenance mode");
  }
  if (auto st = gateway_.LoadMaintenance(gateway_.storeCall(ctx)); !st) {
    log.warn("maintenance reload failed", {{"error", st.error()}});
  }
  log.warn("maintenance mode changed",
           {{"enabled", maintenance.Enabled}, {"message", maintenance.Message}});
  writeJSON(w, 200, gateway_.maintenance().get());
}

}  // namespace halvo::api
