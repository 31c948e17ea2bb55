// Gateway sessions and devices: the sign-in transaction, look-ups, touches, sign-out and
// device removal, the idle sweep, the console's lists and the per-device version history.
#include <unordered_set>

#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

namespace {

// How many sessions NewestSession reads at a time while it looks for one whose token opens
// here, newest first.
constexpr int kNewestSessionsPage = 256;

// The order is a contract with scanSession, which reads by position: a column added, dropped or
// moved here has to change there too. Several of these columns are strings, so two swapped names
// could still scan and simply land in each other's fields.
constexpr std::string_view kSessionColumns =
    "token_hash, emby_user_id, emby_token, username, server_id, device_id, device_name, "
    "client_version, client_protocol, client_capabilities, last_seen_at";

// Reads a row of kSessionColumns; the Emby token stays as stored.
Status scanSession(const pg::Row& row, Session& s) {
  // The hash column is scanned into a byte buffer first and becomes the raw byte string of
  // TokenHash only when the whole row scanned, so on failure TokenHash keeps its previous value.
  pg::Bytes hash;
  auto st =
      row.scan(hash, s.EmbyUserID, s.EmbyToken, s.Username, s.ServerID, s.DeviceID, s.DeviceName,
               s.ClientVersion, s.ClientProtocol, s.ClientCapabilities, s.LastSeenAt);
  if (st) s.TokenHash = detail::bytesText(hash);
  return st;
}

}  // namespace

// --- sign-in and look-up -------------------------------------------------------------------------

Result<SessionCreated> Store::CreateSession(const Context& ctx, const Session& session) {
  // Sealing comes before the transaction begins, so a credential that cannot be sealed fails the
  // sign-in without a lock taken or a row touched.
  auto sealedToken = SealCredential(session.EmbyToken);
  if (!sealedToken) return Wrap("store: create session", sealedToken.error());

  auto tx = pool_.begin(ctx);
  if (!tx) return Wrap("store: begin session", tx.error());
  // Sign-ins of the same Emby user queue on this lock. Without it two of them on one device could
  // both read the same old hash below, and the hash written by the first and overwritten by the
  // second would never be reported as replaced.
  if (auto st = tx->advisoryLock(ctx, session.EmbyUserID); !st) {
    return Wrap("store: lock user sessions", st.error());
  }

  SessionCreated created;
  // The old hash has to be read before the upsert, which overwrites it in place. No row means this
  // device has no session for the user yet: ReplacedHash then stays empty, and only other errors
  // end the sign-in.
  auto current = tx->queryRow(
      ctx, "SELECT token_hash FROM sessions WHERE emby_user_id = $1 AND device_id = $2",
      {session.EmbyUserID, session.DeviceID});
  if (current) {
    pg::Bytes hash;
    if (auto st = current->scan(hash); !st) return Wrap("store: find device session", st.error());
    created.ReplacedHash = detail::bytesText(hash);
  } else if (!current.error().is(pg::ErrNoRows)) {
    return Wrap("store: find device session", current.error());
  }

  // A television that signs in under the name of another of the user's devices replaces it:
  // that is almost always the same set after a reset or reinstall, and the stale row would
  // otherwise linger in the device list. The default name says nothing about identity.
  std::string_view supersedeName = platform::trimSpace(session.DeviceName);
  if (!supersedeName.empty() && !platform::equalFold(supersedeName, kDefaultDeviceName)) {
    // The test on device_id spares the row of the device signing in, which the upsert below
    // handles. For example, when tv-2 signs in as "lounge", the same user's tv-1 named "Lounge" is
    // deleted and its hash returned, while another user's "Lounge" stays. RETURNING hands over the
    // hashes in the same statement, as they cannot be read afterwards.
    auto rows = tx->query(ctx,
                          "DELETE FROM sessions WHERE emby_user_id = $1 AND device_id <> $2 "
                          "AND lower(device_name) = lower($3::text) "
                          "RETURNING device_id, token_hash",
                          {session.EmbyUserID, session.DeviceID, supersedeName});
    if (!rows) return Wrap("store: supersede devices", rows.error());
    for (const pg::Row& row : *rows) {
      SupersededDevice d;
      pg::Bytes hash;
      if (auto st = row.scan(d.DeviceID, hash); !st) {
        return Wrap("store: scan superseded device", st.error());
      }
      d.TokenHash = detail::bytesText(hash);
      created.Superseded.push_back(std::move(d));
    }
  }

  // One row stands for each pair of user and device, so signing in again rewrites the row rather
  // than adding a second. The update list leaves created_at out, so the row keeps its first
  // sign-in time, which HalvoAccounts later reports as SignedInAt. It sets last_seen_at explicitly
  // because a conflicting insert applies no column defaults to the existing row.
  auto inserted =
      tx->exec(ctx,
               "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, server_id, "
               "device_id, device_name, client_version, client_protocol, client_capabilities) "
               "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
               "ON CONFLICT (emby_user_id, device_id) DO UPDATE SET "
               "token_hash = EXCLUDED.token_hash, emby_token = EXCLUDED.emby_token, "
               "username = EXCLUDED.username, server_id = EXCLUDED.server_id, "
               "device_name = EXCLUDED.device_name, client_version = EXCLUDED.client_version, "
               "client_protocol = EXCLUDED.client_protocol, "
               "client_capabilities = EXCLUDED.client_capabilities, last_seen_at = now()",
               {pg::Param::bytea(session.TokenHash), session.EmbyUserID, *sealedToken,
                session.Username, session.ServerID, session.DeviceID, session.DeviceName,
                session.ClientVersion, session.ClientProtocol, session.ClientCapabilities});
  if (!inserted) return Wrap("store: create session", inserted.error());

  // The replaced and superseded hashes are handed out only once the commit succeeded, so a caller
  // does not drop cached copies on the word of a sign-in that reported failure.
  if (auto st = tx->commit(ctx); !st) return Wrap("store: commit session", st.error());
  return created;
}

