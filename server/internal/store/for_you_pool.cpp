// Recommendation profiles and the prepared For You pool: identity matching, dirty marks,
// freshness, the one-transaction replacement of a rebuilt pool, the served read with its
// runtime filter, and the dashboard counts.
#include "platform/json/json.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

namespace {

// The profile of a successful rebuild replaces the stored one whole and leaves it clean.
constexpr std::string_view kWriteProfile = R"sql(
INSERT INTO recommendation_user_profiles AS p (
  emby_user_id, tracearr_user_id, tracearr_username, source_session_count,
  mean_completion_ratio, typical_session_minutes, genre_affinity, title_affinity,
  studio_affinity, context_affinity, codec_outcomes, weighted_profile, algorithm_version,
  signals_through, built_at, pool_built_at, dirty_since, last_error)
VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8::jsonb, $9::jsonb, $10::jsonb, $11::jsonb,
        $12::jsonb, $13, $14, $15, $15, NULL, '')
ON CONFLICT (emby_user_id) DO UPDATE SET
  tracearr_user_id = EXCLUDED.tracearr_user_id,
  tracearr_username = EXCLUDED.tracearr_username,
  source_session_count = EXCLUDED.source_session_count,
  mean_completion_ratio = EXCLUDED.mean_completion_ratio,
  typical_session_minutes = EXCLUDED.typical_session_minutes,
  genre_affinity = EXCLUDED.genre_affinity, title_affinity = EXCLUDED.title_affinity,
  studio_affinity = EXCLUDED.studio_affinity, context_affinity = EXCLUDED.context_affinity,
  codec_outcomes = EXCLUDED.codec_outcomes, weighted_profile = EXCLUDED.weighted_profile,
  algorithm_version = EXCLUDED.algorithm_version, signals_through = EXCLUDED.signals_through,
  built_at = EXCLUDED.built_at, pool_built_at = EXCLUDED.pool_built_at,
  dirty_since = NULL, last_error = ''
)sql";

// A plain insert with no conflict clause: a repeated rank or item in one pool, or an item that is
// not in the library, fails the statement, and ReplaceForYouPool then gives up the whole rebuild.
// The fifteen placeholders are filled by position from the list queued there, so a new column
// needs a change in both places.
constexpr std::string_view kInsertCandidate = R"sql(
INSERT INTO for_you_candidates (
  emby_user_id, item_id, base_rank, base_score, runtime_minutes, affinity_score,
  compatibility_score, compatibility_label, reason_kind, reason_genre, reason_source_session_id,
  reason_source_item_id, reason_source_title, recommendation_reason, built_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)
)sql";

// The time-slot document is the same on every entry, so it crosses the wire once (on the
// first row) and is copied to the others here.
constexpr std::string_view kPreparedRead = R"sql(
SELECT c.item_id, c.base_rank, c.base_score, c.affinity_score, li.payload::text,
       c.runtime_minutes, c.compatibility_score, c.compatibility_label, c.recommendation_reason,
       c.reason_kind, c.reason_genre, c.reason_source_item_id, c.reason_source_title,
       CASE WHEN row_number() OVER (ORDER BY c.base_rank) = 1 THEN p.context_affinity::text END,
       p.pool_built_at
FROM for_you_candidates c
JOIN library_items li ON li.id = c.item_id
JOIN recommendation_user_profiles p ON p.emby_user_id = c.emby_user_id
WHERE c.emby_user_id = $1
  AND ($2::int8 = 0 OR c.reason_kind = 'pick-up'
       OR (c.runtime_minutes > 0 AND c.runtime_minutes <= $2::int8))
ORDER BY c.base_rank
LIMIT $3
)sql";

}  // namespace

Status writeJSON(platform::json::Writer& w, const ForYouStats& stats) {
  w.beginObject();
  w.key("tracearrSessions").int64(stats.TracearrSessions);
  w.key("profiles").int64(stats.Profiles);
  w.key("candidates").int64(stats.Candidates);
  // The time member can fail on its own, so its status is returned at once; the counts before it
  // rely on the writer's own status, which is read once at the end.
  if (auto st = detail::optionalTimeMember(w, "lastFullImport", stats.LastFullImport); !st) {
    return st;
  }
  w.endObject();
  return w.status();
}

