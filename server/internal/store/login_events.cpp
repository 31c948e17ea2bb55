// The sign-in history: the one writer, the console's audit reports over a shared filter, the
// new-device test and the retention prune.
#include <array>

#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {

// Stores sign-in attempts in the login_events table and reads them back as pages, as groups by
// device, day and address, and as totals. Those reports turn a LoginFilter into a WHERE text with
// a matching parameter list, and some append a zone or a limit of their own, so placeholder
// numbers depend on the order of appending. Rows are scanned by position, so a SELECT list and its
// scan call must change together. A failed query or scan returns a wrapped error and no partial
// result. The writeJSON overloads then write the results as JSON objects.
constexpr int kDefaultLoginPageLimit = 100;
// A limit outside 1 to 500 is replaced by the default, not clamped: 501 gives a page of 100, not
// 500.
constexpr int kMaxLoginPageLimit = 500;
constexpr int kDefaultAddressLimit = 50;
constexpr int kMaxAddressLimit = 200;

using detail::Where;

// Adds the clauses in a fixed order and leaves the Where open, so a caller can take a further
// placeholder after the filter's. With only DeviceID and From set, the device id is the first
// parameter, the start time the second and a caller's zone the third. Values travel as parameters;
// only column names written in this function enter the SQL text.
Where loginWhere(const LoginFilter& f) {
  Where w;
  auto addText = [&](std::string_view column, std::string_view value) {
    std::string_view v = platform::trimSpace(value);
    if (v.empty()) return;
    // The placeholder is taken before its value is appended. The two steps must stay paired, or
    // later placeholders no longer line up with their values.
    w.add(fmt::format("{} = {}", column, w.next()));
    w.params.emplace_back(v);
  };
  addText("emby_user_id", f.EmbyUserID);
  addText("device_id", f.DeviceID);
  addText("ip_address", f.IPAddress);
  // One value serves three columns, so {0} repeats a single placeholder and one parameter is
  // appended. The outer parentheses hold the ORs together; without them a following AND, such as a
  // date bound, would bind to the address test alone.
  if (std::string_view q = platform::trimSpace(f.Query); !q.empty()) {
    // The query is a pattern as typed: % and _ in it match anything, which an operator
    // searching the audit pages may well want.
    w.add(fmt::format(
        "(username ILIKE '%' || {0}::text || '%' OR device_name ILIKE '%' || {0}::text || '%' "
        "OR ip_address ILIKE '%' || {0}::text || '%')",
        w.next()));
    w.params.emplace_back(q);
  }
  // Half-open bounds let neighbouring periods share a boundary without counting an attempt twice:
  // one at exactly 10:00 belongs to the period that starts then, not to the one that ends.
  if (!f.From.isZero()) {
    w.add(fmt::format("occurred_at >= {}", w.next()));
    w.params.emplace_back(f.From);
  }
  if (!f.To.isZero()) {
    w.add(fmt::format("occurred_at < {}", w.next()));
    w.params.emplace_back(f.To);
  }
  // Both clauses are constant text, so they take no placeholder and append no value.
  if (f.Outcome == "failure") {
    w.add("NOT success");
  } else if (f.Outcome == "success") {
    w.add("success");
  }
  addText("method", f.Method);
  return w;
}

// A time column that is NULL when nothing was aggregated reads as the zero time.
Time orZero(const std::optional<Time>& t) { return t.value_or(Time()); }

}  // namespace

// Inserts one row. The event's ID and OccurredAt are ignored: the column list omits them, and the
// database fills them in.
Status Store::RecordLogin(const Context& ctx, const LoginEvent& e) {
  // Values match the columns by position, so $8 is Success and $11 is NewDevice. A blank method is
  // stored as "password"; RecordLogins applies the same default, and the two must stay alike.
  auto n = pool_.exec(
      ctx,
      "INSERT INTO login_events (emby_user_id, username, device_id, device_name, client_version, "
      "client_protocol, ip_address, success, method, failure_reason, new_device) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
      {e.EmbyUserID, e.Username, e.DeviceID, e.DeviceName, e.ClientVersion, e.ClientProtocol,
       e.IPAddress, e.Success, e.Method.empty() ? std::string_view("password") : e.Method,
       e.FailureReason, e.NewDevice});
  if (!n) return Wrap("store: record login", n.error());
  return Ok();
}