// Turns the outcome of a single-row query into a Session with its token in clear. A missing row
// becomes ErrNotFound, and every other failure is wrapped with the caller's step. NewestSession
// tests the result for ErrCredentialUnreadable, so that cause has to stay recognisable through the
// wrapping.
Result<Session> Store::sessionFromRow(Result<pg::Row> row, std::string_view step) const {
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return Fail(ErrNotFound);
    return Wrap(step, row.error());
  }
  Session s;
  if (auto st = scanSession(*row, s); !st) return Wrap(step, st.error());
  // scanSession left the stored, sealed form in EmbyToken. It is opened here and overwritten, so
  // no caller receives a sealed value in a field documented as clear.
  auto token = openSealed(s.EmbyToken);
  if (!token) return Wrap(step, token.error());
  s.EmbyToken = std::move(*token);
  return s;
}

// Converts many rows in their given order, which callers rely on for grouping and display. The
// argument decides only what happens to a token the key cannot open: kSkip leaves the session out,
// and the other mode keeps it with an empty EmbyToken. Any other failure, in scanning or opening,
// fails the whole list rather than shortening it.
Result<std::vector<Session>> Store::sessionsFromRows(const pg::Rows& rows,
                                                     UnreadableToken unreadable) const {
  std::vector<Session> out;
  out.reserve(rows.size());
  for (const pg::Row& row : rows) {
    Session s;
    if (auto st = scanSession(row, s); !st) return std::unexpected(st.error());
    auto token = openSealed(s.EmbyToken);
    if (!token && !token.error().is(ErrCredentialUnreadable)) return std::unexpected(token.error());
    if (!token && unreadable == UnreadableToken::kSkip) continue;
    s.EmbyToken = token ? std::move(*token) : std::string();
    out.push_back(std::move(s));
  }
  return out;
}

