/*
 * Builds Radarr webhook bodies, wraps one in a call that carries a token in a chosen place, and
 * posts that call to a server. The steps are separate: the body builders return plain text,
 * radarrWebhookCall() joins it with a target and headers without touching the network, and
 * sendRadarrWebhook() adds the base URL. A test can therefore inspect or alter a call before
 * sending it.
 */
#include "testing/radarr_webhook.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/core/crypto.h"
#include "platform/json/json.h"

namespace halvo::testing {

namespace json = platform::json;

std::string radarrImportBody(const RadarrImportEvent& e) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("movie").beginObject();
  w.key("id").int64(e.movieId).key("title").string(e.title).key("year").int64(e.year);
  w.key("releaseDate").string(fmt::format("{}-03-01", e.year));
  // The title goes into the paths as it stands: "Heat" gives /movies/Heat and, below,
  // /movies/Heat/Heat.mkv, while a slash in it would add a directory level.
  w.key("folderPath").string("/movies/" + e.title);
  w.key("tmdbId").int64(e.tmdbId).key("imdbId").string("tt0000001");
  w.key("overview").string("A film.");
  w.key("tags").beginArray().endArray();
  w.endObject();
  w.key("remoteMovie").beginObject();
  w.key("tmdbId").int64(e.tmdbId).key("imdbId").string("tt0000001");
  w.key("title").string(e.title).key("year").int64(e.year);
  w.endObject();
  // An event with a file id of 0 or less has no "movieFile" member at all, rather than a null or
  // empty one.
  if (e.fileId > 0) {
    w.key("movieFile").beginObject();
    w.key("id").int64(e.fileId).key("relativePath").string(e.title + ".mkv");
    w.key("path").string("/movies/" + e.title + "/" + e.title + ".mkv");
    w.key("quality").string(e.quality).key("qualityVersion").int64(1);
    w.key("releaseGroup").string("HALVO").key("sceneName").string(e.title);
    // This is 2^32, one more than an unsigned 32-bit integer holds, so a receiver must read the
    // size as a wider type.
    w.key("indexerFlags").string("0").key("size").int64(4294967296);
    w.key("dateAdded").string("2026-03-14T09:00:00Z");
    w.key("mediaInfo").beginObject();
    w.key("audioChannels").float64(5.1).key("audioCodec").string("EAC3");
    w.key("height").int64(1080).key("width").int64(1920).key("videoCodec").string("x264");
    w.endObject();
    w.endObject();
  }
  w.key("isUpgrade").boolean(e.isUpgrade);
  w.key("downloadClient").string("qBittorrent").key("downloadClientType").string("qBittorrent");
  w.key("downloadId").string("A1B2C3");
  w.key("eventType").string(e.eventType);
  w.key("instanceName").string("Radarr").key("applicationUrl").string("");
  w.endObject();
  return out;
}

std::string radarrTestBody() {
  // Raw literals keep both backslashes, so the JSON escape decodes to C:\testpath. The pieces join
  // with no space or line feed between them.
  return R"({"movie":{"id":1,"title":"Test Title","year":1970,"releaseDate":"1970-01-01",)"
         R"("folderPath":"C:\\testpath","tmdbId":0,"tags":["test-tag"]},)"
         R"("remoteMovie":{"tmdbId":1234,"imdbId":"5678","title":"Test title","year":1970},)"
         R"("release":{"quality":"Test Quality","qualityVersion":1,"releaseGroup":"Test Group",)"
         R"("releaseTitle":"Test Title","indexer":"Test Indexer","size":9999999},)"
         R"("eventType":"Test","instanceName":"Radarr","applicationUrl":""})";
}

RadarrWebhookCall radarrWebhookCall(std::string body, WebhookToken where, std::string_view token) {
  RadarrWebhookCall call{.target = "/hooks/radarr", .body = std::move(body)};
  call.headers.emplace_back("Content-Type", "application/json");
  const auto query = [&](std::string_view name) {
    // Percent-encoding keeps the token in one piece: "a+b&c" is sent as "a%2Bb%26c", where a bare
    // '&' would end the value early. The "?" relies on the target having no query yet, so this may
    // run only once for a call.
    call.target += fmt::format("?{}={}", name, boost::urls::encode(token, boost::urls::unreserved_chars));
  };
  switch (where) {
    case WebhookToken::kNone:
      break;
    case WebhookToken::kHalvoHeader:
      call.headers.emplace_back("X-Halvo-Token", std::string(token));
      break;
    case WebhookToken::kBearer:
      call.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
      break;
    case WebhookToken::kBasicPassword:
      // The token is the password of the user "radarr": "abc" is sent as the Base64 of
      // "radarr:abc". Basic credentials split at the first colon, so a token may contain colons
      // itself.
      call.headers.emplace_back(
          "Authorization", "Basic " + platform::base64Encode(fmt::format("radarr:{}", token)));
      break;
    case WebhookToken::kQueryToken:
      query("token");
      break;
    case WebhookToken::kQueryT:
      query("t");
      break;
  }
  return call;
}

platform::Result<platform::http::ClientResponse> sendRadarrWebhook(const platform::Context& ctx,
                                                                   std::string_view baseURL,
                                                                   const RadarrWebhookCall& call) {
  platform::http::Client client(platform::http::ClientOptions{});
  // The target starts with a slash, so a base URL ending in one would give "//hooks/radarr". The
  // call is only read, so the same one can be sent again, for instance to test a repeated
  // delivery.
  platform::http::ClientRequest req{.method = "POST",
                                    .url = std::string(baseURL) + call.target,
                                    .body = call.body};
  for (const auto& [name, value] : call.headers) req.headers.add(name, value);
  return client.send(ctx, std::move(req));
}

}  // namespace halvo::testing