// Stores the batch with a single INSERT, so either all its rows are stored or none. An empty batch
// succeeds without a query.
Status Store::RecordLogins(const Context& ctx, std::span<const LoginEvent> events) {
  if (events.empty()) return Ok();
  // One array per column, the rows in the order given; the flags travel as "t"/"f" texts.
  std::array<std::vector<std::string_view>, 11> columns;
  // The columns hold views into the events, not copies, so the events must stay unchanged until
  // exec returns.
  for (auto& c : columns) c.reserve(events.size());
  // columns[i] feeds placeholder i + 1, so index 7 is $8, the success flag. Every column needs one
  // entry per event: unnest pads a shorter array with NULL.
  for (const LoginEvent& e : events) {
    columns[0].push_back(e.EmbyUserID);
    columns[1].push_back(e.Username);
    columns[2].push_back(e.DeviceID);
    columns[3].push_back(e.DeviceName);
    columns[4].push_back(e.ClientVersion);
    columns[5].push_back(e.ClientProtocol);
    columns[6].push_back(e.IPAddress);
    columns[7].push_back(e.Success ? "t" : "f");
    columns[8].push_back(e.Method.empty() ? std::string_view("password") : e.Method);
    columns[9].push_back(e.FailureReason);
    columns[10].push_back(e.NewDevice ? "t" : "f");
  }
  pg::Params params;
  // Position decides which placeholder an array fills, so the columns are appended in index order.
  // They are moved from here and not used again.
  for (auto& c : columns) params.emplace_back(std::move(c));
  // WITH ORDINALITY numbers the unnested rows and ORDER BY ord inserts them by that number, so the
  // ids rise in the order given. This matters for attempts with equal times, which LoginEvents
  // sorts by id.
  auto n = pool_.exec(
      ctx,
      "INSERT INTO login_events (emby_user_id, username, device_id, device_name, client_version, "
      "client_protocol, ip_address, success, method, failure_reason, new_device) "
      "SELECT u, n, d, dn, v, p, ip, s, m, f, nd FROM unnest($1::text[], $2::text[], $3::text[], "
      "$4::text[], $5::text[], $6::text[], $7::text[], $8::text[]::boolean[], $9::text[], "
      "$10::text[], $11::text[]::boolean[]) WITH ORDINALITY AS r(u, n, d, dn, v, p, ip, s, m, f, "
      "nd, ord) ORDER BY ord",
      params);
  if (!n) return Wrap("store: record logins", n.error());
  return Ok();
}

