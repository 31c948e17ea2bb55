// The routes whose feature is not built yet: each answers 501 {"error":"not implemented"} behind
// the layers of its kind, so the app sees a route that exists. A feature that lands takes its
// lines out of here and registers its own handlers from its area.
#include "api/respond.h"
#include "api/route_table.h"

namespace halvo::api {

void notImplemented(ResponseWriter& w, Request&) { writeError(w, 501, "not implemented"); }

void notBuiltRoutes(RouteTable& r) {
  const AuthedFunc todo = [](ResponseWriter& w, Request& req, store::Session) {
    notImplemented(w, req);
  };

  // Media requests (Sonarr and Radarr).
  r.device("GET /v1/requests/lookup", todo);
  r.device("GET /v1/requests", todo);
  r.device("POST /v1/requests", todo);
  r.device("DELETE /v1/requests/{mediaType}/{foreignId}", todo);
  r.plain("POST /hooks/radarr", notImplemented);

  // Followed shows and their notifications.
  r.device("GET /v1/my-shows", todo);
  r.device("POST /v1/my-shows", todo);
  r.device("DELETE /v1/my-shows/{id}", todo);
  r.device("GET /v1/notifications", todo);
  r.device("PUT /v1/notifications", todo);
  r.device("POST /v1/notifications/{id}/{action}", todo);

  // Viewer preferences and themes.
  r.device("GET /v1/theme", todo);
  r.device("GET /v1/preferences", todo);
  r.device("PUT /v1/preferences", todo);
}

}  // namespace halvo::api
