// The sign-in audit of the console: the history of sign-in attempts with its totals, days,
// busiest addresses and known users; a summary per device; and the whole story of one device.
// Every read is a query of the store (the sign-in history, written by the device sign-in);
// dates are taken and days counted in the household zone, and the answers name it.
//
//   GET /admin/api/logins                         one page of attempts, newest first
//   GET /admin/api/logins/devices                 one summary per device
//   GET /admin/api/logins/devices/{deviceID}      one device's attempts, summary and versions
//
// Query parameters (all optional, texts trimmed, empty ones setting nothing): user, device, ip,
// q (a substring of user name, device name or address), outcome ("success" or "failure"),
// method, limit (100, at most 500), offset (0, at most 100000), from, to (RFC 3339 times or
// dates; a "to" date takes in its whole day), days (the last N x 24 hours when "from" gives no
// time; at most 365). A text filter holding a NUL or invalid UTF-8, which no stored text can
// equal, answers 400 "invalid filter".
#pragma once

#include <optional>

#include "api/gateway.h"
#include "store/login_events.h"

namespace halvo::store {
class Store;
}

namespace halvo::api {

class RouteTable;

// How long the sign-in history is kept (by the login-retention housekeeping task).
inline constexpr int kLoginRetentionDays = 90;

class LoginsArea {
 public:
  LoginsArea(Gateway& gateway, store::Store* store);
  void routes(RouteTable& r);

  // GET /admin/api/logins: 500 "could not read the login history" when the page cannot be
  // read; the totals, days, the 25 busiest addresses and the known users are left empty when
  // theirs cannot.
  void handleLogins(ResponseWriter& w, Request& req);
  // GET /admin/api/logins/devices: 500 "could not summarise devices" when the summaries cannot
  // be read; limit and offset do not apply.
  void handleDevices(ResponseWriter& w, Request& req);
  // GET /admin/api/logins/devices/{deviceID}: 400 "device id is required" for a blank id; 500
  // "could not read the device history"; the summary covers every attempt of the device
  // whatever the filter says, and is left out when there is none.
  void handleDeviceDetail(ResponseWriter& w, Request& req);

 private:
  // nullopt when a text filter could never match a stored text.
  std::optional<store::LoginFilter> filterFrom(const Request& req) const;
  // The household zone's name, as the answers show it ("Local" as configured).
  std::string zoneName() const;
  // ... and as the database is given it: a zone its own copy of the zone database knows.
  std::string databaseZone() const;

  Gateway& gateway_;
  store::Store* store_;
};

// A bound of the audit's filter: empty (after trimming) or unreadable gives the zero time (no
// bound); an RFC 3339 time is that instant; a date (YYYY-MM-DD) is the first instant of that
// day in `zone` (Time::dayStart: its midnight, unless a clock change skips or repeats it), or
// with `endOfDay` the first instant of the next day, so that a "to" date takes in its whole day.
platform::Time parseFilterDate(std::string_view text, bool endOfDay,
                               const platform::Location& zone);

}  // namespace halvo::api