// The household members who get a For You pool: one session per Emby user, the one seen last
// of those whose token opens here. Every session is read, not only each user's newest: a gateway
// holding another key on this database may have seen the user since, on another television.
Result<std::vector<Session>> Store::ActiveRecommendationUsers(const Context& ctx) {
  // Sorting by user first puts each user's sessions side by side, newest first within the group.
  // The loop below depends on both parts of this order.
  auto rows = pool_.query(
      ctx, fmt::format("SELECT {} FROM sessions ORDER BY emby_user_id, last_seen_at DESC",
                       kSessionColumns));
  if (!rows) return Wrap("store: active recommendation users", rows.error());
  auto readable = sessionsFromRows(*rows, UnreadableToken::kSkip);
  if (!readable) return readable;
  std::vector<Session> out;
  for (Session& s : *readable) {
    // Because a user's rows are adjacent, comparing with the last kept session is enough to find a
    // new user. With rows u1 (unreadable), u1 (Monday), u1 (Sunday), u2, the first was already
    // skipped, Monday's opens u1, Sunday's is passed over and u2 is added.
    if (out.empty() || out.back().EmbyUserID != s.EmbyUserID) out.push_back(std::move(s));
  }
  return out;
}

// The hash is passed as bytea because it is raw bytes, not text. An unknown hash gives
// ErrNotFound, whereas a row whose token does not open gives an error of its own, so the two can
// be told apart.
Result<Session> Store::SessionByTokenHash(const Context& ctx, std::string_view tokenHash) {
  return sessionFromRow(
      pool_.queryRow(ctx,
                     fmt::format("SELECT {} FROM sessions WHERE token_hash = $1", kSessionColumns),
                     {pg::Param::bytea(tokenHash)}),
      "store: load session");
}

Result<Session> Store::NewestSession(const Context& ctx) {
  // The newest session whose token opens here. Gateways holding another key on this database
  // keep touching their own televisions' rows, so any number of the newest rows may be ones
  // this gateway cannot use while an older one of its own is fine. The rows are read a page at
  // a time, newest first, each page starting after the last row of the one before by time and
  // then hash (which no two rows share), so rows seen at one moment are neither read twice nor
  // lost between pages.
  const std::string first =
      fmt::format("SELECT {} FROM sessions ORDER BY last_seen_at DESC, token_hash DESC LIMIT {}",
                  kSessionColumns, kNewestSessionsPage);
  // PostgreSQL compares the pair column by column: a row qualifies if its time is earlier, or if
  // the time is equal and its hash is smaller. That matches the two descending sort keys, so both
  // must change together.
  const std::string next = fmt::format(
      "SELECT {} FROM sessions WHERE (last_seen_at, token_hash) < ($1, $2) "
      "ORDER BY last_seen_at DESC, token_hash DESC LIMIT {}",
      kSessionColumns, kNewestSessionsPage);
  // The position between pages: unset for the first query, then the last row of the page just
  // read. Only its time and hash are used.
  std::optional<Session> last;
  while (true) {
    auto rows = last ? pool_.query(ctx, next, {last->LastSeenAt, pg::Param::bytea(last->TokenHash)})
                     : pool_.query(ctx, first);
    if (!rows) return Wrap("store: newest session", rows.error());
    for (const pg::Row& row : *rows) {
      auto s = sessionFromRow(row, "store: newest session");
      // The first readable session ends the search, and so does any error other than an unreadable
      // credential. Only that one error moves on to the next row.
      if (s || !s.error().is(ErrCredentialUnreadable)) return s;
    }
    // A page that is not full was the last one. With 300 unreadable rows the second page holds 44
    // and the search ends in ErrNotFound; with exactly 256 the second page is empty and ends it
    // the same way. This check also guarantees that the page has a last row to index below.
    if (rows->size() < kNewestSessionsPage) return Fail(ErrNotFound);
    last.emplace();
    // The row is scanned without opening its token: every row on this page has just proved
    // unreadable, and the cursor does not need the token.
    if (auto st = scanSession((*rows)[rows->size() - 1], *last); !st) {
      return Wrap("store: newest session", st.error());
    }
  }
}

