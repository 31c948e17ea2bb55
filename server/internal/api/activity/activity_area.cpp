/*
 * Serves the console's activity feed and registers its integration calls. Feed requests turn query
 * values into a store filter, and marking events read takes ids from the body or the query and
 * then reports the new unread count. For the live stream, `lastEventID` finds where a reconnecting
 * client left off and `sseFrame` writes an event so that its id comes back in that way. The
 * handlers work through the store and bus handed to the constructor and keep no results between
 * requests.
 */
#include "api/activity/activity_area.h"

#include <algorithm>

#include <fmt/format.h>

#include "adminevents/bus.h"
#include "api/json_members.h"
#include "api/query_params.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace {

constexpr std::uint64_t kMarkReadBodyLimit = 16384;
// 2^62, half the range of a signed 64-bit integer, which leaves room for arithmetic on an id
// without overflow.
constexpr std::int64_t kMaxAfter = std::int64_t{1} << 62;

// The body of the mark-read call.
struct MarkRead {
  std::vector<std::int64_t> ids;
  bool all = false;
};
// The pointer argument just selects the overload and is not read. The binding is built on the
// first call and shared afterwards.
const platform::json::Binding<MarkRead>& jsonBinding(const MarkRead*) {
  static const auto b = platform::json::Binding<MarkRead>("api.markReadRequest")
                            .field("ids", &MarkRead::ids)
                            .field("all", &MarkRead::all);
  return b;
}

}  // namespace

// `store` may be null: the feed and mark-read handlers check it on each request and answer 503.
ActivityArea::ActivityArea(Gateway& gateway, store::Store* store, adminevents::Bus* bus,
                           integrations::Dispatcher* dispatcher, std::function<std::string()> newID,
                           platform::Duration keepAlive)
    : gateway_(gateway),
      store_(store),
      bus_(bus),
      dispatcher_(dispatcher),
      newID_(std::move(newID)),
      keepAlive_(keepAlive) {}

void ActivityArea::routes(RouteTable& r) {
  r.admin("GET /admin/api/notifications", *this, &ActivityArea::handleFeed);
  r.admin("POST /admin/api/notifications/read", *this, &ActivityArea::handleMarkRead,
          RouteBody::upTo(kMarkReadBodyLimit));
  r.admin("GET /admin/api/notifications/stream", *this, &ActivityArea::handleStream);
  r.admin("GET /admin/api/integrations", *this, &ActivityArea::handleIntegrations);
  r.admin("POST /admin/api/integrations", *this, &ActivityArea::handleSaveIntegration,
          RouteBody::upTo(kSaveIntegrationBodyLimit));
  r.admin("DELETE /admin/api/integrations/{integrationID}", *this,
          &ActivityArea::handleDeleteIntegration);
  r.admin("POST /admin/api/integrations/{integrationID}/test", *this,
          &ActivityArea::handleTestIntegration);
}

void ActivityArea::handleFeed(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  store::AdminEventFilter filter;
  filter.Types = splitCSV(req.query().get("type"));
  filter.Severities = splitCSV(req.query().get("severity"));
  // A type or severity no stored event can have (a NUL, invalid UTF-8) is a bad filter.
  for (const auto* list : {&filter.Types, &filter.Severities}) {
    // Checked before the query because PostgreSQL refuses such text, which would turn a bad
    // request into a 500. Empty lists pass.
    if (!std::all_of(list->begin(), list->end(),
                     [](const std::string& t) { return storableText(t); })) {
      return writeError(w, 400, "invalid filter");
    }
  }
  filter.UnreadOnly = req.query().get("unread") == "true";
  // With days=7 the feed starts 168 hours before now; with 0 `Since` is left untouched.
  if (const std::int64_t days = queryInt(req, "days", 0, 90); days > 0) {
    filter.Since = gateway_.now().add(-std::chrono::hours(24 * days));
  }
  filter.Limit = static_cast<int>(queryInt(req, "limit", 50, 200));
  filter.Offset = static_cast<int>(queryInt(req, "offset", 0, 10000));
  auto page = store_->AdminEvents(gateway_.storeCall(ctx), filter);
  if (!page) {
    gateway_.loggerFor(ctx).error("admin notifications failed", {{"error", page.error()}});
    return writeError(w, 500, "could not read the activity feed");
  }
  const int subscribers = adminevents::Subscribers(bus_);
  // The type counts are an extra: if reading them fails the list stays empty and the feed is still
  // answered.
  std::vector<store::AdminEventTypeCount> types;
  if (auto t = store_->AdminEventTypes(gateway_.storeCall(ctx), platform::Time()))
    types = std::move(*t);
  w.header().set("Cache-Control", "no-store");
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    if (auto st = listMember(jw, "events", page->Events); !st) return st;
    jw.key("total").int64(page->Total).key("unread").int64(page->Unread);
    jw.key("limit").int64(page->Limit).key("offset").int64(page->Offset);
    if (auto st = listMember(jw, "types", types); !st) return st;
    jw.key("subscribers").int64(subscribers);
    jw.endObject();
    return jw.status();
  });
}

void ActivityArea::handleMarkRead(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  MarkRead body;
  // An unknown length counts as 1, so a chunked body is still read; a declared length of 0 skips
  // the read.
  if (req.contentLength().value_or(1) > 0) {
    // A body that does not decode counts as none.
    MarkRead decoded;
    auto doc = readJSONBody(req);
    // Decoding goes into a separate object, so a body that fails halfway leaves no ids behind in
    // `body`.
    if (doc && platform::json::decode(doc->root(), decoded)) body = std::move(decoded);
  }
  // The query's ids count only when the body gave neither ids nor "all".
  if (body.ids.empty() && !body.all) body.ids = queryInt64s(req, "id");
  if (body.ids.empty() && !body.all) {
    return writeError(w, 400, "name some events, or ask for all of them");
  }
  // "all" on its own reaches the store as an empty list. The check above keeps a request that
  // named nothing from arriving here in the same form.
  auto marked = store_->MarkAdminEventsRead(gateway_.storeCall(ctx), body.ids);
  if (!marked) {
    gateway_.loggerFor(ctx).error("marking notifications read failed", {{"error", marked.error()}});
    return writeError(w, 500, "could not update the activity feed");
  }
  // The events are already marked by now, so a failed count does not turn the answer into an
  // error.
  std::int64_t unread = 0;
  if (auto u = store_->UnreadAdminEvents(gateway_.storeCall(ctx))) unread = *u;
  writeJSON(w, 200, [&](platform::json::Writer& jw) {
    jw.beginObject().key("marked").int64(*marked).key("unread").int64(unread).endObject();
  });
}

// The header wins, since browsers send it by themselves when an event stream reconnects. A
// missing, unreadable or non-positive value falls back to the "after" query value.
std::int64_t lastEventID(const Request& req) {
  const std::string_view header = platform::trimSpace(req.header().get("Last-Event-ID"));
  if (!header.empty()) {
    if (const std::int64_t id = leadingInt64(header); id > 0) return id;
  }
  return queryInt(req, "after", 0, kMaxAfter);
}

// Returns an empty string when the event cannot be written as JSON, so callers must expect one.
// The blank line at the end is what makes the client deliver the event.
std::string sseFrame(const store::AdminEvent& event) {
  std::string json;
  platform::json::Writer jw(json);
  if (auto st = writeJSON(jw, event); !st || !jw.ok()) return {};
  return fmt::format("id: {}\nevent: admin\ndata: {}\n\n", event.ID, json);
}

}  // namespace halvo::api
