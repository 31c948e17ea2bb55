// The imported viewing history: the importer's page upsert, its change signals and its prune,
// and the rebuild's per-user reads and match write-back.
#include <vector>

#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

namespace {

// The stored form of "this session had ended", as the importer's signals read it.
constexpr std::string_view kTerminal =
    "(t.watched OR t.stopped_at IS NOT NULL OR "
    "lower(t.state) IN ('stopped', 'completed', 'complete', 'ended'))";

// One session's insert or update. The source columns are replaced on every delivery; the Emby
// ids a rebuild resolved are kept, and updated_at says when the source record last changed.
constexpr std::string_view kUpsertSession = R"sql(
INSERT INTO tracearr_sessions AS t (
  server_id, tracearr_session_id, tracearr_user_id, username, state, media_type, media_title,
  show_title, season_number, episode_number, production_year, started_at, stopped_at,
  duration_ms, progress_ms, total_duration_ms, watched, device, player, product, platform,
  is_transcode, video_decision, audio_decision, source_video_codec, source_audio_codec,
  emby_item_id, emby_series_id, source_fingerprint, source_seen_at, imported_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
        $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, now(), now())
ON CONFLICT (server_id, tracearr_session_id) DO UPDATE SET
  tracearr_user_id = EXCLUDED.tracearr_user_id, username = EXCLUDED.username,
  state = EXCLUDED.state, media_type = EXCLUDED.media_type, media_title = EXCLUDED.media_title,
  show_title = EXCLUDED.show_title, season_number = EXCLUDED.season_number,
  episode_number = EXCLUDED.episode_number, production_year = EXCLUDED.production_year,
  started_at = EXCLUDED.started_at, stopped_at = EXCLUDED.stopped_at,
  duration_ms = EXCLUDED.duration_ms, progress_ms = EXCLUDED.progress_ms,
  total_duration_ms = EXCLUDED.total_duration_ms, watched = EXCLUDED.watched,
  device = EXCLUDED.device, player = EXCLUDED.player, product = EXCLUDED.product,
  platform = EXCLUDED.platform, is_transcode = EXCLUDED.is_transcode,
  video_decision = EXCLUDED.video_decision, audio_decision = EXCLUDED.audio_decision,
  source_video_codec = EXCLUDED.source_video_codec,
  source_audio_codec = EXCLUDED.source_audio_codec,
  source_fingerprint = EXCLUDED.source_fingerprint, source_seen_at = EXCLUDED.source_seen_at,
  updated_at = CASE WHEN t.source_fingerprint IS DISTINCT FROM EXCLUDED.source_fingerprint
                    THEN now() ELSE t.updated_at END
)sql";

// The select list that scanSession reads by position; both must change together. The seen,
// imported and updated times are not read back, so a loaded session does not carry them.
constexpr std::string_view kSessionColumns =
    "server_id, tracearr_session_id, tracearr_user_id, username, state, media_type, "
    "media_title, show_title, season_number, episode_number, production_year, started_at, "
    "stopped_at, duration_ms, progress_ms, total_duration_ms, watched, device, player, product, "
    "platform, is_transcode, video_decision, audio_decision, source_video_codec, "
    "source_audio_codec, emby_item_id, emby_series_id, source_fingerprint";

Status scanSession(const pg::Row& row, TracearrSession& s) {
  // The fingerprint is stored as bytea, so it is read into bytes first and then turned into the
  // string form the record holds.
  pg::Bytes fingerprint;
  if (auto st = row.scan(s.ServerID, s.SessionID, s.UserID, s.Username, s.State, s.MediaType,
                         s.MediaTitle, s.ShowTitle, s.SeasonNumber, s.EpisodeNumber,
                         s.ProductionYear, s.StartedAt, s.StoppedAt, s.DurationMs, s.ProgressMs,
                         s.TotalDurationMs, s.Watched, s.Device, s.Player, s.Product, s.Platform,
                         s.IsTranscode, s.VideoDecision, s.AudioDecision, s.SourceVideoCodec,
                         s.SourceAudioCodec, s.EmbyItemID, s.EmbySeriesID, fingerprint);
      !st) {
    return st;
  }
  s.SourceFingerprint = detail::bytesText(fingerprint);
  return Ok();
}

}  // namespace

// Counts every row; where only presence matters, HasTracearrSessions asks the cheaper question.
Result<std::int64_t> Store::TracearrSessionCount(const Context& ctx) {
  auto row = pool_.queryRow(ctx, "SELECT count(*) FROM tracearr_sessions");
  if (!row) return Wrap("store: count tracearr sessions", row.error());
  std::int64_t n = 0;
  if (auto st = row->scan(n); !st) return std::unexpected(st.error());
  return n;
}

