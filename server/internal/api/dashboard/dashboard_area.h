// The console's dashboard: what an operator needs at a glance in one answer, the process's
// runtime figures, pages of the captured log, and the three settings it edits there.
//
//   GET  /admin/api/status            the dashboard
//   GET  /admin/api/runtime           process figures (dashboard/runtime_stats.h)
//   GET  /admin/api/events            one page of the captured log (after, limit: 500, at most
//                                     1000)
//   POST /admin/api/playback-policy   {"prerollEnabled", "prerollDurationMs"} (at most 4096 bytes)
//   POST /admin/api/update-policy     the app update policy's form (at most 8192 bytes;
//                                     dashboard/update_policy_edit.h)
//   POST /admin/api/maintenance       {"enabled", "message"} (at most 4096 bytes)
//
// The dashboard fails only when the library figures or the import history cannot be read;
// every other part falls back to its default with a WARN line. A change of the update policy
// or of maintenance reloads the gateway's in-memory copy at once, so the gates act on it
// without waiting for their periodic reload. No admin event is published for maintenance.
#pragma once

#include <functional>

#include "api/gateway.h"
#include "platform/http/server.h"

namespace halvo::store {
class Store;
}
namespace halvo::cache {
class Cache;
}
namespace halvo::foryou {
class Service;
}
namespace halvo::logging {
class Buffer;
}

namespace halvo::api {

class FeatureSwitches;
class HomeArea;
class RatingsArea;
class RouteTable;
class SubtitlesArea;
class SyncerHandle;

// Import runs the dashboard lists.
inline constexpr int kDashboardRuns = 10;

class DashboardArea {
 public:
  // `store` may be null (503); `cache`, `syncer`, `forYou` and `events` may be null (no local
  // cache figures, no import, no Tracearr, no captured log), and `engineStats` empty (no
  // figures of the HTTP engine). `sonarrReady` and `radarrReady` say whether those clients are
  // configured.
  DashboardArea(Gateway& gateway, store::Store* store, cache::Cache* cache, SyncerHandle* syncer,
                foryou::Service* forYou, logging::Buffer* events, bool sonarrReady,
                bool radarrReady, FeatureSwitches& features, HomeArea& home,
                SubtitlesArea& subtitles, RatingsArea& ratings,
                std::function<platform::http::ServerStats()> engineStats = {});
  void routes(RouteTable& r);

  // 500 "could not read library stats", "could not read sync history".
  void handleStatus(ResponseWriter& w, Request& req);
  void handleRuntime(ResponseWriter& w, Request& req);
  void handleEvents(ResponseWriter& w, Request& req);
  // 400 "malformed request body", "preroll duration must be between 1 and 30 seconds"; 500
  // "could not save playback policy", "could not reload playback policy".
  void handlePlaybackPolicy(ResponseWriter& w, Request& req);
  // 400 "malformed request body" or a rule's refusal; 500 "could not save the update policy".
  void handleUpdatePolicy(ResponseWriter& w, Request& req);
  // 400 "malformed request body"; 500 "could not update maintenance mode".
  void handleMaintenance(ResponseWriter& w, Request& req);

 private:
  Gateway& gateway_;
  store::Store* store_;
  cache::Cache* cache_;
  SyncerHandle* syncer_;
  foryou::Service* forYou_;
  logging::Buffer* events_;
  std::function<platform::http::ServerStats()> engineStats_;
  bool sonarrReady_;
  bool radarrReady_;
  FeatureSwitches& features_;
  HomeArea& home_;
  SubtitlesArea& subtitles_;
  RatingsArea& ratings_;
};

}  // namespace halvo::api
