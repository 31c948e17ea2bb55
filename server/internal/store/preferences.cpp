// Viewer preferences: the one revisioned write, the current document, the history with its
// acknowledgements, and the acknowledgements themselves.
#include "store/preferences.h"

#include <unordered_map>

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

// The lock every writer of one viewer's document takes.
std::string preferencesLockKey(std::string_view userId) {
  // Viewer u1 locks under "prefs:u1", so writers of different viewers do not wait for one another
  // by sharing a key.
  std::string key = "prefs:";
  key += userId;
  return key;
}

}  // namespace

// A viewer who has never saved anything is no error: the answer is a default-constructed value.
// The id is compared as given, without trimming.
Result<store::UserPreferences> Store::UserPreferences(const Context& ctx, std::string_view userId) {
  auto row = pool_.queryRow(ctx,
                            "SELECT preferences::text, revision, updated_at, source "
                            "FROM user_preferences WHERE emby_user_id = $1",
                            {userId});
  store::UserPreferences p;
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return p;
    return Wrap("store: read user preferences", row.error());
  }
  if (auto st = row->scan(p.Preferences, p.Revision, p.UpdatedAt, p.Source); !st) {
    return Wrap("store: read user preferences", st.error());
  }
  return p;
}

// Keyed by user id. Viewers without a stored document are absent, so a caller has to treat a
// missing key like the default that UserPreferences answers. One unreadable row fails the whole
// call.
Result<std::map<std::string, store::UserPreferences>> Store::AllUserPreferences(
    const Context& ctx) {
  auto rows = pool_.query(ctx,
                          "SELECT emby_user_id, preferences::text, revision, updated_at, source "
                          "FROM user_preferences");
  if (!rows) return Wrap("store: list user preferences", rows.error());
  std::map<std::string, store::UserPreferences> out;
  for (const pg::Row& row : *rows) {
    std::string user;
    store::UserPreferences p;
    if (auto st = row.scan(user, p.Preferences, p.Revision, p.UpdatedAt, p.Source); !st) {
      return Wrap("store: scan user preferences", st.error());
    }
    out.emplace(std::move(user), std::move(p));
  }
  return out;
}