// EXISTS can stop at the first row it finds, so the cost does not grow with the history, and an
// empty table gives false, not an error.
Result<bool> Store::HasTracearrSessions(const Context& ctx) {
  auto row = pool_.queryRow(ctx, "SELECT EXISTS (SELECT 1 FROM tracearr_sessions)");
  if (!row) return Wrap("store: count tracearr sessions", row.error());
  bool any = false;
  if (auto st = row->scan(any); !st) return std::unexpected(st.error());
  return any;
}

// Looks up what is stored for a page of keys, in one query. A key with no stored session is
// missing from the result, which is how a caller tells a new session from a known one. No keys
// means an empty map without a query.
Result<std::map<TracearrSessionKey, TracearrSessionSignal>> Store::TracearrSessionSignals(
    const Context& ctx, std::span<const TracearrSessionKey> keys) {
  std::map<TracearrSessionKey, TracearrSessionSignal> out;
  if (keys.empty()) return out;
  // The keys travel as two parallel arrays that must stay the same length and order, since unnest
  // pairs them by position: {a, b} and {1, 2} match (a, 1) and (b, 2), but not (a, 2).
  std::vector<std::string> servers, sessions;
  servers.reserve(keys.size());
  sessions.reserve(keys.size());
  for (const TracearrSessionKey& k : keys) {
    servers.push_back(k.ServerID);
    sessions.push_back(k.SessionID);
  }
  // The table must keep the alias t, because the ended-session expression put into the select list
  // names its columns through it.
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT t.server_id, t.tracearr_session_id, t.source_fingerprint, {} "
                  "FROM tracearr_sessions t "
                  "JOIN unnest($1::text[], $2::text[]) AS k(server_id, session_id) "
                  "ON t.server_id = k.server_id AND t.tracearr_session_id = k.session_id",
                  kTerminal),
      {servers, sessions});
  if (!rows) return Wrap("store: tracearr session signals", rows.error());
  for (const pg::Row& row : *rows) {
    TracearrSessionKey key;
    pg::Bytes fingerprint;
    bool terminal = false;
    if (auto st = row.scan(key.ServerID, key.SessionID, fingerprint, terminal); !st) {
      return std::unexpected(st.error());
    }
    // A key given twice joins twice and returns the same row twice; the second simply overwrites
    // the first.
    out.insert_or_assign(std::move(key),
                         TracearrSessionSignal{detail::bytesText(fingerprint), terminal});
  }
  return out;
}

// Every session in the call gets the same seenAt, even if nothing in it changed.
// DeleteTracearrSessionsNotSeenSince depends on that stamp to tell delivered sessions from those
// the source no longer lists.
Status Store::UpsertTracearrSessions(const Context& ctx, std::span<const TracearrSession> sessions,
                                     const platform::Time& seenAt) {
  if (sessions.empty()) return Ok();
  pg::Batch batch;
  // One statement is queued per session, so a key that occurs twice on a page is inserted and then
  // updated. A single multi-row INSERT would fail there, as PostgreSQL refuses to update the same
  // row twice in one ON CONFLICT statement.
  for (const TracearrSession& s : sessions) {
    // The values bind to $1 to $30 by position, so this list must follow the column list of the
    // insert. The two Emby ids count only for a new row; on a conflict the stored ones stay.
    batch.queue(std::string(kUpsertSession),
                {s.ServerID,
                 s.SessionID,
                 s.UserID,
                 s.Username,
                 s.State,
                 s.MediaType,
                 s.MediaTitle,
                 s.ShowTitle,
                 s.SeasonNumber,
                 s.EpisodeNumber,
                 s.ProductionYear,
                 s.StartedAt,
                 s.StoppedAt,
                 s.DurationMs,
                 s.ProgressMs,
                 s.TotalDurationMs,
                 s.Watched,
                 s.Device,
                 s.Player,
                 s.Product,
                 s.Platform,
                 s.IsTranscode,
                 s.VideoDecision,
                 s.AudioDecision,
                 s.SourceVideoCodec,
                 s.SourceAudioCodec,
                 s.EmbyItemID,
                 s.EmbySeriesID,
                 pg::Param::bytea(s.SourceFingerprint),
                 seenAt});
  }
  if (auto done = pool_.sendBatch(ctx, batch); !done) {
    return Wrap("store: upsert tracearr sessions", done.error());
  }
  return Ok();
}