// Runs two statements over one condition: a count of the matches, then the requested rows. Total
// ignores paging, so 520 matches with limit 100 and offset 510 give a Total of 520 and 10 events.
Result<LoginPage> Store::LoginEvents(const Context& ctx, const LoginFilter& filter) {
  Where where = loginWhere(filter);
  LoginPage page;
  page.Limit = filter.Limit >= 1 && filter.Limit <= kMaxLoginPageLimit ? filter.Limit
                                                                       : kDefaultLoginPageLimit;
  // Raised to zero because PostgreSQL refuses a negative OFFSET.
  page.Offset = filter.Offset < 0 ? 0 : filter.Offset;

  // Has to run before the limit and offset are appended below: this statement has no placeholders
  // for them, and the parameters must match the statement in number.
  auto total = pool_.queryRow(
      ctx, fmt::format("SELECT count(*) FROM login_events WHERE {}", where.sql), where.params);
  if (!total) return Wrap("store: count logins", total.error());
  if (auto st = total->scan(page.Total); !st) return Wrap("store: count logins", st.error());

  std::string limit = where.next();
  where.params.emplace_back(page.Limit);
  std::string offset = where.next();
  where.params.emplace_back(page.Offset);
  // The id breaks ties between equal times. Ordered by time alone, rows that share one could
  // repeat or go missing from one page to the next.
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT id, occurred_at, emby_user_id, username, device_id, device_name, "
                  "client_version, client_protocol, ip_address, success, method, "
                  "failure_reason, new_device FROM login_events WHERE {} "
                  "ORDER BY occurred_at DESC, id DESC LIMIT {} OFFSET {}",
                  where.sql, limit, offset),
      where.params);
  if (!rows) return Wrap("store: list logins", rows.error());
  page.Events.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    LoginEvent e;
    if (auto st = row.scan(e.ID, e.OccurredAt, e.EmbyUserID, e.Username, e.DeviceID, e.DeviceName,
                           e.ClientVersion, e.ClientProtocol, e.IPAddress, e.Success, e.Method,
                           e.FailureReason, e.NewDevice);
        !st) {
      return Wrap("store: scan login", st.error());
    }
    page.Events.push_back(std::move(e));
  }
  return page;
}

// In one statement, counts gathers the figures per device, latest picks each device's newest row
// by time and then id, and a left join looks for a session of that same user and device. A
// session's device name wins, and so does its client version unless blank; otherwise the attempt's
// values stay. Devices with no success sort last. The result has one row per device as long as a
// user and device pair has at most one session.
Result<std::vector<LoginDeviceSummary>> Store::LoginDeviceSummaries(const Context& ctx,
                                                                    const LoginFilter& filter,
                                                                    std::string_view zone) {
  Where where = loginWhere(filter);
  // The zone is one parameter used for both the attempt's date and the current one, so "today" is
  // a calendar day there, not the last 24 hours: an attempt ten hours ago counts at 18:00 local
  // time but not at 06:00. An unknown zone fails the query.
  std::string z = where.next();
  where.params.emplace_back(zone);
  // The identity columns come from each device's latest attempt of any outcome, so a device
  // whose last attempt was refused shows who tried, not who last got in.
  auto rows = pool_.query(
      ctx,
      fmt::format(
          "WITH history AS (SELECT * FROM login_events WHERE {0}), "
          "counts AS (SELECT device_id, "
          "count(*) FILTER (WHERE success) AS logins, "
          "count(*) FILTER (WHERE NOT success) AS failures, "
          "min(occurred_at) FILTER (WHERE success) AS first_login, "
          "max(occurred_at) FILTER (WHERE success) AS last_login, "
          "count(DISTINCT ip_address) FILTER (WHERE ip_address <> '') AS distinct_ips, "
          "count(*) FILTER (WHERE success AND (occurred_at AT TIME ZONE {1}::text)::date = "
          "(now() AT TIME ZONE {1}::text)::date) AS logins_today "
          "FROM history GROUP BY device_id), "
          "latest AS (SELECT DISTINCT ON (device_id) device_id, emby_user_id, username, "
          "device_name, client_version, ip_address FROM history "
          "ORDER BY device_id, occurred_at DESC, id DESC) "
          "SELECT c.device_id, COALESCE(s.device_name, l.device_name), l.emby_user_id, "
          "l.username, COALESCE(NULLIF(s.client_version, ''), l.client_version), c.logins, "
          "c.failures, c.first_login, c.last_login, l.ip_address, c.distinct_ips, "
          "c.logins_today "
          "FROM counts c JOIN latest l ON l.device_id = c.device_id "
          "LEFT JOIN sessions s ON s.emby_user_id = l.emby_user_id AND s.device_id = l.device_id "
          "ORDER BY c.last_login DESC NULLS LAST, c.device_id ASC",
          where.sql, z),
      where.params);
  if (!rows) return Wrap("store: summarise login devices", rows.error());
  std::vector<LoginDeviceSummary> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    LoginDeviceSummary s;
    // A device with only refusals has NULL for both times, so they are read as optionals and
    // turned into the zero time below.
    std::optional<Time> first, last;
    if (auto st =
            row.scan(s.DeviceID, s.DeviceName, s.EmbyUserID, s.Username, s.ClientVersion, s.Logins,
                     s.Failures, first, last, s.LastIP, s.DistinctIPs, s.LoginsToday);
        !st) {
      return Wrap("store: scan login device", st.error());
    }
    s.FirstLogin = orZero(first);
    s.LastLogin = orZero(last);
    out.push_back(std::move(s));
  }
  return out;
}