// Runs as one transaction: take the viewer's lock, compare the revision, replace the current row,
// append the same document to the history, then prune history and acknowledgements. The commit
// comes last, so an early return never leaves the current row and its history out of step. On
// success the caller gets the stored revision and time without reading them back.
Result<store::UserPreferences> Store::SetUserPreferences(const Context& ctx,
                                                         std::string_view userId,
                                                         const PreferenceWrite& write) {
  auto tx = pool_.begin(ctx);
  if (!tx) return Wrap("store: begin user preferences write", tx.error());
  // The revision check below is only sound while no other writer of this viewer can commit
  // between it and the write: the lock makes them take turns.
  if (auto st = tx->advisoryLock(ctx, preferencesLockKey(userId)); !st) {
    return Wrap("store: lock user preferences", st.error());
  }

  // Stays 0 when the viewer has no row, which makes the first write revision 1.
  std::int64_t current = 0;
  auto row =
      tx->queryRow(ctx, "SELECT revision FROM user_preferences WHERE emby_user_id = $1", {userId});
  if (row) {
    if (auto st = row->scan(current); !st) {
      return Wrap("store: read current user preferences", st.error());
    }
  } else if (!row.error().is(pg::ErrNoRows)) {
    return Wrap("store: read current user preferences", row.error());
  }
  // With revision 7 stored, a writer that expects 7 produces 8, while one that expects 6 worked
  // from an outdated document and gets ErrPreferencesConflict before anything is written.
  // kAnyPreferenceRevision skips the comparison, but such a write still takes the lock and the
  // next number.
  if (write.ExpectedRevision != kAnyPreferenceRevision && write.ExpectedRevision != current) {
    return Fail(ErrPreferencesConflict);
  }

  // Built once and used for the current row, the history row and the answer, so all three carry
  // the same revision, time and source.
  store::UserPreferences next;
  next.Preferences = write.Preferences;
  next.Revision = current + 1;
  // Whole microseconds, as the column keeps it: the time answered now is the one read later.
  next.UpdatedAt = Time::unixMicro(Time::now().unixMicro());
  next.Source = write.Source;

  if (auto n = tx->exec(
          ctx,
          "INSERT INTO user_preferences "
          "(emby_user_id, preferences, revision, updated_at, source) "
          "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (emby_user_id) DO UPDATE SET "
          "preferences = EXCLUDED.preferences, revision = EXCLUDED.revision, "
          "updated_at = EXCLUDED.updated_at, source = EXCLUDED.source",
          {userId, pg::Param::jsonb(next.Preferences), next.Revision, next.UpdatedAt, next.Source});
      !n) {
    return Wrap("store: write user preferences", n.error());
  }
  // NULL (typed int8) unless the write restores a revision. Made as the Param itself rather than
  // from a conditionally empty optional: GCC 12 at -O3 cannot follow that optional's flag through
  // this function and warns that its empty payload may be read (-Wmaybe-uninitialized).
  pg::Param restoredFrom = std::optional<std::int64_t>();
  if (write.RestoredFrom > 0) restoredFrom = write.RestoredFrom;
  // The history keeps who wrote the revision, which the current row does not. Its created_at
  // equals the current row's updated_at. A history row that already has this number is left
  // untouched.
  if (auto n = tx->exec(
          ctx,
          "INSERT INTO user_preference_revisions (emby_user_id, revision, "
          "preferences, source, device_id, device_name, client_version, "
          "restored_from, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
          "ON CONFLICT (emby_user_id, revision) DO NOTHING",
          {userId, next.Revision, pg::Param::jsonb(next.Preferences), next.Source, write.DeviceID,
           write.DeviceName, write.ClientVersion, restoredFrom, next.UpdatedAt});
      !n) {
    return Wrap("store: write preference history", n.error());
  }

  // The highest revision that falls out of the history. If the limit were 50, writing revision 60
  // would give 10, and 11 to 60, exactly fifty, would remain. Until the limit is passed the bound
  // is 0 or less and matches nothing, as revisions start at 1.
  const std::int64_t bound = next.Revision - kPreferenceHistoryLimit;
  if (auto n = tx->exec(ctx,
                        "DELETE FROM user_preference_revisions "
                        "WHERE emby_user_id = $1 AND revision <= $2",
                        {userId, bound});
      !n) {
    return Wrap("store: prune preference history", n.error());
  }
  // Each television's latest acknowledgement stays however old it is: it is what says how far
  // behind that television is.
  if (auto n =
          tx->exec(ctx,
                   "DELETE FROM user_preference_acks a "
                   "WHERE a.emby_user_id = $1 AND a.revision <= $2 AND EXISTS ("
                   "SELECT 1 FROM user_preference_acks b WHERE b.emby_user_id = a.emby_user_id "
                   "AND b.device_id = a.device_id AND b.revision > a.revision)",
                   {userId, bound});
      !n) {
    return Wrap("store: prune preference acks", n.error());
  }

  if (auto st = tx->commit(ctx); !st) return Wrap("store: commit user preferences", st.error());
  return next;
}

