// The client addresses that proved a token door's credential (proven_sources).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Ok;
using platform::Wrap;

Result<std::vector<ProvenSource>> Store::ProvenSources(const Context& ctx, std::string_view door,
                                                       int limit) {
  auto rows = pool_.query(ctx,
                          "SELECT address, "
                          "floor(extract(epoch FROM now() - proven_at) * 1000)::bigint "
                          "FROM proven_sources WHERE door = $1 "
                          "ORDER BY proven_at DESC, address LIMIT $2",
                          {std::string(door), std::max(limit, 0)});
  if (!rows) return Wrap("store: proven sources", rows.error());
  // An age past what a Duration holds (a row set by hand in a far past) is as old as any.
  constexpr std::int64_t kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Duration::max()).count();
  std::vector<ProvenSource> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    ProvenSource s;
    std::int64_t ms = 0;
    if (auto st = row.scan(s.Address, ms); !st) return Wrap("store: proven sources", st.error());
    s.Age = std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kLongest));
    out.push_back(std::move(s));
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