// The count of updated rows is ignored, so touching a hash whose session is already gone succeeds.
// Callers cannot use the result to learn whether the session exists.
Status Store::Touch(const Context& ctx, std::string_view tokenHash) {
  auto n = pool_.exec(ctx, "UPDATE sessions SET last_seen_at = now() WHERE token_hash = $1",
                      {pg::Param::bytea(tokenHash)});
  if (!n) return Fail(n.error());
  return Ok();
}

Status Store::UpdateSessionClientIdentity(const Context& ctx, std::string_view tokenHash,
                                          std::string_view version, std::string_view protocol,
                                          const std::vector<std::string>& capabilities) {
  // Empty values mean "not stated" and keep what is stored: NULLIF turns an empty string into NULL
  // and COALESCE then falls back to the column, while an empty array fails the cardinality test. A
  // call with version "1.4.0", protocol "" and no capabilities changes only the version and
  // last_seen_at. A stored value can therefore be replaced through this method but not cleared.
  auto n = pool_.exec(ctx,
                      "UPDATE sessions SET "
                      "client_version = COALESCE(NULLIF($2::text, ''), client_version), "
                      "client_protocol = COALESCE(NULLIF($3::text, ''), client_protocol), "
                      "client_capabilities = CASE WHEN cardinality($4::text[]) > 0 THEN $4::text[] "
                      "ELSE client_capabilities END, "
                      "last_seen_at = now() WHERE token_hash = $1",
                      {pg::Param::bytea(tokenHash), version, protocol, capabilities});
  if (!n) return Fail(n.error());
  return Ok();
}

// --- devices of one user -------------------------------------------------------------------------

Result<std::vector<Session>> Store::SessionsForUser(const Context& ctx,
                                                    std::string_view embyUserId) {
  // The device name settles the order of sessions seen at the same moment. A user without sessions
  // gets an empty list here, not ErrNotFound as in DeleteUserSessions.
  auto rows = pool_.query(ctx,
                          fmt::format("SELECT {} FROM sessions WHERE emby_user_id = $1 "
                                      "ORDER BY last_seen_at DESC, device_name ASC",
                                      kSessionColumns),
                          {embyUserId});
  if (!rows) return Wrap("store: list user sessions", rows.error());
  // The list shows devices, not Emby tokens: a sign-in the key cannot open is still one of them.
  auto out = sessionsFromRows(*rows, UnreadableToken::kBlank);
  if (!out) return Wrap("store: scan user session", out.error());
  return out;
}

Status Store::RenameUserDevice(const Context& ctx, std::string_view embyUserId,
                               std::string_view deviceId, std::string_view deviceName) {
  // Matching on the user as well as the device keeps the rename to that user's own row, even if
  // another user signed in on the same device. last_seen_at is left alone, since a rename is no
  // sign of life from the television.
  auto n = pool_.exec(
      ctx, "UPDATE sessions SET device_name = $3 WHERE emby_user_id = $1 AND device_id = $2",
      {embyUserId, deviceId, deviceName});
  if (!n) return Wrap("store: rename user device", n.error());
  // No matching row is reported, unlike in Touch, so the caller can tell a rename that took effect
  // from one aimed at a device that is gone.
  if (*n == 0) return Fail(ErrNotFound);
  return Ok();
}

// Deleting a hash that has no row also succeeds, so a sign-out can be repeated.
Status Store::DeleteSession(const Context& ctx, std::string_view tokenHash) {
  auto n =
      pool_.exec(ctx, "DELETE FROM sessions WHERE token_hash = $1", {pg::Param::bytea(tokenHash)});
  if (!n) return Fail(n.error());
  return Ok();
}

