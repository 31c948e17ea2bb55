/*
 * Answers the console's analytics, journeys, views and searches pages from the store. A handler
 * first makes sure there is a store, then reads its parameters, runs its store reads one after
 * another and writes JSON once the required reads have succeeded. That order lets a failed read
 * still choose its own status code. The handlers keep nothing between requests; they share the
 * gateway for clock, configuration, logging and store call contexts.
 */
#include "api/reports/reports_area.h"

#include <map>

#include "api/json_members.h"
#include "api/query_params.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// A userId no stored row can hold (a NUL, invalid UTF-8).
constexpr std::string_view kInvalidUserID = "invalid userId";

// A rolling window counted back from the current instant, not from midnight: 7 days is 168 hours,
// so a call at 15:00 UTC starts at 15:00 UTC a week earlier.
platform::Time periodStart(const Gateway& gateway, std::int64_t days) {
  return gateway.now().utc().add(-std::chrono::hours(24 * days));
}

}  // namespace

// The store may be null. The area is still built and its routes registered, and each handler then
// answers 503.
ReportsArea::ReportsArea(Gateway& gateway, store::Store* store)
    : gateway_(gateway), store_(store) {}

void ReportsArea::routes(RouteTable& r) {
  r.admin("GET /admin/api/analytics", *this, &ReportsArea::handleAnalytics);
  r.admin("GET /admin/api/journeys", *this, &ReportsArea::handleJourneys);
  r.admin("GET /admin/api/views", *this, &ReportsArea::handleViews);
  r.admin("GET /admin/api/searches", *this, &ReportsArea::handleSearches);
}

// Rounds down twice, to whole hours and then to whole days: 2183 hours is 90 days and 23 hours,
// and gives 90.
std::int64_t ReportsArea::retentionDays() const {
  return std::chrono::duration_cast<std::chrono::hours>(gateway_.cfg().AnalyticsRetention).count() /
         24;
}

void ReportsArea::handleAnalytics(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  // 7 is used when the parameter is missing, not a number, zero or negative; 90 is the ceiling, so
  // days=365 becomes 90. The answer reports the value in effect, not the one sent.
  const std::int64_t days = queryInt(req, "days", 7, 90);
  const platform::Time since = periodStart(gateway_, days);
  const auto user = queryFilter(req, "userId");
  // No value here means a userId that cannot be stored. A missing or blank one arrives as an empty
  // string instead and selects the whole household.
  if (!user) return writeError(w, 400, kInvalidUserID);
  const std::string& userID = *user;

  auto rows = store_->RowStats(gateway_.storeCall(ctx), since);
  if (!rows) {
    log.error("row stats failed", {{"error", rows.error()}});
    return writeError(w, 500, "could not read analytics");
  }
  auto users = store_->AnalyticsUsers(gateway_.storeCall(ctx), since);
  if (!users) {
    log.error("user analytics failed", {{"error", users.error()}});
    return writeError(w, 500, "could not read analytics");
  }
  // Declared outside the branch because the JSON writer below reads them after the per-viewer
  // results have gone out of scope.
  std::vector<store::FeatureStat> features;
  std::vector<store::PathStat> paths;
  std::vector<store::JourneyEvent> events;
  if (!userID.empty()) {
    auto f = store_->UserFeatureStats(gateway_.storeCall(ctx), userID, since);
    auto p = store_->UserPaths(gateway_.storeCall(ctx), userID, since);
    auto e = store_->UserJourneyEvents(gateway_.storeCall(ctx), userID, since, kJourneyEventLimit);
    // All three reads have run by now, and one failure is enough to refuse the answer, so the page
    // never shows a viewer's paths without the matching steps.
    if (!f || !p || !e) {
      log.error("legacy user journey read failed", {{"user_id", userID}});
      return writeError(w, 500, "could not read user journey");
    }
    features = std::move(*f);
    paths = std::move(*p);
    events = std::move(*e);
  }
  // Members in ascending order of their names.
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject().key("days").int64(days);
    // Without a viewer these members are left out altogether; with one they appear even when the
    // lists are empty.
    if (!userID.empty()) {
      if (auto st = listMember(jw, "events", events); !st) return st;
      if (auto st = listMember(jw, "features", features); !st) return st;
      if (auto st = listMember(jw, "paths", paths); !st) return st;
    }
    jw.key("retentionDays").int64(retentionDays());
    if (auto st = listMember(jw, "rows", *rows); !st) return st;
    // Tested a second time because userId sorts between rows and users, apart from the other
    // per-viewer members. A new member has to be placed by name in the same way.
    if (!userID.empty()) jw.key("userId").string(userID);
    if (auto st = listMember(jw, "users", *users); !st) return st;
    jw.endObject();
    return jw.status();
  });
}

