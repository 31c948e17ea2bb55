// Radarr's webhook calls as Radarr sends them (its "Download" import and its connection "Test"),
// for tests of the gateway's import webhook: the body in Radarr's shape, and the call with the
// shared token in any of the places a Radarr connection can carry it.
//
//   auto call = radarrWebhookCall(radarrImportBody({.movieId = 7, .title = "Dune"}),
//                                 WebhookToken::kQueryToken, "secret");
//   serve(routes(), "POST", call.target, call.headers, call.body);     // in process
//   sendRadarrWebhook(ctx, gatewayURL, call);                          // over HTTP
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"

namespace halvo::testing {

struct RadarrImportEvent {
  std::string eventType = "Download";
  bool isUpgrade = false;
  std::int64_t movieId = 1;
  std::string title = "The Glass Orchard";
  std::int64_t year = 2026;
  std::int64_t tmdbId = 600001;
  std::int64_t fileId = 1;  // 0: Radarr sent no file id
  std::string quality = "Bluray-1080p";
};

// The body of an import call: movie, remoteMovie, movieFile (left out without a file id),
// isUpgrade, the download client and the event type, as Radarr writes them.
std::string radarrImportBody(const RadarrImportEvent& event);
// The body of Radarr's connection test ("eventType": "Test" and its sample film).
std::string radarrTestBody();

// Where the call carries the token.
enum class WebhookToken {
  kNone,
  kHalvoHeader,    // X-Halvo-Token
  kBearer,         // Authorization: Bearer
  kBasicPassword,  // Authorization: Basic, the token as the password
  kQueryToken,     // ?token=
  kQueryT,         // ?t=
};

struct RadarrWebhookCall {
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// POST "/hooks/radarr" with a JSON body and the token where asked.
RadarrWebhookCall radarrWebhookCall(std::string body, WebhookToken where, std::string_view token);

// Sends the call to a gateway listening at `baseURL` ("http://127.0.0.1:port").
platform::Result<platform::http::ClientResponse> sendRadarrWebhook(const platform::Context& ctx,
                                                                   std::string_view baseURL,
                                                                   const RadarrWebhookCall& call);

}  // namespace halvo::testing