// Deletes and reads the hash in one statement, so the hash returned belongs to the very row that
// was removed, even if a new sign-in changed it just before. At most one row can match, because
// the upsert in CreateSession relies on the pair of user and device being unique.
Result<std::string> Store::DeleteUserDevice(const Context& ctx, std::string_view embyUserId,
                                            std::string_view deviceId) {
  auto row = pool_.queryRow(
      ctx, "DELETE FROM sessions WHERE emby_user_id = $1 AND device_id = $2 RETURNING token_hash",
      {embyUserId, deviceId});
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return Fail(ErrNotFound);
    return Wrap("store: delete user device", row.error());
  }
  pg::Bytes hash;
  if (auto st = row->scan(hash); !st) return Wrap("store: delete user device", st.error());
  return detail::bytesText(hash);
}

// Looks across all users: after one user leaves a device, another may still be signed in on it.
// SELECT EXISTS yields one row whatever the answer, so a missing row needs no case of its own
// here.
Result<bool> Store::DeviceIDInUse(const Context& ctx, std::string_view deviceId) {
  auto row = pool_.queryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sessions WHERE device_id = $1)",
                            {deviceId});
  if (!row) return Wrap("store: device in use", row.error());
  bool inUse = false;
  if (auto st = row->scan(inUse); !st) return Wrap("store: device in use", st.error());
  return inUse;
}

Result<std::vector<std::string>> Store::DeleteUserSessions(const Context& ctx,
                                                           std::string_view embyUserId) {
  auto rows = pool_.query(ctx, "DELETE FROM sessions WHERE emby_user_id = $1 RETURNING token_hash",
                          {embyUserId});
  if (!rows) return Wrap("store: delete user sessions", rows.error());
  // Nothing deleted means the user had no sessions, which is told apart from a successful removal;
  // a returned list therefore holds at least one hash.
  if (rows->empty()) return Fail(ErrNotFound);
  std::vector<std::string> hashes;
  hashes.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    pg::Bytes hash;
    if (auto st = row.scan(hash); !st) return Wrap("store: scan deleted session", st.error());
    hashes.push_back(detail::bytesText(hash));
  }
  return hashes;
}

// --- announcements -------------------------------------------------------------------------------

namespace {
// The channel schema.sql's session triggers announce on.
constexpr std::string_view kSessionsChannel = "halvo_sessions";
}  // namespace

Result<std::unique_ptr<pg::Listener>> Store::WatchSessions(SessionChanges changes,
                                                           pg::Listener::Settings settings) {
  // The callback is needed twice, by the notification handler and as the listener's own reset. The
  // lambda captures a copy before the original is moved into h.reset further down; moving first
  // would leave the lambda with a moved-from function.
  auto reset = changes.reset;
  pg::Listener::Handlers h;
  h.notified = [changed = std::move(changes.changed), reset](std::string_view payload) {
    // A hash in hex names one session; anything else ("*", the table emptied, or a payload
    // this build does not read) may concern any of them.
    if (payload.size() == 64) {
      // The 32 bytes of a hash take 64 hex digits. The callback receives the decoded raw bytes,
      // the same form as Session::TokenHash. A payload of 64 characters that is not hex falls
      // through to the reset below.
      if (auto hash = platform::hexDecode(payload)) {
        if (changed) changed(*hash);
        return;
      }
    }
    if (reset) reset();
  };
  h.reset = std::move(reset);
  h.note = std::move(changes.note);
  auto l =
      pg::Listener::start(pool_.config(), std::string(kSessionsChannel), std::move(h), settings);
  if (!l) return Wrap("store: watch sessions", l.error());
  return l;
}

// --- housekeeping --------------------------------------------------------------------------------

Result<std::int64_t> Store::DeleteIdleSessions(const Context& ctx, platform::Duration idle) {
  // A zero expiry (an unset or mistyped setting) must not sign every television out.
  if (idle <= platform::Duration::zero()) idle = kDefaultSessionIdleExpiry;
  // The cut-off uses the database clock, which also writes last_seen_at in Touch, so a gateway
  // whose own clock is off does not expire sessions early. The result is the number of rows
  // deleted.
  auto n = pool_.exec(ctx, "DELETE FROM sessions WHERE last_seen_at < now() - $1::interval",
                      {detail::intervalText(idle)});
  if (!n) return Fail(n.error());
  return *n;
}