// Reads one page of revisions, newest first, then fetches the acknowledgements for that range in a
// second query and attaches them in memory. The two reads share no transaction, so a write may
// land between them.
Result<std::vector<PreferenceRevision>> Store::UserPreferenceHistory(const Context& ctx,
                                                                     std::string_view userId,
                                                                     int limit) {
  // A limit outside the range, 0 and negatives included, asks for the whole kept history and is
  // not an error.
  if (limit < 1 || limit > kPreferenceHistoryLimit) limit = kPreferenceHistoryLimit;
  auto rows = pool_.query(ctx,
                          "SELECT revision, preferences::text, source, device_id, device_name, "
                          "client_version, restored_from, created_at "
                          "FROM user_preference_revisions WHERE emby_user_id = $1 "
                          "ORDER BY revision DESC LIMIT $2",
                          {userId, limit});
  if (!rows) return Wrap("store: read preference history", rows.error());
  std::vector<PreferenceRevision> out;
  out.reserve(rows->size());
  std::unordered_map<std::int64_t, std::size_t> byRevision;
  for (const pg::Row& row : *rows) {
    PreferenceRevision r;
    // The column is NULL for an ordinary write, which a plain integer cannot hold. In
    // PreferenceRevision that becomes 0, free for this use because only values above 0 are ever
    // stored as restored_from.
    std::optional<std::int64_t> restoredFrom;
    if (auto st = row.scan(r.Revision, r.Preferences, r.Source, r.DeviceID, r.DeviceName,
                           r.ClientVersion, restoredFrom, r.CreatedAt);
        !st) {
      return Wrap("store: scan preference history", st.error());
    }
    r.RestoredFrom = restoredFrom.value_or(0);
    // Must come before the push_back: the size at this point is the index the revision is about to
    // get. Indexes stay valid when the vector grows.
    byRevision.emplace(r.Revision, out.size());
    out.push_back(std::move(r));
  }
  // Not just a shortcut: the query below calls out.back(), which needs at least one element.
  if (out.empty()) return out;

  // The page runs downwards, so its last entry is the oldest revision shown. For a page of 9, 8
  // and 7 only acknowledgements from 7 up are read, and older ones kept for a lagging device do
  // not appear. The sort lists each revision's acknowledgements by time, with the device id
  // breaking ties.
  auto acks = pool_.query(ctx,
                          "SELECT device_id, device_name, client_version, revision, acked_at "
                          "FROM user_preference_acks WHERE emby_user_id = $1 AND revision >= $2 "
                          "ORDER BY acked_at, device_id, revision",
                          {userId, out.back().Revision});
  if (!acks) return Wrap("store: read preference acks", acks.error());
  for (const pg::Row& row : *acks) {
    PreferenceAck a;
    if (auto st = row.scan(a.DeviceID, a.DeviceName, a.ClientVersion, a.Revision, a.AckedAt); !st) {
      return Wrap("store: scan preference ack", st.error());
    }
    // A revision above the page (written after the history was read) is not listed.
    if (auto it = byRevision.find(a.Revision); it != byRevision.end()) {
      out[it->second].Acks.push_back(std::move(a));
    }
  }
  return out;
}

// Unlike the read of the current document, a missing row is an error here, ErrNotFound. That
// covers revisions that were never written and those already pruned by SetUserPreferences.
Result<std::string> Store::PreferenceRevisionDocument(const Context& ctx, std::string_view userId,
                                                      std::int64_t revision) {
  auto row = pool_.queryRow(ctx,
                            "SELECT preferences::text FROM user_preference_revisions "
                            "WHERE emby_user_id = $1 AND revision = $2",
                            {userId, revision});
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return Fail(ErrNotFound);
    return Wrap("store: read preference revision", row.error());
  }
  std::string doc;
  if (auto st = row->scan(doc); !st) return Wrap("store: read preference revision", st.error());
  return doc;
}

Result<std::map<std::string, PreferenceDeviceState>> Store::PreferenceDeviceStates(
    const Context& ctx, std::string_view userId) {
  // DISTINCT ON keeps the first row of each device in sort order, and revision DESC makes that the
  // highest revision, not the latest in time: a device that acknowledged 6 and afterwards 5 is
  // reported at 6. The pruning in SetUserPreferences spares exactly this row.
  auto rows = pool_.query(ctx,
                          "SELECT DISTINCT ON (device_id) device_id, revision, acked_at "
                          "FROM user_preference_acks WHERE emby_user_id = $1 "
                          "ORDER BY device_id, revision DESC",
                          {userId});
  if (!rows) return Wrap("store: read preference device states", rows.error());
  std::map<std::string, PreferenceDeviceState> out;
  for (const pg::Row& row : *rows) {
    PreferenceDeviceState s;
    if (auto st = row.scan(s.DeviceID, s.Revision, s.AckedAt); !st) {
      return Wrap("store: scan preference device state", st.error());
    }
    // The key is a separate copy, since moving s gives away its DeviceID as well.
    std::string key = s.DeviceID;
    out.emplace(std::move(key), std::move(s));
  }
  return out;
}