// Unlike the analytics page, this one reads features and paths for the household too, so just the
// steps and the userId member depend on a viewer.
void ReportsArea::handleJourneys(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  const std::int64_t days = queryInt(req, "days", 30, 90);
  const platform::Time since = periodStart(gateway_, days);
  const auto user = queryFilter(req, "userId");
  if (!user) return writeError(w, 400, kInvalidUserID);
  const std::string& userID = *user;

  auto users = store_->AnalyticsUsers(gateway_.storeCall(ctx), since);
  if (!users) {
    log.error("journey users failed", {{"error", users.error()}});
    return writeError(w, 500, "could not read journeys");
  }
  // An empty userID is passed on deliberately: it asks the store for the figures of the whole
  // household.
  auto stats = store_->JourneyStats(gateway_.storeCall(ctx), userID, since);
  auto features = store_->UserFeatureStats(gateway_.storeCall(ctx), userID, since);
  auto paths = store_->UserPaths(gateway_.storeCall(ctx), userID, since);
  auto actions = store_->JourneyActionStats(gateway_.storeCall(ctx), userID, since);
  if (!stats || !features || !paths || !actions) {
    log.error("journey analytics read failed", {{"user_id", userID}});
    return writeError(w, 500, "could not read journeys");
  }
  std::vector<store::JourneyEvent> events;
  // Single steps are listed for one viewer at a time, capped at kJourneyEventLimit; the household
  // view gets aggregates instead.
  if (!userID.empty()) {
    auto e = store_->UserJourneyEvents(gateway_.storeCall(ctx), userID, since, kJourneyEventLimit);
    if (!e) {
      log.error("user journey read failed", {{"user_id", userID}});
      return writeError(w, 500, "could not read user journey");
    }
    events = std::move(*e);
  }
  // Members in ascending order of their names.
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    if (auto st = listMember(jw, "actions", *actions); !st) return st;
    jw.key("days").int64(days);
    if (!userID.empty()) {
      // Lets a reader tell two cases apart: no events member means no viewer was asked for, while
      // an empty list means the viewer has no steps in the period.
      if (auto st = listMember(jw, "events", events); !st) return st;
    }
    if (auto st = listMember(jw, "features", *features); !st) return st;
    if (auto st = listMember(jw, "paths", *paths); !st) return st;
    jw.key("retentionDays").int64(retentionDays());
    if (auto st = member(jw, "stats", *stats); !st) return st;
    if (!userID.empty()) jw.key("userId").string(userID);
    if (auto st = listMember(jw, "users", *users); !st) return st;
    jw.endObject();
    return jw.status();
  });
}

// Takes no period or viewer from the request; the store works out the spans from the instant it is
// given.
void ReportsArea::handleViews(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  // The instant is passed in UTC with the household's zone beside it, since day and hour
  // boundaries depend on that zone.
  auto report = store_->ViewsReport(gateway_.storeCall(ctx), gateway_.now().utc(),
                                    gateway_.cfg().SonarrLocation);
  if (!report) {
    gateway_.loggerFor(ctx).error("views report failed", {{"error", report.error()}});
    return writeError(w, 500, "could not read app views");
  }
  writeJSON(w, 200, *report);
}

// Three reads are required and a fourth, for user names, is optional: without it the searches are
// still shown.
void ReportsArea::handleSearches(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  const std::int64_t days = queryInt(req, "days", 7, 30);
  const platform::Time since = periodStart(gateway_, days);

  auto totals = store_->SearchTotals(gateway_.storeCall(ctx), since);
  if (!totals) {
    log.error("search totals failed", {{"error", totals.error()}});
    return writeError(w, 500, "could not read search history");
  }
  // Terms and recent searches are cut at 25 and 100, while the totals read takes no limit, so the
  // lists may add up to less than the totals.
  auto terms = store_->SearchTerms(gateway_.storeCall(ctx), since, kSearchTermLimit);
  if (!terms) {
    log.error("search terms failed", {{"error", terms.error()}});
    return writeError(w, 500, "could not read search history");
  }
  auto recent = store_->SearchEvents(gateway_.storeCall(ctx), since, kSearchEventLimit);
  if (!recent) {
    log.error("search events failed", {{"error", recent.error()}});
    return writeError(w, 500, "could not read search history");
  }
  // Failure here is a warning and not a 500, because names just decorate searches that have
  // already been read.
  if (auto users = store_->KnownUsers(gateway_.storeCall(ctx))) {
    std::map<std::string, std::string, std::less<>> names;
    for (const store::KnownUser& u : *users) {
      // Users without a name are left out of the map, so a match below never replaces a username
      // with an empty text.
      if (!u.Username.empty()) names[u.ID] = u.Username;
    }
    for (store::SearchEvent& e : *recent) {
      // A search by somebody no longer among the known users keeps its id and the username the
      // store returned.
      if (auto it = names.find(e.UserID); it != names.end()) e.Username = it->second;
    }
  } else {
    log.warn("search history names unresolved", {{"error", users.error()}});
  }
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    // The members follow a fixed order here, not the order of their names as on the two pages
    // above. The retention is the constant for search history, not the configured analytics
    // retention.
    jw.beginObject().key("days").int64(days).key("retentionDays").int64(kSearchRetentionDays);
    if (auto st = member(jw, "totals", *totals); !st) return st;
    if (auto st = listMember(jw, "terms", *terms); !st) return st;
    if (auto st = listMember(jw, "recent", *recent); !st) return st;
    // The caps are sent along, so a reader can see that a list of exactly 25 terms may have been
    // cut.
    jw.key("termLimit").int64(kSearchTermLimit).key("eventLimit").int64(kSearchEventLimit);
    jw.endObject();
    return jw.status();
  });
}

}  // namespace halvo::api