// --- console lists -------------------------------------------------------------------------------

Result<std::vector<KnownClient>> Store::KnownClients(const Context& ctx) {
  // The Emby token is not selected, so no key is involved and sessions this gateway could not open
  // are listed as well. The limit counts session rows: a device used by two users takes two of the
  // 100 places.
  auto rows = pool_.query(ctx,
                          "SELECT device_id, device_name, username, client_version, "
                          "client_protocol, client_capabilities, last_seen_at FROM sessions "
                          "ORDER BY last_seen_at DESC LIMIT 100");
  if (!rows) return Wrap("store: list known clients", rows.error());
  std::vector<KnownClient> out;
  out.reserve(rows->size());
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const pg::Row& row : *rows) {
    KnownClient c;
    if (auto st = row.scan(c.DeviceID, c.DeviceName, c.Username, c.Version, c.Protocol,
                           c.Capabilities, c.LastSeen);
        !st) {
      return Wrap("store: scan known client", st.error());
    }
    // Two users on one television give two rows with the same device ID, and its history needs to
    // be asked for only once. The ID is copied before the next line moves the record away.
    if (seen.insert(c.DeviceID).second) ids.push_back(c.DeviceID);
    out.push_back(std::move(c));
  }
  // The histories are a nicety of the list: without them it is still worth showing.
  if (auto versions = DeviceVersions(ctx, ids)) {
    for (KnownClient& c : out) {
      // The history is copied, not moved, because a later row may carry the same device ID. A
      // device without an entry keeps Versions absent.
      if (auto it = versions->find(c.DeviceID); it != versions->end()) c.Versions = it->second;
    }
  }
  return out;
}

Result<std::vector<KnownUser>> Store::KnownUsers(const Context& ctx) {
  // DISTINCT ON keeps the first row of each user in the sort order, here the latest session, so
  // the name and time shown are the most recent ones. PostgreSQL requires the ORDER BY to start
  // with the same column, which is why the list comes sorted by user ID and not by time.
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (emby_user_id) emby_user_id, username, last_seen_at "
                          "FROM sessions ORDER BY emby_user_id, last_seen_at DESC");
  if (!rows) return Wrap("store: list known users", rows.error());
  std::vector<KnownUser> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    KnownUser u;
    if (auto st = row.scan(u.ID, u.Username, u.LastSeen); !st) {
      return Wrap("store: scan known user", st.error());
    }
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<HalvoAccount>> Store::HalvoAccounts(const Context& ctx) {
  // The left join keeps users who have no onboarding row, and COALESCE gives them "{}". Rows
  // arrive newest first across all users, so accounts are listed by their latest activity and each
  // account's devices likewise.
  auto rows = pool_.query(
      ctx,
      "SELECT s.emby_user_id, s.username, s.device_id, s.device_name, s.client_version, "
      "s.client_protocol, s.client_capabilities, s.created_at, s.last_seen_at, "
      "COALESCE(o.preferences, '{}'::jsonb) "
      "FROM sessions s LEFT JOIN recommendation_onboarding o ON o.emby_user_id = s.emby_user_id "
      "ORDER BY s.last_seen_at DESC, s.emby_user_id, s.device_name");
  if (!rows) return Wrap("store: list Halvo accounts", rows.error());

  std::vector<HalvoAccount> accounts;
  std::map<std::string, std::size_t, std::less<>> index;  // user id -> position in accounts
  std::vector<std::string> deviceIds;
  for (const pg::Row& row : *rows) {
    std::string userId, username, prefs;
    HalvoDevice d;
    if (auto st = row.scan(userId, username, d.ID, d.Name, d.Version, d.Protocol, d.Capabilities,
                           d.SignedInAt, d.LastSeen, prefs);
        !st) {
      return Wrap("store: scan Halvo account", st.error());
    }
    // The current size is the position the new account will take, so a newly indexed user must be
    // pushed at once, before the next row. For rows of u2, u1, u2 the index becomes u2 -> 0 and u1
    // -> 1, and the third row joins accounts[0].
    auto [it, opened] = index.try_emplace(userId, accounts.size());
    if (opened) {
      HalvoAccount a;
      a.ID = userId;
      a.Username = username;
      a.CreatedAt = d.SignedInAt;
      a.LastSeen = d.LastSeen;
      a.RecommendationPreferences = std::move(prefs);
      accounts.push_back(std::move(a));
    }
    // This reference is taken after the push above, which may move the vector's elements, and is
    // not kept beyond the row.
    HalvoAccount& a = accounts[it->second];
    // Rows are sorted by last use, not by sign-in, so the earliest sign-in can turn up in any of
    // them and the minimum is tracked across all.
    if (d.SignedInAt < a.CreatedAt) a.CreatedAt = d.SignedInAt;
    // The name goes with the latest time: if a user was renamed, the most recent session decides.
    // With newest-first rows the account's first row already supplies both.
    if (d.LastSeen > a.LastSeen) {
      a.LastSeen = d.LastSeen;
      a.Username = username;
    }
    deviceIds.push_back(d.ID);
    a.Devices.push_back(std::move(d));
  }

  // A failed history query leaves Versions absent and the accounts are still returned. Device IDs
  // may repeat in the list, which changes nothing, as the query only tests membership.
  if (auto versions = DeviceVersions(ctx, deviceIds)) {
    for (HalvoAccount& a : accounts) {
      for (HalvoDevice& d : a.Devices) {
        if (auto it = versions->find(d.ID); it != versions->end()) d.Versions = it->second;
      }
    }
  }
  return accounts;
}

