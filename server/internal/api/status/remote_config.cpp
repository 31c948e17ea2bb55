// GET /v1/config: the remote configuration document, fixed for the life of the process, with an
// entity tag over its exact bytes so a television can ask whether it changed.
#include <fmt/format.h>

#include "api/respond.h"
#include "api/status/status_area.h"
#include "platform/core/crypto.h"
#include "platform/json/json.h"

namespace halvo::api {

void StatusArea::handleRemoteConfig(ResponseWriter& w, Request& req) {
  std::string body;
  platform::json::Writer jw(body);
  config::writeJSON(jw, cfg_.RemoteConfig);
  if (!jw.ok()) {
    writeError(w, 500, "remote configuration unavailable");
    return;
  }
  const std::string digest = platform::sha256(body);
  const std::string etag =
      "\"rc-" + platform::hexEncode(std::string_view(digest).substr(0, 12)) + "\"";
  w.header().set("Cache-Control", "no-cache");
  w.header().set("ETag", etag);
  w.header().set("X-Halvo-Config-Version", fmt::format("{}", cfg_.RemoteConfig.ConfigVersion));
  if (req.header().get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  writeRaw(w, 200, body);
}

}  // namespace halvo::api
