// The console's activity: the admin events the gateway publishes (sign-ins, task results,
// webhook failures, the server starting), read in pages with filters, marked read, followed live
// as server-sent events, and sent on to chat channels by the webhook integrations.
//
//   GET    /admin/api/notifications                       one page of the feed, newest first
//   POST   /admin/api/notifications/read                  marks events read
//   GET    /admin/api/notifications/stream                the live stream
//   GET    /admin/api/integrations                        the webhook integrations
//   POST   /admin/api/integrations                        adds or changes one; answers the list
//   DELETE /admin/api/integrations/{integrationID}        removes one; answers the list
//   POST   /admin/api/integrations/{integrationID}/test   sends the test message
//
// The stream sends the backlog newer than the console has seen (Last-Event-ID, else "after"),
// then every event stored from then on, by this gateway or another on the same database, in id
// order and once each (reading the store for what the subscription brought out of order or
// could not hold, and, after a second without a live event, for what other gateways recorded:
// stream.cpp), and a keep-alive comment every 25 s. A stream ends when the console leaves, when a
// write to it fails, and when the gateway begins to shut down, so a routine stop is never held up
// by an open console. Each stream keeps one request thread for its life, in a stream slot of the
// engine rather than a handler slot; past the engine's limit of streams it is refused 503.
//
// A webhook address is a credential: the console can set or replace it, never read it back
// (each row shows only whether there is one and a harmless hint), and it reaches no log line.
// Only public https addresses are taken (integrations/webhook_address.h). Every change is
// followed by the dispatcher's Invalidate, so the next event uses the new list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "store/admin_events.h"
#include "store/service_documents.h"

namespace halvo::store {
class Store;
}
namespace halvo::adminevents {
class Bus;
}
namespace halvo::integrations {
class Dispatcher;
}

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// An integration's settings.
inline constexpr std::uint64_t kSaveIntegrationBodyLimit = 32768;

class RouteTable;

// Events of the backlog a (re)connecting stream looks through.
inline constexpr int kStreamBacklog = 50;
// Time between keep-alive comments on a quiet stream.
inline constexpr std::chrono::seconds kStreamKeepAlive{25};

// The id of a new integration: 16 lower-case hexadecimal characters from the secure random
// source.
std::string newIntegrationID();

class ActivityArea {
 public:
  // `bus` may be null (a stream then sends its backlog and ends); so may `dispatcher` (a test
  // message then fails with "no dispatcher"). `newID` makes the ids of new integrations;
  // `keepAlive` spaces the stream's keep-alive comments.
  ActivityArea(Gateway& gateway, store::Store* store, adminevents::Bus* bus,
               integrations::Dispatcher* dispatcher,
               std::function<std::string()> newID = newIntegrationID,
               platform::Duration keepAlive = kStreamKeepAlive);
  void routes(RouteTable& r);

  // GET /admin/api/notifications: type and severity (comma-separated, exact), unread ("true"
  // only), days (at most 90), limit (50, at most 200), offset (at most 10000); 400 "invalid
  // filter" for a type or severity holding a NUL or invalid UTF-8. 500 "could not
  // read the activity feed" when the page cannot be read; the per-type counts are left empty
  // when theirs cannot.
  void handleFeed(ResponseWriter& w, Request& req);
  // POST /admin/api/notifications/read: {"ids": [...], "all": bool} (a body that does not
  // decode counts as none), else the ids of the query's "id"; 400 "name some events, or ask for
  // all of them" when nothing is named; 500 "could not update the activity feed".
  void handleMarkRead(ResponseWriter& w, Request& req);
  // GET /admin/api/notifications/stream (stream.cpp). 503 "too many live streams are open"
  // with Retry-After when every stream slot of the engine is taken.
  void handleStream(ResponseWriter& w, Request& req);

  // GET /admin/api/integrations: 500 "could not read the integrations"; a row's health and
  // deliveries are left empty when theirs cannot be read.
  void handleIntegrations(ResponseWriter& w, Request& req);
  // POST {"id", "kind", "name", "enabled", "url", "events"} (at most 32768 bytes): 400
  // "malformed request body", "a webhook address must be a full https:// URL", "a new
  // integration needs a webhook address", "too many integrations"; 500 "could not read the
  // integrations", "could not save the integration" (also when a new id repeats a stored one).
  void handleSaveIntegration(ResponseWriter& w, Request& req);
  // DELETE: 404 "no such integration"; 500 "could not read the integrations", "could not
  // remove the integration".
  void handleDeleteIntegration(ResponseWriter& w, Request& req);
  // POST .../test: always 200 {"ok", "message"}; the outcome is in the body.
  void handleTestIntegration(ResponseWriter& w, Request& req);

 private:
  // Answers the integration list (200) as the store holds it now.
  void answerIntegrations(ResponseWriter& w, const Context& ctx,
                          const std::vector<store::Integration>& list);

  Gateway& gateway_;
  store::Store* store_;
  adminevents::Bus* bus_;
  integrations::Dispatcher* dispatcher_;
  std::function<std::string()> newID_;
  platform::Duration keepAlive_;
};

// The event id a (re)connecting stream has seen: a Last-Event-ID header that reads as a number
// above 0 (leadingInt64), else the query parameter "after" (0 when absent, at most 2^62).
std::int64_t lastEventID(const Request& req);

// One stream frame: "id: <id>\nevent: admin\ndata: <event JSON>\n\n"; empty when the event
// cannot be encoded (it is then left out of the stream).
std::string sseFrame(const store::AdminEvent& event);

}  // namespace halvo::api