// An acknowledgement without a user, a device or a positive revision is dropped and still answers
// Ok, so a caller cannot tell from the status that a row was written. The revision is not compared
// with the viewer's current one.
Status Store::RecordPreferenceAck(const Context& ctx, std::string_view userId,
                                  std::string_view deviceId, std::string_view deviceName,
                                  std::string_view clientVersion, std::int64_t revision) {
  if (userId.empty() || deviceId.empty() || revision <= 0) return Ok();
  // Repeating an acknowledgement updates the device name and client version but leaves acked_at
  // alone, so the time remains that of the first one.
  auto n =
      pool_.exec(ctx,
                 "INSERT INTO user_preference_acks "
                 "(emby_user_id, device_id, revision, device_name, client_version, acked_at) "
                 "VALUES ($1, $2, $3, $4, $5, now()) "
                 "ON CONFLICT (emby_user_id, device_id, revision) DO UPDATE SET "
                 "device_name = EXCLUDED.device_name, client_version = EXCLUDED.client_version",
                 {userId, deviceId, revision, deviceName, clientVersion});
  if (!n) return Wrap("store: record preference ack", n.error());
  return Ok();
}

// Fetches the number without loading the document. No row answers 0, the same starting value
// SetUserPreferences counts from.
Result<std::int64_t> Store::UserPreferenceRevision(const Context& ctx, std::string_view userId) {
  auto row = pool_.queryRow(ctx, "SELECT revision FROM user_preferences WHERE emby_user_id = $1",
                            {userId});
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return std::int64_t{0};
    return Wrap("store: read preference revision", row.error());
  }
  std::int64_t revision = 0;
  if (auto st = row->scan(revision); !st) {
    return Wrap("store: read preference revision", st.error());
  }
  return revision;
}

// --- JSON forms ---------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const store::UserPreferences& p) {
  w.beginObject();
  // The document goes in as nested JSON and not as a quoted string, so Preferences has to hold
  // valid JSON text.
  w.key("preferences").rawMessage(p.Preferences);
  w.key("revision").int64(p.Revision);
  if (auto st = detail::timeMember(w, "updatedAt", p.UpdatedAt); !st) return st;
  w.key("source").string(p.Source);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const PreferenceAck& a) {
  w.beginObject();
  w.key("deviceId").string(a.DeviceID);
  // Written even when empty, whereas the client version is then left out.
  w.key("deviceName").string(a.DeviceName);
  if (!a.ClientVersion.empty()) w.key("clientVersion").string(a.ClientVersion);
  w.key("revision").int64(a.Revision);
  if (auto st = detail::timeMember(w, "ackedAt", a.AckedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const PreferenceDeviceState& s) {
  w.beginObject();
  w.key("deviceId").string(s.DeviceID);
  w.key("revision").int64(s.Revision);
  if (auto st = detail::timeMember(w, "ackedAt", s.AckedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const PreferenceRevision& r) {
  w.beginObject();
  w.key("revision").int64(r.Revision);
  w.key("source").string(r.Source);
  if (!r.DeviceID.empty()) w.key("deviceId").string(r.DeviceID);
  if (!r.DeviceName.empty()) w.key("deviceName").string(r.DeviceName);
  if (!r.ClientVersion.empty()) w.key("clientVersion").string(r.ClientVersion);
  // 0 stands for a write that restored nothing, so the member appears only on restoring revisions.
  if (r.RestoredFrom != 0) w.key("restoredFrom").int64(r.RestoredFrom);
  if (auto st = detail::timeMember(w, "createdAt", r.CreatedAt); !st) return st;
  // Acks is filled by UserPreferenceHistory and written in the order it set.
  if (auto st = detail::listMember(w, "acks", r.Acks); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
