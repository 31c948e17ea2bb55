// Theme grants: which themes an operator allows a viewer. No rows is the permissive state, so a
// viewer allowed everything and one never configured are stored alike.
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

// A viewer without rows gets an empty list and no error, which callers must read as unrestricted,
// not as nothing allowed.
Result<std::vector<std::string>> Store::UserThemes(const Context& ctx, std::string_view userId) {
  auto rows = pool_.query(
      ctx, "SELECT theme_id FROM user_themes WHERE emby_user_id = $1 ORDER BY theme_id", {userId});
  if (!rows) return Wrap("store: read user themes", rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    std::string id;
    // One unreadable row fails the whole read, so a caller never takes a partial list for the full
    // set of grants.
    if (auto st = row.scan(id); !st) return Wrap("store: scan user theme", st.error());
    out.push_back(std::move(id));
  }
  return out;
}

// Viewers without rows have no key in the map, so absence means unrestricted. The query's order
// leaves each viewer's themes ascending.
Result<std::map<std::string, std::vector<std::string>>> Store::AllUserThemes(const Context& ctx) {
  auto rows = pool_.query(
      ctx, "SELECT emby_user_id, theme_id FROM user_themes ORDER BY emby_user_id, theme_id");
  if (!rows) return Wrap("store: list user themes", rows.error());
  std::map<std::string, std::vector<std::string>> out;
  for (const pg::Row& row : *rows) {
    std::string user, id;
    if (auto st = row.scan(user, id); !st) return Wrap("store: scan user themes", st.error());
    out[std::move(user)].push_back(std::move(id));
  }
  return out;
}

Status Store::SetUserThemes(const Context& ctx, std::string_view userId,
                            std::span<const std::string> themeIds) {
  auto tx = pool_.begin(ctx);
  if (!tx) return Fail(tx.error());
  // Clearing and refilling share one transaction. Were the delete committed by itself, a later
  // failure would leave the viewer with no rows, which means every theme is allowed.
  if (auto n = tx->exec(ctx, "DELETE FROM user_themes WHERE emby_user_id = $1", {userId}); !n) {
    return Wrap("store: clear user themes", n.error());
  }
  for (const std::string& id : themeIds) {
    // A theme listed twice is inserted once; without the conflict clause the repeat would fail the
    // whole replacement.
    if (auto n = tx->exec(ctx,
                          "INSERT INTO user_themes (emby_user_id, theme_id) VALUES ($1, $2) "
                          "ON CONFLICT (emby_user_id, theme_id) DO NOTHING",
                          {userId, id});
        !n) {
      return Wrap("store: write user theme", n.error());
    }
  }
  if (auto st = tx->commit(ctx); !st) return Fail(st.error());
  return Ok();
}

}  // namespace halvo::store
