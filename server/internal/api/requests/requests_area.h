// Media requests: viewers the operator allows search Radarr (films) and Sonarr (series) from the
// television, ask for a title to be added, and follow their requests to "available".
//
// Routes: POST /admin/api/request-policy (the allow-list, behind the admin guard);
// GET /v1/requests/lookup, POST /v1/requests, GET /v1/requests and
// DELETE /v1/requests/{mediaType}/{foreignId} (device routes). Every device route asks
// requestAccess first: 403 "media requests are not enabled for this user" for a viewer the
// policy does not list, 500 "could not read request access" when the policy cannot be read.
//
// The gateway's request record (one per viewer, media type and foreign id) is the only record
// of who asked; no status is stored anywhere: each is derived when shown, from the services'
// catalogues (read through the shows area's cache), the imported library and the viewer's own
// requests (see mediarequest/).
//
// State: none of its own; every read goes to the store and the services. Safe for any number
// of request threads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "mediarequest/records.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"
#include "store/store.h"

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// A media request.
inline constexpr std::uint64_t kRequestBodyLimit = 4096;

class RouteTable;
class ShowsArea;


// Whether a viewer may make media requests.
enum class RequestAccess { kAllowed, kRefused, kUnknown };

class RequestsArea {
 public:
  // `store` may be null (nobody is allowed); `sonarr` and `radarr` are null when the service is
  // not configured.
  RequestsArea(Gateway& gateway, store::Store* store, const sonarr::Client* sonarr,
           const radarr::Client* radarr, ShowsArea& shows);

  void routes(RouteTable& table);

  // Whether the session's viewer may make requests: a store, Sonarr or Radarr, and the viewer
  // among the policy's allowed users (read afresh each call). A policy that cannot be read is
  // kUnknown (ERROR "request policy read failed").
  RequestAccess requestAccess(const Request& req, const store::Session& session) const;
  // requestAccess is kAllowed (the service status's "requests": {"allowed": ...}).
  bool requestAllowed(const Request& req, const store::Session& session) const;

  // POST /admin/api/request-policy: {"allowedUserIds": [...]} of known users, 16 KiB at most;
  // answers the saved document.
  void handleAdminRequestPolicy(ResponseWriter& w, Request& req);
  // GET /v1/requests/lookup?q=: both services searched side by side, at most 5 candidates each.
  void handleRequestLookup(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/requests {"mediaType","foreignId","title"}: 201 "requested" or 200 "already_added".
  void handleRequest(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/requests: the viewer's 100 newest requests with their statuses.
  void handleMyRequests(ResponseWriter& w, Request& req, store::Session session);
  // DELETE /v1/requests/{mediaType}/{foreignId}: forgets the viewer's request (204).
  void handleDeleteRequest(ResponseWriter& w, Request& req, store::Session session);

  // The requests as listed, in their order: statuses from the catalogues (read side by side
  // with the library) at this moment.
  std::vector<mediarequest::MyRequest> decorateRequests(const Context& ctx,
                                                        const std::vector<store::MediaRequest>& stored);

 private:
  struct Attempt;
  struct ServiceTexts;
  // The request of `a` through one service (`foreignId` names the record's TMDB or TVDB id).
  template <class Client, class Record>
  void requestFrom(Attempt& a, const Client* client, const ServiceTexts& texts,
                   std::int64_t Record::*foreignId);
  // Answers the refusal of requestAccess and gives false, or gives true.
  bool admit(ResponseWriter& w, const Request& req, const store::Session& session) const;
  // The ids of `ids` the library carries under `providerKey`, each with its lowest item id.
  Result<std::map<std::int64_t, std::string>> libraryPresence(const Context& ctx,
                                                              std::string_view providerKey,
                                                              const std::vector<std::int64_t>& ids);
  // 409 for a service's 400, else 502 with `message` (ERROR line).
  void writeRequestUpstreamError(const Context& ctx, ResponseWriter& w, const Error& err,
                                 std::string_view message) const;

  Gateway& gateway_;
  store::Store* store_;
  const sonarr::Client* sonarr_;
  const radarr::Client* radarr_;
  ShowsArea& shows_;
};

}  // namespace halvo::api