// A user with no profile row gets an empty identity and success, not an error, so a caller can't
// tell that user from one whose row holds two empty strings.
Result<RecommendationIdentity> Store::ForYouTracearrIdentity(const Context& ctx,
                                                             std::string_view embyUserId) {
  RecommendationIdentity out;
  auto row = pool_.queryRow(ctx,
                            "SELECT tracearr_user_id, tracearr_username "
                            "FROM recommendation_user_profiles WHERE emby_user_id = $1",
                            {embyUserId});
  if (!row) {
    // This test has to come before the wrap below, or a user who was never matched would be
    // reported as a database failure.
    if (row.error().is(pg::ErrNoRows)) return out;
    return Wrap("store: For You Tracearr identity", row.error());
  }
  if (auto st = row->scan(out.TracearrUserID, out.Username); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

// Upserts the identity and marks the profile dirty only if the id or name really changes. The SET
// expressions all read the row as it was before the update, so the comparison sees the old values
// although the same statement overwrites them. A row created here starts dirty, and an earlier
// mark is kept by the coalesce.
Status Store::MatchRecommendationUser(const Context& ctx, std::string_view embyUserId,
                                      std::string_view embyUsername,
                                      std::string_view tracearrUserId,
                                      std::string_view tracearrUsername) {
  // The fallback is part of the identity that gets compared. With a stored "Old Name", an empty
  // Tracearr name and the Emby name "Emby Name", the names differ and the profile turns dirty;
  // with "Emby Name" already stored it stays as it was.
  const std::string_view name = tracearrUsername.empty() ? embyUsername : tracearrUsername;
  auto n = pool_.exec(ctx,
                      "INSERT INTO recommendation_user_profiles AS p "
                      "(emby_user_id, tracearr_user_id, tracearr_username, dirty_since) "
                      "VALUES ($1, $2, $3, now()) "
                      "ON CONFLICT (emby_user_id) DO UPDATE SET "
                      "tracearr_user_id = EXCLUDED.tracearr_user_id, "
                      "tracearr_username = EXCLUDED.tracearr_username, "
                      "dirty_since = CASE WHEN "
                      "p.tracearr_user_id IS DISTINCT FROM EXCLUDED.tracearr_user_id OR "
                      "p.tracearr_username IS DISTINCT FROM EXCLUDED.tracearr_username "
                      "THEN coalesce(p.dirty_since, now()) ELSE p.dirty_since END",
                      {embyUserId, tracearrUserId, name});
  if (!n) return Wrap("store: match recommendation user", n.error());
  return Ok();
}

// Marks one user, creating the row if needed. An empty username means "not known" and keeps the
// stored name, and a profile that is already dirty keeps its first time, so repeated marks don't
// make the wait for a rebuild look shorter.
Status Store::MarkForYouDirty(const Context& ctx, std::string_view embyUserId,
                              std::string_view username) {
  auto n = pool_.exec(ctx,
                      "INSERT INTO recommendation_user_profiles AS p "
                      "(emby_user_id, tracearr_username, dirty_since) VALUES ($1, $2, now()) "
                      "ON CONFLICT (emby_user_id) DO UPDATE SET "
                      "tracearr_username = CASE WHEN $2::text = '' THEN p.tracearr_username "
                      "ELSE $2::text END, "
                      "dirty_since = coalesce(p.dirty_since, now())",
                      {embyUserId, username});
  if (!n) return Wrap("store: mark For You dirty", n.error());
  return Ok();
}

Status Store::MarkForYouDirty(const Context& ctx, std::span<const ForYouMark> marks) {
  if (marks.empty()) return Ok();
  // One row per user (an upsert may not touch a row twice): the last name that is not empty,
  // which is what marking each in turn leaves.
  std::vector<std::string_view> users, names;
  // Maps a user id to its index in both vectors. The keys are views into the caller's marks, which
  // outlive this call, so no id is copied.
  std::map<std::string_view, std::size_t> at;
  for (const ForYouMark& m : marks) {
    // The size is taken before the push below, so for a new user it is exactly the index the user
    // is about to get. For a user seen before, nothing is inserted and the slot gives the earlier
    // index.
    auto [slot, fresh] = at.try_emplace(m.EmbyUserID, users.size());
    if (fresh) {
      users.push_back(m.EmbyUserID);
      // The name is pushed even when it is empty, because the two arrays are paired by position in
      // the statement. If no later mark brings a name, the empty one reaches the SQL, which then
      // keeps the stored name.
      names.push_back(m.Username);
    } else if (!m.Username.empty()) {
      // For example, "bobby" followed by an empty name leaves "bobby", while "carol" followed by
      // "caz" leaves "caz".
      names[slot->second] = m.Username;
    }
  }
  // The two arrays are unnested side by side, one row per index, so all users are marked in a
  // single statement and with one timestamp. The conflict branch follows the same rules as the
  // single mark: an empty name and an existing mark change nothing.
  auto n = pool_.exec(ctx,
                      "INSERT INTO recommendation_user_profiles AS p "
                      "(emby_user_id, tracearr_username, dirty_since) "
                      "SELECT u, n, now() FROM unnest($1::text[], $2::text[]) AS m(u, n) "
                      "ON CONFLICT (emby_user_id) DO UPDATE SET "
                      "tracearr_username = CASE WHEN EXCLUDED.tracearr_username = '' "
                      "THEN p.tracearr_username ELSE EXCLUDED.tracearr_username END, "
                      "dirty_since = coalesce(p.dirty_since, now())",
                      {users, names});
  if (!n) return Wrap("store: mark For You dirty", n.error());
  return Ok();
}

// Touches only clean rows, so profiles already waiting keep their first mark. It is an update and
// not an upsert: users without a profile row get none.
Status Store::MarkAllForYouProfilesDirty(const Context& ctx) {
  auto n = pool_.exec(ctx,
                      "UPDATE recommendation_user_profiles SET dirty_since = now() "
                      "WHERE dirty_since IS NULL");
  if (!n) return Wrap("store: mark all For You profiles dirty", n.error());
  return Ok();
}

Result<store::ForYouProfileTimes> Store::ForYouProfileTimes(const Context& ctx,
                                                            std::string_view embyUserId) {
  // Inside a member of Store the bare name finds the method, which hides the struct, so the type
  // needs its namespace.
  store::ForYouProfileTimes out;
  auto row = pool_.queryRow(ctx,
                            "SELECT built_at, pool_built_at, dirty_since, algorithm_version "
                            "FROM recommendation_user_profiles WHERE emby_user_id = $1",
                            {embyUserId});
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return out;
    return Wrap("store: For You freshness", row.error());
  }
  // The targets follow the column order of the query. The three times are optionals so that a NULL
  // column, such as dirty_since on a clean profile, reads as absent.
  if (auto st = row->scan(out.BuiltAt, out.PoolBuiltAt, out.DirtySince, out.AlgorithmVersion);
      !st) {
    return std::unexpected(st.error());
  }
  return out;
}

// Records why a rebuild failed and makes sure the profile is dirty, creating the row for a user
// who has none. The built times and the candidates are not touched, so an existing pool stays
// readable; ReplaceForYouPool clears the text again.
Status Store::SetForYouError(const Context& ctx, std::string_view embyUserId,
                             std::string_view errorText) {
  auto n = pool_.exec(ctx,
                      "INSERT INTO recommendation_user_profiles AS p "
                      "(emby_user_id, last_error, dirty_since) VALUES ($1, $2, now()) "
                      "ON CONFLICT (emby_user_id) DO UPDATE SET "
                      "last_error = EXCLUDED.last_error, "
                      "dirty_since = coalesce(p.dirty_since, now())",
                      {embyUserId, errorText});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Writes the profile, deletes the old candidates and inserts the new ones in one transaction, so
// other connections see either the old pool or the new one. The upsert comes first and holds the
// user's profile row until the end, which makes a second rebuild of the same user wait for this
// one.
Status Store::ReplaceForYouPool(const Context& ctx, const RecommendationProfile& profile,
                                std::span<const ForYouCandidate> candidates) {
  auto tx = pool_.begin(ctx);
  if (!tx) return Wrap("store: begin For You rebuild", tx.error());
  // The Tx rolls back when it goes out of scope uncommitted, on every way out below.
  auto wrote = tx->exec(
      ctx, kWriteProfile,
      {profile.EmbyUserID, profile.TracearrUserID, profile.TracearrUsername,
       profile.SourceSessionCount, profile.MeanCompletionRatio, profile.TypicalSessionMinutes,
       pg::Param::jsonb(profile.GenreAffinity), pg::Param::jsonb(profile.TitleAffinity),
       pg::Param::jsonb(profile.StudioAffinity), pg::Param::jsonb(profile.ContextAffinity),
       pg::Param::jsonb(profile.CodecOutcomes), pg::Param::jsonb(profile.WeightedProfile),
       profile.AlgorithmVersion, profile.SignalsThrough, profile.BuiltAt});
  if (!wrote) return Wrap("store: write For You profile", wrote.error());
  // The old rows have to go before the inserts, since ranks and items are unique within a pool: a
  // new rank 1 would collide with the old one. It also runs for an empty candidate list, which is
  // how a pool is emptied.
  auto cleared =
      tx->exec(ctx, "DELETE FROM for_you_candidates WHERE emby_user_id = $1", {profile.EmbyUserID});
  if (!cleared) return Wrap("store: clear For You pool", cleared.error());
  if (!candidates.empty()) {
    // One statement per candidate in one pipelined exchange: the server plans it once and the
    // batch driver reads every result in order, stopping at the first failure (a failure to
    // end the pipeline comes back the same way, so both read as the insert's failure).
    pg::Batch batch;
    for (const ForYouCandidate& c : candidates) {
      // The user and the build time come from the profile and not from the candidate, so every row
      // of the pool belongs to one user and carries the same time as the profile.
      batch.queue(std::string(kInsertCandidate),
                  {profile.EmbyUserID, c.ItemID, c.BaseRank, c.BaseScore, c.RuntimeMinutes,
                   c.AffinityScore, c.CompatibilityScore, c.CompatibilityLabel, c.ReasonKind,
                   c.ReasonGenre, c.ReasonSourceSessionID, c.ReasonSourceItemID,
                   c.ReasonSourceTitle, c.RecommendationReason, profile.BuiltAt});
    }
    if (auto sent = tx->sendBatch(ctx, batch); !sent) {
      return Wrap("store: insert For You candidates", sent.error());
    }
  }
  // Nothing above is visible to others, or kept, until this succeeds.
  if (auto st = tx->commit(ctx); !st) return Wrap("store: commit For You rebuild", st.error());
  return Ok();
}

// With minutes at 0 the runtime filter is off. Otherwise an entry passes if it is a "pick-up" or
// its runtime lies between 1 and minutes: at 45, runtimes 44 and 45 pass, 46 and 0 do not, and a
// 120-minute pick-up does. The limit counts entries after the filter. Both joins are inner, so a
// candidate without its library item or profile is not served.
Result<PreparedForYouPool> Store::PreparedForYou(const Context& ctx, std::string_view embyUserId,
                                                 std::int64_t minutes, std::int64_t limit) {
  auto rows = pool_.query(ctx, kPreparedRead, {embyUserId, minutes, limit});
  if (!rows) return Wrap("store: prepared For You", rows.error());
  PreparedForYouPool out;
  out.Items.reserve(static_cast<std::size_t>(rows->size()));
  // Lives outside the loop because only the first row brings the document.
  std::optional<std::string> context;
  for (const pg::Row& row : *rows) {
    PreparedForYouItem e;
    std::optional<std::string> firstContext;
    std::optional<platform::Time> builtAt;
    if (auto st = row.scan(e.ItemID, e.BaseRank, e.BaseScore, e.AffinityScore, e.Payload,
                           e.RuntimeMinutes, e.CompatibilityScore, e.CompatibilityLabel,
                           e.RecommendationReason, e.ReasonKind, e.ReasonGenre,
                           e.ReasonSourceItemID, e.ReasonSourceTitle, firstContext, builtAt);
        !st) {
      return std::unexpected(st.error());
    }
    // True for the first row only. The query numbers its rows by base_rank after filtering and
    // sorts by the same column, so the row numbered 1 is the one that arrives first. A result with
    // no rows never gets here and leaves the build time absent, even if the user has a profile.
    if (out.Items.empty()) {
      context = std::move(firstContext);
      out.BuiltAt = builtAt;
    }
    e.ContextAffinity = context.value_or("");
    out.Items.push_back(std::move(e));
  }
  return out;
}

// The three counts come from one statement and so from one snapshot. The import time is a second
// read, and if that fails the whole call fails rather than returning counts alone.
Result<store::ForYouStats> Store::ForYouStats(const Context& ctx) {
  store::ForYouStats out;
  auto row = pool_.queryRow(ctx,
                            "SELECT (SELECT count(*) FROM tracearr_sessions), "
                            "(SELECT count(*) FROM recommendation_user_profiles), "
                            "(SELECT count(*) FROM for_you_candidates)");
  if (!row) return Wrap("store: For You stats", row.error());
  if (auto st = row->scan(out.TracearrSessions, out.Profiles, out.Candidates); !st) {
    return std::unexpected(st.error());
  }
  auto state = TracearrImportState(ctx);
  if (!state) return std::unexpected(state.error());
  out.LastFullImport = state->LastFullAt;
  return out;
}

}  // namespace halvo::store