// Meant to follow the upserts of a full import, with a cutoff no later than their seenAt; a later
// one would delete the rows just delivered. An empty serverId widens the prune to all servers.
Result<std::int64_t> Store::DeleteTracearrSessionsNotSeenSince(const Context& ctx,
                                                               std::string_view serverId,
                                                               const platform::Time& cutoff) {
  // The comparison is strict, so a row stamped exactly at the cutoff stays: with a cutoff of
  // 12:00, one last seen at 12:00 is kept and one from 11:59 goes.
  auto n = pool_.exec(ctx,
                      "DELETE FROM tracearr_sessions "
                      "WHERE source_seen_at < $1 AND ($2::text = '' OR server_id = $2::text)",
                      {cutoff, serverId});
  if (!n) return Wrap("store: reconcile tracearr sessions", n.error());
  return *n;
}

Result<std::vector<TracearrSession>> Store::TracearrSessionsForUser(
    const Context& ctx, std::string_view tracearrUserId, std::string_view username) {
  // The user id wins whenever there is one, and the username is then ignored. Only without an id
  // does the lookup fall back to the name, compared without regard to case.
  const bool byId = !tracearrUserId.empty();
  // PostgreSQL puts NULLs first in a descending sort, so NULLS LAST is needed to keep sessions
  // without a start time behind the dated ones. The "C" collation compares the tie-breaking ids
  // byte by byte, which keeps the order independent of the database's locale. Only fixed text is
  // formatted into the query; the id or name is bound as a parameter.
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT {} FROM tracearr_sessions WHERE {} "
                  "ORDER BY started_at DESC NULLS LAST, tracearr_session_id COLLATE \"C\" DESC",
                  kSessionColumns,
                  byId ? "tracearr_user_id = $1" : "lower(username) = lower($1::text)"),
      {byId ? tracearrUserId : username});
  if (!rows) return Wrap("store: tracearr user sessions", rows.error());
  std::vector<TracearrSession> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    TracearrSession s;
    if (auto st = scanSession(row, s); !st) return std::unexpected(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

Status Store::UpdateTracearrSessionMapping(const Context& ctx, const TracearrSessionKey& key,
                                           std::string_view embyItemId,
                                           std::string_view embySeriesId) {
  // The last condition skips rows that already hold both ids, so repeating a rebuild does not
  // rewrite them. IS DISTINCT FROM also treats NULL as a comparable value, so a row not mapped yet
  // still matches, where <> would give NULL and skip it. updated_at is left alone because it
  // tracks changes in the source record, not in the mapping.
  auto n = pool_.exec(ctx,
                      "UPDATE tracearr_sessions SET emby_item_id = $3, emby_series_id = $4 "
                      "WHERE server_id = $1 AND tracearr_session_id = $2 "
                      "AND (emby_item_id, emby_series_id) IS DISTINCT FROM ($3::text, $4::text)",
                      {key.ServerID, key.SessionID, embyItemId, embySeriesId});
  if (!n) return Wrap("store: map tracearr session", n.error());
  return Ok();
}

// The result counts the profiles matched, including those that were dirty before the call.
Result<std::int64_t> Store::MarkForYouProfilesDirtyByTracearrIdentity(
    const Context& ctx, std::span<const RecommendationIdentity> identities) {
  if (identities.empty()) return 0;
  std::vector<std::string> ids, names;
  for (const RecommendationIdentity& i : identities) {
    // Empty values are dropped, because an empty string in a list would match every profile whose
    // stored id or name is empty. The lists may therefore differ in length, which is fine as they
    // are never paired: a profile matches on either its id or its name.
    if (!i.TracearrUserID.empty()) ids.push_back(i.TracearrUserID);
    if (!i.Username.empty()) names.push_back(platform::toLower(i.Username));
  }
  // coalesce keeps the first dirty time: a profile marked at 09:00 and hit again at 09:30 still
  // says 09:00. Names are lowered on both sides, above for the list and here for the column. An
  // empty list matches nothing.
  auto n = pool_.exec(ctx,
                      "UPDATE recommendation_user_profiles "
                      "SET dirty_since = coalesce(dirty_since, now()) "
                      "WHERE tracearr_user_id = ANY($1::text[]) "
                      "OR lower(tracearr_username) = ANY($2::text[])",
                      {ids, names});
  if (!n) return Wrap("store: mark affected For You profiles dirty", n.error());
  return *n;
}

}  // namespace halvo::store