// --- version history -----------------------------------------------------------------------------

Status Store::RecordDeviceVersion(const Context& ctx, std::string_view deviceId,
                                  std::string_view version) {
  // A client that states no version, or a device without an ID, has nothing to record; this counts
  // as success.
  if (deviceId.empty() || version.empty()) return Ok();
  // There is one row per device and version. Seeing the same version again moves only
  // last_seen_at, so first_seen_at keeps the moment the version first appeared.
  auto n = pool_.exec(ctx,
                      "INSERT INTO device_versions (device_id, client_version) VALUES ($1, $2) "
                      "ON CONFLICT (device_id, client_version) DO UPDATE SET last_seen_at = now()",
                      {deviceId, version});
  if (!n) return Wrap("store: record device version", n.error());
  return Ok();
}

// Builds the histories by device ID, newest version first. A device without recorded versions has
// no key in the map, which is how callers tell "no history" apart and leave their field absent.
Result<std::map<std::string, std::vector<DeviceVersion>>> Store::DeviceVersions(
    const Context& ctx, std::span<const std::string> deviceIds) {
  std::map<std::string, std::vector<DeviceVersion>> out;
  if (deviceIds.empty()) return out;
  auto rows = pool_.query(ctx,
                          "SELECT device_id, client_version, first_seen_at, last_seen_at "
                          "FROM device_versions WHERE device_id = ANY($1) "
                          "ORDER BY device_id, last_seen_at DESC",
                          {pg::Param(deviceIds)});
  if (!rows) return Wrap("store: list device versions", rows.error());
  for (const pg::Row& row : *rows) {
    std::string id;
    DeviceVersion v;
    if (auto st = row.scan(id, v.Version, v.FirstSeen, v.LastSeen); !st) {
      return Wrap("store: scan device version", st.error());
    }
    out[id].push_back(std::move(v));
  }
  return out;
}

// An empty list is a success without a query, and IDs that have no history are simply not matched.
// Sessions are not touched.
Status Store::DeleteDeviceVersions(const Context& ctx, std::span<const std::string> deviceIds) {
  if (deviceIds.empty()) return Ok();
  auto n = pool_.exec(ctx, "DELETE FROM device_versions WHERE device_id = ANY($1)",
                      {pg::Param(deviceIds)});
  if (!n) return Wrap("store: delete device versions", n.error());
  return Ok();
}

}  // namespace halvo::store
