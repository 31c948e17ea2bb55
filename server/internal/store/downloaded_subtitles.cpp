// The subtitle files the gateway stores: writing, reading one, listing an item's, the totals
// and the operator's clearing.
#include "store/downloaded_subtitles.h"

#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

// Stores whole subtitle files as rows keyed by the caller's id, where a second write under an id
// replaces the first. File bytes travel only in PutDownloadedSubtitle and the read by id; the
// listing leaves them out, and the totals measure them inside the database. Inside Store, the
// record types are written with store:: because methods of the same names hide them.
Status writeJSON(json::Writer& w, const DownloadedSubtitleStats& s) {
  w.beginObject();
  w.key("count").int64(s.Count);
  w.key("bytes").int64(s.Bytes);
  // Written even when nothing is stored, in which case it is the zero time.
  if (auto st = detail::timeMember(w, "latest", s.Latest); !st) return st;
  w.endObject();
  return w.status();
}

// Content is bound as bytea, so NUL bytes and text that is not valid UTF-8 are kept unchanged.
Status Store::PutDownloadedSubtitle(const Context& ctx, const store::DownloadedSubtitle& s) {
  // On a repeated id each other column is overwritten, created_at included, so a rewritten file
  // moves to the end of its item's list. s.CreatedAt is ignored in favour of the database's clock.
  auto n = pool_.exec(ctx,
                      "INSERT INTO downloaded_subtitles (id, item_id, language, label, forced, "
                      "hearing_impaired, format, provider, content, created_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now()) "
                      "ON CONFLICT (id) DO UPDATE SET item_id = EXCLUDED.item_id, "
                      "language = EXCLUDED.language, label = EXCLUDED.label, "
                      "forced = EXCLUDED.forced, hearing_impaired = EXCLUDED.hearing_impaired, "
                      "format = EXCLUDED.format, provider = EXCLUDED.provider, "
                      "content = EXCLUDED.content, created_at = now()",
                      {s.ID, s.ItemID, s.Language, s.Label, s.Forced, s.HearingImpaired, s.Format,
                       s.Provider, pg::Param::bytea(s.Content)});
  if (!n) return Wrap("store: write downloaded subtitle", n.error());
  return Ok();
}

Result<store::DownloadedSubtitle> Store::DownloadedSubtitle(const Context& ctx,
                                                            std::string_view id) {
  auto row = pool_.queryRow(ctx,
                            "SELECT id, item_id, language, label, forced, hearing_impaired, "
                            "format, provider, content, created_at "
                            "FROM downloaded_subtitles WHERE id = $1",
                            {id});
  if (!row) {
    // An unknown id becomes its own error value, so callers can tell it from a failed query, which
    // is wrapped below.
    if (row.error().is(pg::ErrNoRows)) return Fail(ErrSubtitleNotFound);
    return Wrap("store: read downloaded subtitle", row.error());
  }
  store::DownloadedSubtitle s;
  // The column is bytea, so it is scanned into a byte buffer and turned into the record's string
  // afterwards.
  pg::Bytes content;
  if (auto st = row->scan(s.ID, s.ItemID, s.Language, s.Label, s.Forced, s.HearingImpaired,
                          s.Format, s.Provider, content, s.CreatedAt);
      !st) {
    return Wrap("store: read downloaded subtitle", st.error());
  }
  s.Content = detail::bytesText(content);
  return s;
}

// Content stays empty in each record returned; a caller that needs the bytes reads that id with
// DownloadedSubtitle. An item without files gives an empty list, not an error.
Result<std::vector<store::DownloadedSubtitle>> Store::DownloadedSubtitlesFor(
    const Context& ctx, std::string_view itemId) {
  // Oldest write first, with the id deciding between equal times.
  auto rows = pool_.query(ctx,
                          "SELECT id, item_id, language, label, forced, hearing_impaired, format, "
                          "provider, created_at FROM downloaded_subtitles WHERE item_id = $1 "
                          "ORDER BY created_at, id",
                          {itemId});
  if (!rows) return Wrap("store: list downloaded subtitles", rows.error());
  std::vector<store::DownloadedSubtitle> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    store::DownloadedSubtitle s;
    if (auto st = row.scan(s.ID, s.ItemID, s.Language, s.Label, s.Forced, s.HearingImpaired,
                           s.Format, s.Provider, s.CreatedAt);
        !st) {
      return Wrap("store: scan downloaded subtitle", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Files of 5 and 3 bytes give a count of 2 and 8 bytes.
Result<store::DownloadedSubtitleStats> Store::DownloadedSubtitleStats(const Context& ctx) {
  // Over an empty table sum and max are both NULL: COALESCE turns the sum into 0, while max is
  // left for the optional below.
  auto row = pool_.queryRow(ctx,
                            "SELECT count(*), COALESCE(sum(octet_length(content)), 0), "
                            "max(created_at) FROM downloaded_subtitles");
  if (!row) return Wrap("store: downloaded subtitle stats", row.error());
  store::DownloadedSubtitleStats s;
  std::optional<platform::Time> latest;
  if (auto st = row->scan(s.Count, s.Bytes, latest); !st) {
    return Wrap("store: downloaded subtitle stats", st.error());
  }
  // With no rows, s.Latest keeps its default value.
  if (latest) s.Latest = *latest;
  return s;
}

// Removes the files of all items and returns how many rows went; clearing an empty table succeeds
// with 0.
Result<std::int64_t> Store::ClearDownloadedSubtitles(const Context& ctx) {
  auto n = pool_.exec(ctx, "DELETE FROM downloaded_subtitles");
  if (!n) return Wrap("store: clear downloaded subtitles", n.error());
  return *n;
}

}  // namespace halvo::store
