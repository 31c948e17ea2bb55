// The console's analytics pages: what the televisions reported of home-row engagement and app
// visits (the analytics capture) and the household's searches, aggregated by the store at the
// time of the call. Read only.
//
//   GET /admin/api/analytics   row engagement and active viewers; with userId, that viewer's
//                              features, paths and steps (days: 7, at most 90)
//   GET /admin/api/journeys    visit totals, features, paths and actions of the household or
//                              of userId; with userId, that viewer's steps (days: 30, at most 90)
//   GET /admin/api/views       home visits today, a week ago, per day and per hour
//   GET /admin/api/searches    search totals, terms and recent searches (days: 7, at most 30)
//
// A period is the last `days` x 24 hours. Days and hours of the views report are those of the
// household zone. A userId holding a NUL or invalid UTF-8 answers 400 "invalid userId". Any
// failed read answers 500 with the page's message after one ERROR line;
// nothing partial is sent (only the searches' user names may stay empty).
#pragma once

#include "api/gateway.h"

namespace halvo::store {
class Store;
}

namespace halvo::api {

class RouteTable;

// How many steps of one viewer the analytics and journeys pages list.
inline constexpr int kJourneyEventLimit = 1000;
// The searches page: terms and recent searches shown, and how long search history is kept.
inline constexpr int kSearchTermLimit = 25;
inline constexpr int kSearchEventLimit = 100;
inline constexpr int kSearchRetentionDays = 30;

class ReportsArea {
 public:
  ReportsArea(Gateway& gateway, store::Store* store);
  void routes(RouteTable& r);

  void handleAnalytics(ResponseWriter& w, Request& req);
  void handleJourneys(ResponseWriter& w, Request& req);
  void handleViews(ResponseWriter& w, Request& req);
  void handleSearches(ResponseWriter& w, Request& req);

 private:
  // HALVO_ANALYTICS_RETENTION in whole days.
  std::int64_t retentionDays() const;

  Gateway& gateway_;
  store::Store* store_;
};

}  // namespace halvo::api
