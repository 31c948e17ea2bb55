// The client addresses that proved a token door's credential (proven_sources).
#include <algorithm>
#include <vector>

#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

Result<std::vector<std::string>> Store::ProvenSources(const Context& ctx, std::string_view door,
                                                      int limit) {
  auto rows = pool_.query(ctx,
                          "SELECT address FROM proven_sources WHERE door = $1 "
                          "ORDER BY proven_at DESC, address LIMIT $2",
                          {std::string(door), std::max(limit, 0)});
  if (!rows) return Wrap("store: proven sources", rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    std::string address;
    if (auto st = row.scan(address); !st) return Wrap("store: proven sources", st.error());
    out.push_back(std::move(address));
  }
  return out;
}

Status Store::KeepProvenSources(const Context& ctx, std::string_view door,
                                std::span<const std::string> addresses, int keep) {
  if (addresses.empty()) return Ok();
  keep = std::max(keep, 1);
  const std::vector<std::string> given(addresses.begin(), addresses.end());
  // The statement sees the table as it was before its own insert: the rows it deletes are the
  // older ones past what the new ones leave room for, never one it has just written.
  auto n = pool_.exec(
      ctx,
      "WITH given AS (SELECT a AS address, max(o) AS o "
      "FROM unnest($2::text[]) WITH ORDINALITY AS t(a, o) GROUP BY a), "
      "kept AS (INSERT INTO proven_sources (door, address, proven_at) "
      "SELECT $1, address, now() FROM (SELECT address FROM given ORDER BY o DESC LIMIT $3) g "
      "ON CONFLICT (door, address) DO UPDATE SET proven_at = EXCLUDED.proven_at "
      "RETURNING address) "
      "DELETE FROM proven_sources WHERE door = $1 AND address IN ("
      "SELECT address FROM proven_sources WHERE door = $1 "
      "AND address NOT IN (SELECT address FROM kept) "
      "ORDER BY proven_at DESC, address "
      "OFFSET greatest($3 - (SELECT count(*) FROM kept), 0))",
      {std::string(door), given, keep});
  if (!n) return Wrap("store: keep proven sources", n.error());
  return Ok();
}

}  // namespace halvo::store
