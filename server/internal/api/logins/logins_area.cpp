/*
 * Serves the console's sign-in audit as three read-only admin endpoints. Each handler checks that
 * there is a store, turns the query string into one filter, reads from the store and writes a
 * single JSON object. The first read decides the outcome: if it fails, the error is logged and
 * answered with 500. Later reads only add detail, so their failure leaves an empty value and the
 * answer is still 200. Nothing is written to the response until the reads are done, which keeps
 * the status free to change until then.
 */
#include "api/logins/logins_area.h"

#include "api/json_members.h"
#include "api/query_params.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/core/text.h"
#include "store/sessions_json.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Used by both the full history and the single-device view.
constexpr int kBusiestAddresses = 25;
constexpr std::string_view kInvalidFilter = "invalid filter";

}  // namespace

// The store may be null. The routes exist all the same, and each handler answers 503 before it
// touches the pointer.
LoginsArea::LoginsArea(Gateway& gateway, store::Store* store) : gateway_(gateway), store_(store) {}

// "/devices" and "/devices/{deviceID}" are separate patterns, so a request without an id gets the
// summaries and not the detail handler.
void LoginsArea::routes(RouteTable& r) {
  r.admin("GET /admin/api/logins", *this, &LoginsArea::handleLogins);
  r.admin("GET /admin/api/logins/devices", *this, &LoginsArea::handleDevices);
  r.admin("GET /admin/api/logins/devices/{deviceID}", *this, &LoginsArea::handleDeviceDetail);
}

// For display only. Queries that group by day take databaseZone instead, because this name need
// not be one the database knows.
std::string LoginsArea::zoneName() const {
  const std::string name = gateway_.cfg().SonarrLocation.name();
  return name.empty() ? "UTC" : name;
}

std::string LoginsArea::databaseZone() const { return gateway_.cfg().SonarrLocation.tzName(); }

std::optional<store::LoginFilter> LoginsArea::filterFrom(const Request& req) const {
  const platform::Location& zone = gateway_.cfg().SonarrLocation;
  store::LoginFilter f;
  // Pairs each parameter with the address of its field in f, so one loop reads, checks and stores
  // all six. A single unusable text rejects the whole filter; dropping just that field would widen
  // the result without telling the caller.
  for (auto [name, field] : {std::pair{"user", &f.EmbyUserID}, std::pair{"device", &f.DeviceID},
                             std::pair{"ip", &f.IPAddress}, std::pair{"q", &f.Query},
                             std::pair{"outcome", &f.Outcome}, std::pair{"method", &f.Method}}) {
    auto text = queryFilter(req, name);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  // 100 is the default and 500 the ceiling; for the offset they are 0 and 100000. These bounds
  // keep the casts to int lossless.
  f.Limit = static_cast<int>(queryInt(req, "limit", 100, 500));
  f.Offset = static_cast<int>(queryInt(req, "offset", 0, 100000));
  f.From = parseFilterDate(req.query().get("from"), false, zone);
  f.To = parseFilterDate(req.query().get("to"), true, zone);
  const std::int64_t days = queryInt(req, "days", 0, 365);
  // An explicit "from" wins, and an unreadable one counts as absent because it parses to the zero
  // time. The window is counted back from now and not from midnight: days=7 starts exactly 168
  // hours ago. "to" is left as it was given.
  if (days > 0 && f.From.isZero()) f.From = gateway_.now().add(-std::chrono::hours(24 * days));
  return f;
}

void LoginsArea::handleLogins(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const auto parsed = filterFrom(req);
  if (!parsed) return writeError(w, 400, kInvalidFilter);
  const store::LoginFilter& filter = *parsed;
  // storeCall is asked for a new context for every query in these handlers, and the request's own
  // context is not passed to the store directly.
  auto page = store_->LoginEvents(gateway_.storeCall(ctx), filter);
  if (!page) {
    gateway_.loggerFor(ctx).error("login history failed", {{"error", page.error()}});
    return writeError(w, 500, "could not read the login history");
  }
  const std::string zone = zoneName();
  store::LoginTotals totals;
  // On failure totals keeps its default value, so the member is still present in the answer. The
  // same pattern holds for the lists below.
  if (auto t = store_->LoginTotals(gateway_.storeCall(ctx), filter)) totals = *t;
  std::vector<store::LoginDay> days;
  // Days are cut in the database's form of the zone, while the answer names the zone by zoneName.
  if (auto d = store_->LoginDays(gateway_.storeCall(ctx), filter, databaseZone())) {
    days = std::move(*d);
  }
  std::vector<store::LoginAddress> addresses;
  if (auto a = store_->LoginAddresses(gateway_.storeCall(ctx), filter, kBusiestAddresses)) {
    addresses = std::move(*a);
  }
  std::vector<store::KnownUser> users;
  // The one read here that takes no filter: the users are the same whatever the caller has
  // narrowed the history to.
  if (auto u = store_->KnownUsers(gateway_.storeCall(ctx))) users = std::move(*u);

  // The lambda captures by reference, and a member that fails to serialise returns its status at
  // once, leaving the object unclosed.
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    if (auto st = listMember(jw, "events", page->Events); !st) return st;
    // Limit and offset are echoed from the page and not from the filter, so the caller pages by
    // what the store reports.
    jw.key("total").int64(page->Total).key("limit").int64(page->Limit);
    jw.key("offset").int64(page->Offset);
    if (auto st = member(jw, "totals", totals); !st) return st;
    if (auto st = listMember(jw, "days", days); !st) return st;
    if (auto st = listMember(jw, "addresses", addresses); !st) return st;
    if (auto st = listMember(jw, "users", users); !st) return st;
    jw.key("retentionDays").int64(kLoginRetentionDays).key("timezone").string(zone);
    jw.endObject();
    return jw.status();
  });
}

