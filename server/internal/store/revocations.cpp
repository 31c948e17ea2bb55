// Sessions that ended while their Redis copy could not be deleted (pending_revocations), and
// installer sessions signed out before their cookies run out (installer_sign_outs).
#include "platform/core/crypto.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

// Upserts by token hash, and a repeated call can only lengthen the stay: a row with 60 s left that
// is recorded again with 10 s keeps its 60 s, because GREATEST picks the later expiry.
Status Store::RecordPendingRevocation(const Context& ctx, std::string_view tokenHash,
                                      platform::Duration left) {
  // A zero or negative remainder is raised to one second, so the row starts with an expiry in the
  // future and PendingRevocations does not sweep it before anyone can read it.
  const platform::Duration atLeast = std::max<platform::Duration>(left, std::chrono::seconds(1));
  auto n = pool_.exec(ctx,
                      "INSERT INTO pending_revocations (token_hash, expires_at) "
                      "VALUES ($1, now() + $2::interval) "
                      "ON CONFLICT (token_hash) DO UPDATE SET "
                      "expires_at = GREATEST(pending_revocations.expires_at, EXCLUDED.expires_at)",
                      {pg::Param::bytea(tokenHash), detail::intervalText(atLeast)});
  if (!n) return Wrap("store: record pending revocation", n.error());
  return Ok();
}

// Sweeps the expired rows first and then lists the rest, so reading the list also keeps the table
// small. A failed sweep ends the call before the list is read.
Result<std::vector<PendingRevocation>> Store::PendingRevocations(const Context& ctx) {
  if (auto gone = pool_.exec(ctx, "DELETE FROM pending_revocations WHERE expires_at <= now()");
      !gone) {
    return Wrap("store: pending revocations", gone.error());
  }
  // The expiry test is repeated because this statement has its own now(), and a row may run out
  // after the DELETE. With that filter, ceil makes the smallest remainder 1 ms: 0.4 ms left is
  // returned as 1, not 0.
  auto rows = pool_.query(ctx,
                          "SELECT token_hash, "
                          "ceil(extract(epoch FROM expires_at - now()) * 1000)::bigint "
                          "FROM pending_revocations WHERE expires_at > now() ORDER BY token_hash");
  if (!rows) return Wrap("store: pending revocations", rows.error());
  std::vector<PendingRevocation> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    pg::Bytes hash;
    std::int64_t leftMs = 0;
    if (auto st = row.scan(hash, leftMs); !st) return Wrap("store: pending revocations", st.error());
    out.push_back({detail::bytesText(hash), std::chrono::milliseconds(leftMs)});
  }
  return out;
}

// Hashes without a row are passed over silently, so repeating the call with the same list still
// succeeds.
Status Store::ForgetPendingRevocations(const Context& ctx,
                                       std::span<const std::string> tokenHashes) {
  if (tokenHashes.empty()) return Ok();
  std::vector<std::string> hex;
  hex.reserve(tokenHashes.size());
  // The hashes are raw bytes, which a text[] parameter cannot carry in general, so they travel as
  // hex and the SQL decodes them: the bytes 00 ff go out as "00ff".
  for (const std::string& h : tokenHashes) hex.push_back(platform::hexEncode(h));
  auto n = pool_.exec(ctx,
                      "DELETE FROM pending_revocations WHERE token_hash = ANY("
                      "ARRAY(SELECT decode(h, 'hex') FROM unnest($1::text[]) h))",
                      {hex});
  if (!n) return Wrap("store: forget pending revocations", n.error());
  return Ok();
}

Status Store::RecordInstallerSignOuts(const Context& ctx, std::span<const std::string> sessionIds,
                                      platform::Duration lifetime) {
  if (sessionIds.empty()) return Ok();
  std::vector<std::string> hex;
  hex.reserve(sessionIds.size());
  for (const std::string& id : sessionIds) hex.push_back(platform::hexEncode(id));
  // DISTINCT is required because ON CONFLICT DO UPDATE fails if one statement hits the same row
  // twice. The sweep of expired rows leaves out the ids being recorded, since PostgreSQL does not
  // support deleting and updating one row in a single statement. An id already present keeps the
  // later of its two expiries.
  auto n = pool_.exec(ctx,
                      "WITH ids AS (SELECT DISTINCT decode(h, 'hex') AS id FROM unnest($1::text[]) h), "
                      "gone AS (DELETE FROM installer_sign_outs WHERE expires_at <= now() "
                      "AND session_id NOT IN (SELECT id FROM ids)) "
                      "INSERT INTO installer_sign_outs (session_id, expires_at) "
                      "SELECT id, now() + $2::interval FROM ids "
                      "ON CONFLICT (session_id) DO UPDATE SET expires_at = "
                      "GREATEST(installer_sign_outs.expires_at, EXCLUDED.expires_at)",
                      {hex, detail::intervalText(lifetime)});
  if (!n) return Wrap("store: record installer sign-outs", n.error());
  return Ok();
}

// Tests only that a row exists and does not look at expires_at, so a lapsed row still answers true
// until a later RecordInstallerSignOuts sweeps it.
Result<bool> Store::InstallerSignedOut(const Context& ctx, std::string_view sessionId) {
  auto row = pool_.queryRow(
      ctx, "SELECT EXISTS (SELECT 1 FROM installer_sign_outs WHERE session_id = $1)",
      {pg::Param::bytea(sessionId)});
  if (!row) return Wrap("store: installer sign-out", row.error());
  bool out = false;
  if (auto st = row->scan(out); !st) return Wrap("store: installer sign-out", st.error());
  return out;
}

}  // namespace halvo::store