// Groups by the local date as text: 11:30 UTC on 1 January falls on 2 January in Pacific/Auckland.
// Sorting that text sorts by date, since year, month and day have fixed widths. A day without
// matching attempts has no entry.
Result<std::vector<LoginDay>> Store::LoginDays(const Context& ctx, const LoginFilter& filter,
                                               std::string_view zone) {
  Where where = loginWhere(filter);
  std::string z = where.next();
  where.params.emplace_back(zone);
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT to_char(occurred_at AT TIME ZONE {1}::text, 'YYYY-MM-DD') AS day, "
                  "count(*) FILTER (WHERE success), count(*) FILTER (WHERE NOT success), "
                  "count(DISTINCT device_id) FILTER (WHERE success) "
                  "FROM login_events WHERE {0} GROUP BY day ORDER BY day",
                  where.sql, z),
      where.params);
  if (!rows) return Wrap("store: group logins by day", rows.error());
  std::vector<LoginDay> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    LoginDay d;
    if (auto st = row.scan(d.Day, d.Logins, d.Failures, d.Devices); !st) {
      return Wrap("store: scan login day", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Ranks addresses by attempts of either outcome, the most recently seen first among equals. Each
// group holds at least one attempt, so its times are scanned without the optionals LoginTotals
// needs.
Result<std::vector<LoginAddress>> Store::LoginAddresses(const Context& ctx,
                                                        const LoginFilter& filter, int limit) {
  Where where = loginWhere(filter);
  std::string n = where.next();
  where.params.emplace_back(limit >= 1 && limit <= kMaxAddressLimit ? limit : kDefaultAddressLimit);
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT ip_address, count(*) FILTER (WHERE success), "
                  "count(*) FILTER (WHERE NOT success), min(occurred_at), max(occurred_at) "
                  "FROM login_events WHERE {} AND ip_address <> '' GROUP BY ip_address "
                  "ORDER BY count(*) DESC, max(occurred_at) DESC LIMIT {}",
                  where.sql, n),
      where.params);
  if (!rows) return Wrap("store: group logins by address", rows.error());
  std::vector<LoginAddress> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    LoginAddress a;
    if (auto st = row.scan(a.IPAddress, a.Logins, a.Failures, a.FirstSeen, a.LastSeen); !st) {
      return Wrap("store: scan login address", st.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

// With no GROUP BY the database returns exactly one row even when nothing matches: the counts are
// 0 and both times NULL. Blank device ids, user ids and addresses are left out of the distinct
// counts, though their attempts still count as logins or failures.
Result<LoginTotals> Store::LoginTotals(const Context& ctx, const LoginFilter& filter) {
  Where where = loginWhere(filter);
  auto row = pool_.queryRow(
      ctx,
      fmt::format("SELECT count(*) FILTER (WHERE success), count(*) FILTER (WHERE NOT success), "
                  "count(DISTINCT device_id) FILTER (WHERE device_id <> ''), "
                  "count(DISTINCT emby_user_id) FILTER (WHERE emby_user_id <> ''), "
                  "count(DISTINCT ip_address) FILTER (WHERE ip_address <> ''), "
                  "min(occurred_at), max(occurred_at) FROM login_events WHERE {}",
                  where.sql),
      where.params);
  if (!row) return Wrap("store: login totals", row.error());
  // Qualified because inside this method the plain name LoginTotals means the method, not the
  // struct.
  store::LoginTotals t;
  std::optional<Time> first, last;
  if (auto st = row->scan(t.Logins, t.Failures, t.Devices, t.Users, t.Addresses, first, last);
      !st) {
    return Wrap("store: login totals", st.error());
  }
  t.First = orZero(first);
  t.Last = orZero(last);
  return t;
}

// Looks for a success by this user on this device; refusals and other users' sign-ins on it do not
// count.
Result<bool> Store::DeviceHasLoggedIn(const Context& ctx, std::string_view embyUserId,
                                      std::string_view deviceId) {
  // With no device id there is nothing to tell apart, so the answer is true without a query.
  if (deviceId.empty()) return true;
  auto row = pool_.queryRow(ctx,
                            "SELECT EXISTS (SELECT 1 FROM login_events WHERE emby_user_id = $1 "
                            "AND device_id = $2 AND success)",
                            {embyUserId, deviceId});
  if (!row) return Wrap("store: device login lookup", row.error());
  bool found = false;
  if (auto st = row->scan(found); !st) return Wrap("store: device login lookup", st.error());
  return found;
}

// The kind 0 branch groups the name's successful attempts by address; the kind 1 branch groups
// their device ids together with those of its sessions, timed by last_seen_at. Each branch has its
// own LIMIT, so a limit of 2 can return two addresses and two devices. The limit must not be
// negative, which PostgreSQL rejects.
Result<SignInSources> Store::SignInSources(const Context& ctx, std::string_view username,
                                           int limit) {
  // Both sides go through the database's lower(), so a name matches itself in any letter case
  // the database folds. The addresses are compared by the caller (an IPv6 client by its /64):
  // the column is text, and "unknown" is no address the database could cast.
  auto rows = pool_.query(
      ctx,
      "WITH signed AS (SELECT ip_address, device_id, occurred_at FROM login_events "
      "WHERE success AND lower(username) = lower($1)) "
      "SELECT kind, value FROM ("
      "(SELECT 0 AS kind, ip_address AS value, max(occurred_at) AS at FROM signed "
      "WHERE ip_address <> '' GROUP BY ip_address ORDER BY at DESC LIMIT $2) "
      "UNION ALL "
      "(SELECT 1, device_id, max(at) AS at FROM (SELECT device_id, occurred_at AS at FROM signed "
      "UNION ALL SELECT device_id, last_seen_at FROM sessions WHERE lower(username) = lower($1)) d "
      "WHERE device_id <> '' GROUP BY device_id ORDER BY at DESC LIMIT $2)"
      ") s ORDER BY kind, at DESC",
      {platform::trimSpace(username), limit});
  if (!rows) return Wrap("store: sign-in sources", rows.error());
  store::SignInSources out;
  // Rows arrive by kind and then latest first, so appending them in turn keeps both lists most
  // recent first.
  for (const pg::Row& row : *rows) {
    int kind = 0;
    std::string value;
    if (auto st = row.scan(kind, value); !st) return Wrap("store: sign-in sources", st.error());
    (kind == 0 ? out.Addresses : out.DeviceIDs).push_back(std::move(value));
  }
  return out;
}

// UNION removes duplicates after lower(), so "Alice" and "alice" from either table give one
// lower-case name. With no ORDER BY, which names survive the limit is up to the database.
Result<std::vector<std::string>> Store::SignInNames(const Context& ctx, int limit) {
  auto rows =
      pool_.query(ctx,
                  "SELECT n FROM (SELECT lower(username) AS n FROM login_events WHERE success "
                  "UNION SELECT lower(username) FROM sessions) u LIMIT $1",
                  {limit});
  if (!rows) return Wrap("store: sign-in names", rows.error());
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    std::string n;
    if (auto st = row.scan(n); !st) return Wrap("store: sign-in names", st.error());
    names.push_back(std::move(n));
  }
  return names;
}

// Returns the number of rows deleted. A zero or negative retention falls back to
// kDefaultLoginRetention, so it does not empty the table.
Result<std::int64_t> Store::PruneLoginEvents(const Context& ctx, platform::Duration retention) {
  auto n = detail::deleteOlderThan(
      pool_, ctx, "DELETE FROM login_events WHERE occurred_at < now() - $1::interval", retention,
      kDefaultLoginRetention);
  if (!n) return Wrap("store: prune login events", n.error());
  return *n;
}

// --- JSON forms ----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const LoginEvent& e) {
  w.beginObject();
  w.key("id").int64(e.ID);
  // An early return leaves the object open, so the output must be discarded on an error. The same
  // goes for the overloads below that return early.
  if (auto st = detail::timeMember(w, "occurredAt", e.OccurredAt); !st) return st;
  w.key("embyUserId").string(e.EmbyUserID);
  w.key("username").string(e.Username);
  w.key("deviceId").string(e.DeviceID);
  w.key("deviceName").string(e.DeviceName);
  w.key("clientVersion").string(e.ClientVersion);
  w.key("clientProtocol").string(e.ClientProtocol);
  w.key("ipAddress").string(e.IPAddress);
  w.key("success").boolean(e.Success);
  w.key("method").string(e.Method);
  if (!e.FailureReason.empty()) w.key("failureReason").string(e.FailureReason);
  w.key("newDevice").boolean(e.NewDevice);
  w.endObject();
  return w.status();
}

// Limit and Offset are the values LoginEvents settled on, not those requested: asking for 501 rows
// is answered with "limit":100.
Status writeJSON(json::Writer& w, const LoginPage& p) {
  w.beginObject();
  if (auto st = detail::listMember(w, "events", p.Events); !st) return st;
  w.key("total").int64(p.Total);
  w.key("limit").int64(p.Limit);
  w.key("offset").int64(p.Offset);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const LoginDeviceSummary& s) {
  w.beginObject();
  w.key("deviceId").string(s.DeviceID);
  w.key("deviceName").string(s.DeviceName);
  w.key("embyUserId").string(s.EmbyUserID);
  w.key("username").string(s.Username);
  w.key("clientVersion").string(s.ClientVersion);
  w.key("logins").int64(s.Logins);
  w.key("failures").int64(s.Failures);
  if (auto st = detail::timeMember(w, "firstLogin", s.FirstLogin); !st) return st;
  if (auto st = detail::timeMember(w, "lastLogin", s.LastLogin); !st) return st;
  w.key("lastIp").string(s.LastIP);
  w.key("distinctIps").int64(s.DistinctIPs);
  w.key("loginsToday").int64(s.LoginsToday);
  w.endObject();
  return w.status();
}

// The day is already text in the requested zone, so no time has to be written and the writer's own
// status is the only result.
Status writeJSON(json::Writer& w, const LoginDay& d) {
  w.beginObject();
  w.key("day").string(d.Day);
  w.key("logins").int64(d.Logins);
  w.key("failures").int64(d.Failures);
  w.key("devices").int64(d.Devices);
  w.endObject();
  return w.status();
}

// Both times here include refused attempts, unlike a device's firstLogin and lastLogin, which
// cover successes only.
Status writeJSON(json::Writer& w, const LoginAddress& a) {
  w.beginObject();
  w.key("ipAddress").string(a.IPAddress);
  w.key("logins").int64(a.Logins);
  w.key("failures").int64(a.Failures);
  if (auto st = detail::timeMember(w, "firstSeen", a.FirstSeen); !st) return st;
  if (auto st = detail::timeMember(w, "lastSeen", a.LastSeen); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const LoginTotals& t) {
  w.beginObject();
  w.key("logins").int64(t.Logins);
  w.key("failures").int64(t.Failures);
  w.key("devices").int64(t.Devices);
  w.key("users").int64(t.Users);
  w.key("addresses").int64(t.Addresses);
  if (auto st = detail::timeMember(w, "first", t.First); !st) return st;
  if (auto st = detail::timeMember(w, "last", t.Last); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