void LoginsArea::handleDevices(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const auto parsed = filterFrom(req);
  if (!parsed) return writeError(w, 400, kInvalidFilter);
  const store::LoginFilter& filter = *parsed;
  const std::string zone = zoneName();
  // The summaries are the required read here. Totals come from the same filter, so both describe
  // the same selection of attempts.
  auto devices = store_->LoginDeviceSummaries(gateway_.storeCall(ctx), filter, databaseZone());
  if (!devices) {
    gateway_.loggerFor(ctx).error("login device summary failed", {{"error", devices.error()}});
    return writeError(w, 500, "could not summarise devices");
  }
  store::LoginTotals totals;
  if (auto t = store_->LoginTotals(gateway_.storeCall(ctx), filter)) totals = *t;
  std::vector<store::KnownUser> users;
  if (auto u = store_->KnownUsers(gateway_.storeCall(ctx))) users = std::move(*u);

  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    if (auto st = listMember(jw, "devices", *devices); !st) return st;
    if (auto st = member(jw, "totals", totals); !st) return st;
    if (auto st = listMember(jw, "users", users); !st) return st;
    jw.key("timezone").string(zone).key("retentionDays").int64(kLoginRetentionDays);
    jw.endObject();
    return jw.status();
  });
}

void LoginsArea::handleDeviceDetail(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const std::string deviceID = pathID(req, "deviceID");
  if (deviceID.empty()) return writeError(w, 400, "device id is required");
  auto parsed = filterFrom(req);
  if (!parsed) return writeError(w, 400, kInvalidFilter);
  store::LoginFilter filter = std::move(*parsed);
  // The id in the path replaces any "device" parameter, so /devices/a?device=b shows device a.
  // This is why the filter is moved into a variable that can be changed.
  filter.DeviceID = deviceID;
  auto page = store_->LoginEvents(gateway_.storeCall(ctx), filter);
  if (!page) {
    gateway_.loggerFor(ctx).error("device login history failed", {{"error", page.error()}});
    return writeError(w, 500, "could not read the device history");
  }
  const std::string zone = zoneName();
  const std::string dbZone = databaseZone();
  // The summary is of the whole device: every attempt, whatever the other parameters say.
  std::optional<store::LoginDeviceSummary> summary;
  // Starts from an empty filter, so dates, outcome and paging from the query do not reach the
  // summary. The events, days and addresses around it do follow the caller's filter.
  store::LoginFilter whole;
  whole.DeviceID = deviceID;
  if (auto s = store_->LoginDeviceSummaries(gateway_.storeCall(ctx), whole, dbZone);
      s && !s->empty()) {
    summary = s->front();
  }
  std::vector<store::LoginDay> days;
  if (auto d = store_->LoginDays(gateway_.storeCall(ctx), filter, dbZone)) days = std::move(*d);
  std::vector<store::LoginAddress> addresses;
  if (auto a = store_->LoginAddresses(gateway_.storeCall(ctx), filter, kBusiestAddresses)) {
    addresses = std::move(*a);
  }
  std::vector<store::DeviceVersion> versions;
  // DeviceVersions takes a list of ids and answers with a map keyed by id, so one id is wrapped in
  // an array. A device missing from the map leaves versions empty.
  const std::string ids[] = {deviceID};
  if (auto v = store_->DeviceVersions(gateway_.storeCall(ctx), ids)) {
    if (auto it = v->find(deviceID); it != v->end()) versions = std::move(it->second);
  }

  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject().key("deviceId").string(deviceID);
    // The key is left out altogether when there is no summary, so readers must test for its
    // presence and not for null.
    if (summary) {
      if (auto st = member(jw, "summary", *summary); !st) return st;
    }
    if (auto st = listMember(jw, "events", page->Events); !st) return st;
    jw.key("total").int64(page->Total);
    if (auto st = listMember(jw, "days", days); !st) return st;
    if (auto st = listMember(jw, "addresses", addresses); !st) return st;
    if (auto st = listMember(jw, "versions", versions); !st) return st;
    jw.key("timezone").string(zone);
    jw.endObject();
    return jw.status();
  });
}

platform::Time parseFilterDate(std::string_view text, bool endOfDay,
                               const platform::Location& zone) {
  text = platform::trimSpace(text);
  if (text.empty()) return {};
  // Tried first, and returned as it stands: a full time carries its own offset, so neither zone
  // nor endOfDay changes it. A "to" of 2026-03-01T10:00:00Z ends at that instant.
  if (auto t = platform::Time::parseRFC3339(text)) return *t;
  // YYYY-MM-DD exactly.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  // The length and dash checks above make the fixed offsets below valid.
  int fields[3] = {0, 0, 0};
  const std::string_view parts[3] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2)};
  for (int i = 0; i < 3; ++i) {
    for (const char c : parts[i]) {
      // Digits only, so signs and inner spaces are refused. "2026" builds up as 2, 20, 202, 2026,
      // and at most four digits cannot overflow an int.
      if (c < '0' || c > '9') return {};
      fields[i] = fields[i] * 10 + (c - '0');
    }
  }
  // The month is checked before daysInMonth is called with it, so that call sees 1 to 12 only.
  const int year = fields[0], month = fields[1], day = fields[2];
  // A day that does not exist in its month (2026-02-30) is not a date.
  if (month < 1 || month > 12 || day < 1 || day > platform::daysInMonth(year, month)) return {};
  // With endOfDay the day may be one past the month's end: 2026-01-31 passes day 32, and dayStart
  // has to carry it into 1 February.
  return platform::Time::dayStart(year, month, endOfDay ? day + 1 : day, zone);
}

}  // namespace halvo::api
