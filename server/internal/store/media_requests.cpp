// The viewers' media requests: recording, listing, withdrawing and the per-viewer totals.
#include "store/media_requests.h"

#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

// An error from timeMember returns before endObject, which leaves the object open, so a caller
// must not use what the writer holds after a failed status.
Status writeJSON(json::Writer& w, const MediaRequest& r) {
  w.beginObject();
  w.key("mediaType").string(r.MediaType);
  w.key("foreignId").int64(r.ForeignID);
  w.key("title").string(r.Title);
  if (r.Year != 0) w.key("year").int64(r.Year);
  if (!r.PosterURL.empty()) w.key("posterUrl").string(r.PosterURL);
  if (auto st = detail::timeMember(w, "requestedAt", r.RequestedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const RequestUsage& u) {
  w.beginObject();
  w.key("userId").string(u.UserID);
  w.key("requests").int64(u.Requests);
  if (auto st = detail::timeMember(w, "lastRequest", u.LastRequest); !st) return st;
  w.endObject();
  return w.status();
}

// The row is keyed by viewer, media type and foreign id, so asking again overwrites title, year,
// poster and time and moves the request to the top of the list. request.RequestedAt is ignored:
// the database's now() sets the time. MediaType is stored unchecked.
Status Store::SaveMediaRequest(const Context& ctx, std::string_view userId,
                               const MediaRequest& request) {
  // The listing and the delete trim the id in the same way, so " u1 " and "u1" reach the same
  // rows. An id of blanks only becomes empty here and is refused before any SQL runs.
  const std::string_view user = platform::trimSpace(userId);
  if (user.empty() || request.ForeignID <= 0) {
    return Fail("store: media request needs a user and a foreign id");
  }
  auto n = pool_.exec(ctx,
                      "INSERT INTO media_requests "
                      "(emby_user_id, media_type, foreign_id, title, year, poster_url, requested_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, now()) "
                      "ON CONFLICT (emby_user_id, media_type, foreign_id) DO UPDATE "
                      "SET title = EXCLUDED.title, year = EXCLUDED.year, "
                      "poster_url = EXCLUDED.poster_url, requested_at = now()",
                      {user, request.MediaType, request.ForeignID, request.Title, request.Year,
                       request.PosterURL});
  if (!n) return Wrap("store: save media request", n.error());
  return Ok();
}

// Newest first, cut at kMediaRequestListLimit. A viewer without requests gets an empty list and no
// error.
Result<std::vector<MediaRequest>> Store::MediaRequests(const Context& ctx, std::string_view userId) {
  auto rows = pool_.query(ctx,
                          "SELECT media_type, foreign_id, title, year, poster_url, requested_at "
                          "FROM media_requests WHERE emby_user_id = $1 "
                          "ORDER BY requested_at DESC LIMIT $2",
                          {platform::trimSpace(userId), kMediaRequestListLimit});
  if (!rows) return Wrap("store: read media requests", rows.error());
  std::vector<MediaRequest> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    MediaRequest r;
    // Columns are read by position, so this order must follow the SELECT. One row that cannot be
    // read fails the whole list.
    if (auto st = row.scan(r.MediaType, r.ForeignID, r.Title, r.Year, r.PosterURL, r.RequestedAt);
        !st) {
      return Wrap("store: scan media request", st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Success means that the request is absent afterwards: the number of deleted rows is not looked
// at, so a second delete also answers Ok. The media type must match exactly, as only the user id
// is trimmed.
Status Store::DeleteMediaRequest(const Context& ctx, std::string_view userId,
                                 std::string_view mediaType, std::int64_t foreignId) {
  auto n = pool_.exec(ctx,
                      "DELETE FROM media_requests "
                      "WHERE emby_user_id = $1 AND media_type = $2 AND foreign_id = $3",
                      {platform::trimSpace(userId), mediaType, foreignId});
  if (!n) return Wrap("store: delete media request", n.error());
  return Ok();
}

// Totals come from the rows as they are now, so a viewer whose requests are all withdrawn is
// missing here and does not appear with 0. The query sets no order.
Result<std::vector<store::RequestUsage>> Store::RequestUsage(const Context& ctx) {
  auto rows = pool_.query(ctx,
                          "SELECT emby_user_id, count(*), max(requested_at) FROM media_requests "
                          "GROUP BY emby_user_id");
  if (!rows) return Wrap("store: request usage", rows.error());
  // Inside a Store method the bare name RequestUsage finds the method, so the type needs its
  // namespace.
  std::vector<store::RequestUsage> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    store::RequestUsage u;
    if (auto st = row.scan(u.UserID, u.Requests, u.LastRequest); !st) return Fail(st.error());
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace halvo::store
