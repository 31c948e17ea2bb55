// The whole HTTP API as start-up builds it (server/cmd/halvo-server/wiring.cpp): the gateway,
// then every area after the areas it uses, and the route table they fill in. For tests and
// benchmarks that go through the complete route table; a test of one area may as well build
// only that area and the areas it uses.
//
// Only the gateway's header is included here: a test includes the header of the area it
// reaches into, so touching one area's header rebuilds only that area's tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/deps.h"
#include "api/gateway.h"
#include "config/config.h"
#include "platform/http/server.h"
#include "platform/http/types.h"

namespace halvo::api {
class AdminArea;
class LoginsArea;
class ActivityArea;
class ReportsArea;
class JobsArea;
class InspectorArea;
class DashboardArea;
class AccountsArea;
class InstallArea;
class HomeArea;
class SubtitlesArea;
class PlaybackArea;
class SubtitleOptions;
class BrowseArea;
class PersonalArea;
class RatingsArea;
class ShowsArea;
class AlertsArea;
class RequestsArea;
class MyShowsArea;
class AuthArea;
class StrangerCount;
class StatusArea;
class PrefsArea;
class FeatureSwitches;
}  // namespace halvo::api

namespace halvo::api::testing {

struct WholeApi {
  WholeApi(config::Config cfg, const Deps& deps);
  ~WholeApi();
  WholeApi(const WholeApi&) = delete;
  WholeApi& operator=(const WholeApi&) = delete;

  // The complete request handler, as the process serves it.
  platform::http::Handler handler();
  // The patterns of the route table handler() built (routes as a walk of the table lists them).
  std::vector<std::string> routePatterns;
  // What the process gives its engine as ServerOptions::planBody and judgeHeader, set by
  // handler().
  std::function<platform::http::BodyPlan(platform::http::Request&)> planBody;
  platform::http::HeaderJudge judgeHeader;
  // `options` with those two set.
  platform::http::ServerOptions withDoors(platform::http::ServerOptions options) const {
    options.planBody = planBody;
    options.judgeHeader = judgeHeader;
    return options;
  }

  // In building order; destroyed in the reverse.
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<FeatureSwitches> features;
  std::unique_ptr<PrefsArea> prefs;
  std::unique_ptr<StrangerCount> strangers;
  std::unique_ptr<AuthArea> auth;
  std::unique_ptr<ShowsArea> shows;
  std::unique_ptr<AlertsArea> alerts;
  std::unique_ptr<RequestsArea> requests;
  std::unique_ptr<MyShowsArea> myShows;
  std::unique_ptr<StatusArea> status;
  std::unique_ptr<RatingsArea> ratings;
  std::unique_ptr<PersonalArea> personal;
  std::unique_ptr<BrowseArea> browse;
  std::unique_ptr<SubtitleOptions> subtitleOptions;
  std::unique_ptr<PlaybackArea> playback;
  std::unique_ptr<SubtitlesArea> subtitles;
  std::unique_ptr<HomeArea> home;
  std::unique_ptr<InstallArea> install;
  std::unique_ptr<AdminArea> admin;
  std::unique_ptr<LoginsArea> logins;
  std::unique_ptr<ActivityArea> activity;
  std::unique_ptr<ReportsArea> reports;
  std::unique_ptr<JobsArea> jobs;
  std::unique_ptr<InspectorArea> inspector;
  std::unique_ptr<DashboardArea> dashboard;
  std::unique_ptr<AccountsArea> accounts;
};

inline std::unique_ptr<WholeApi> wholeApi(config::Config cfg, const Deps& deps) {
  return std::make_unique<WholeApi>(std::move(cfg), deps);
}

}  // namespace halvo::api::testing
