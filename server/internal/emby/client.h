// The client of the Emby server's HTTP API.
//
// One Client per process, built at start-up and shared by every thread that talks to Emby: the
// device API handlers, the recommendation engine, the For You builder, the library importer and
// the readiness and reachability checks. It is a thin, faithful carrier: items travel as Emby's
// raw JSON bytes, nothing is retried or cached, and all identity comes from the Credentials
// passed with each call.
//
// Every request carries `Accept: application/json`, the `X-Emby-Authorization` identification
// header and, when the credentials hold a token, `X-Emby-Token`. Answers below 400 are decoded
// into the operation's result; answers of 400 and above become an APIError holding the status,
// the first 2048 bytes of the body and the Retry-After header. Transport failures and the end of
// the caller's context come back as the HTTP client reports them (ErrCanceled,
// ErrDeadlineExceeded, platform::http::ErrClientTimeout), unwrapped, so a viewer who went away can be
// told from an unreachable server.
//
// Thread-safe: the client has no mutable state besides its connection pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emby/playback.h"
#include "emby/types.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/http/types.h"
#include "platform/json/json.h"

namespace halvo::emby {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::http::Values;

// An answer of Emby with status 400 or above. Found by kind anywhere in an error chain:
//   if (auto* api = err.as<emby::APIError>()) { ... api->StatusCode ... api->RetryAfter ... }
struct APIError : platform::ErrorDetail {
  APIError(int status, std::string body, std::string retryAfter)
      : StatusCode(status), Body(std::move(body)), RetryAfter(std::move(retryAfter)) {}
  // "emby: status %d: %s" with StatusCode and the beginning of Body (platform::excerpt: at most
  // 200 bytes, "…" when cut), so that no log line quotes a whole error page.
  std::string message() const override;

  int StatusCode;
  std::string Body;        // at most the first 2048 bytes of the answer body, as received
  std::string RetryAfter;  // the answer's Retry-After header, empty when absent
};

// The most of an error body kept in APIError::Body.
inline constexpr std::size_t kErrorBodyLimit = 2048;
// The largest subtitle SubtitleBytes accepts (4 MiB).
inline constexpr std::size_t kSubtitleLimit = std::size_t{4} << 20;

struct AuthUser {
  std::string ID;
  std::string Name;
};

// Emby's answer to a sign-in by name.
struct AuthResult {
  AuthUser User;
  std::string AccessToken;
  std::string ServerID;
};

struct UserPolicy {
  bool IsDisabled = false;
};

// One Emby user, as listed by Users.
struct User {
  std::string ID;
  std::string Name;
  UserPolicy Policy;
};

struct Device {
  std::string ID;                // Emby's own id of the device (what DELETE /Devices takes)
  std::string ReportedDeviceID;  // the id the device announced
};

struct DevicesResult {
  std::vector<Device> Items;
};

struct SummaryUserData {
  std::int64_t PlaybackPositionTicks = 0;
};

// A decoded view of one item, used by the playback handlers.
struct Summary {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Overview;
  std::string SeriesName;
  std::int64_t RunTimeTicks = 0;
  int ParentIndexNumber = 0;
  int IndexNumber = 0;
  SummaryUserData UserData;
};

// Decodes one item's JSON into a Summary; the decoder's error when it does not decode.
Result<Summary> Summarise(std::string_view rawItem);

// The construction settings of the one client (from the gateway's configuration).
struct ClientOptions {
  // Address of the Emby server for the gateway's own calls (HALVO_EMBY_URL).
  std::string baseURL;
  // Address of the same server as a television reaches it (HALVO_EMBY_PUBLIC_URL), used only
  // inside URLs handed to televisions.
  std::string publicURL;
  // Client name announced on calls made for a television (HALVO_CLIENT_NAME).
  std::string clientName = "HlvATV";
  // Client name, and fallback device name, of the gateway's own calls
  // (HALVO_GATEWAY_CLIENT_NAME); "HlvGateway" when blank.
  std::string gatewayClientName = "HlvGateway";
  // The gateway's build version: the version announced when a call names none.
  std::string gatewayVersion;
  // Limit of one whole call, body included (HALVO_UPSTREAM_TIMEOUT).
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// A page of items read in place: Emby's answer parsed once, each element of its "Items" a view
// into that parse (no item's bytes copied, none parsed again). The views live as long as the
// page (Answer keeps the parse).
struct ItemsPage {
  std::vector<platform::json::Value> Items;
  std::int64_t TotalRecordCount = 0;
  std::shared_ptr<const platform::json::Document> Answer;
};

class Client {
 public:
  // Removes every trailing "/" from both addresses (nothing else is normalised) and builds a
  // connection pool of its own: 100 idle connections in all, 20 per host, closed after 90 s
  // idle. Never fails; a malformed address shows up as the failure of each call.
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& publicURL() const { return publicURL_; }

  // --- Sign-in, devices, users -----------------------------------------------------------

  // POST /Users/AuthenticateByName with {"Pw","Username"}; the credentials' device identity is
  // announced, their user id and token are not used. An answer without an access token or a
  // user id fails with "emby: authentication returned no access token".
  Result<AuthResult> Authenticate(const Context& ctx, const Credentials& cred,
                                  std::string_view username, std::string_view password) const;
  // POST /Sessions/Logout: ends the Emby session of the credentials' token.
  Status Logout(const Context& ctx, const Credentials& cred) const;
  // GET /Devices, then DELETE /Devices?Id=<Id> for every listed device whose ReportedDeviceId
  // equals `reportedDeviceID` and whose Id is not empty, in Emby's order. Stops at the first
  // failure (earlier deletions stay done); no match is success.
  Status DeleteDevice(const Context& ctx, const Credentials& cred,
                      std::string_view reportedDeviceID) const;
  // GET /Users.
  Result<std::vector<User>> Users(const Context& ctx, const Credentials& cred) const;

  // --- Items ------------------------------------------------------------------------------

  // GET /Users/{userId}/Items with the caller's query.
  Result<ItemsResult> Items(const Context& ctx, const Credentials& cred, const Values& query) const;
  // The same for a caller that only reads the items: decoded as Items decodes them (the same
  // errors), each item a view into the one parse of the answer.
  Result<ItemsPage> ReadItems(const Context& ctx, const Credentials& cred,
                              const Values& query) const;
  // GET /Users/{userId}/Items/Resume with the caller's query.
  Result<ItemsResult> ResumeItems(const Context& ctx, const Credentials& cred,
                                  const Values& query) const;
  // GET /Shows/NextUp. Sets "UserId" in the caller's query to the credentials' user id first.
  Result<ItemsResult> NextUp(const Context& ctx, const Credentials& cred, Values& query) const;
  // ResumeItems and NextUp read in place, as ReadItems reads Items.
  Result<ItemsPage> ReadResumeItems(const Context& ctx, const Credentials& cred,
                                    const Values& query) const;
  Result<ItemsPage> ReadNextUp(const Context& ctx, const Credentials& cred, Values& query) const;
  // GET /Items/{id}/Similar. Sets "UserId" in the caller's query first.
  Result<ItemsResult> Similar(const Context& ctx, const Credentials& cred, std::string_view id,
                              Values& query) const;
  // GET /Shows/{seriesID}/Episodes. Sets "UserId" in the caller's query first.
  Result<ItemsResult> Episodes(const Context& ctx, const Credentials& cred,
                               std::string_view seriesID, Values& query) const;
  // GET /Users/{userId}/Items/{id}/LocalTrailers. Emby answers a JSON array; the result holds
  // its elements and their number as TotalRecordCount.
  Result<ItemsResult> LocalTrailers(const Context& ctx, const Credentials& cred,
                                    std::string_view id) const;
  // GET /Users/{userId}/Items/{id}, with "Fields" when `fields` is not empty. The item's JSON
  // exactly as Emby sent it.
  Result<std::string> Item(const Context& ctx, const Credentials& cred, std::string_view id,
                           std::string_view fields) const;

  // --- User data ---------------------------------------------------------------------------

  // POST (true) or DELETE (false) /Users/{userId}/FavoriteItems/{id}; Emby's JSON answer (the
  // item's user data) unchanged. An empty or undecodable answer is a failure.
  Result<std::string> SetFavorite(const Context& ctx, const Credentials& cred, std::string_view id,
                                  bool favorite) const;
  // POST (true) or DELETE (false) /Users/{userId}/PlayedItems/{id}; as SetFavorite.
  Result<std::string> SetPlayed(const Context& ctx, const Credentials& cred, std::string_view id,
                                bool played) const;
  // POST /Users/{userId}/Items/{id}/HideFromResume?Hide=true; Emby's JSON answer unchanged.
  Result<std::string> HideFromResume(const Context& ctx, const Credentials& cred,
                                     std::string_view id) const;
  // POST /Items/{id}/Refresh with a metadata refresh that keeps images and existing metadata.
  Status RefreshItem(const Context& ctx, const Credentials& cred, std::string_view id) const;

  // --- Playback ----------------------------------------------------------------------------

  // POST /Items/{id}/PlaybackInfo?IsPlayback=true&UserId=... with the device profile built from
  // `caps` (see playback.h). `subtitleStreamIndex` is sent when given, whatever its value;
  // `playSessionID` when not empty. With `forceTranscode` the profile allows only an H.264/AAC
  // HLS transcode and direct play, direct stream and video stream copy are switched off.
  Result<emby::PlaybackInfo> PlaybackInfo(const Context& ctx, const Credentials& cred,
                                          std::string_view id, std::int64_t startTicks,
                                          std::optional<int> subtitleStreamIndex,
                                          std::string_view playSessionID, bool forceTranscode,
                                          const PlaybackCapabilities& caps) const;
  // POST /Sessions/Playing ("started"), /Sessions/Playing/Progress ("progress") or
  // /Sessions/Playing/Stopped ("stopped") with the JSON report. Any other phase fails with
  // "emby: unknown playback phase %q" before anything is sent.
  Status ReportPlayback(const Context& ctx, const Credentials& cred, std::string_view phase,
                        std::string_view id, std::string_view mediaSourceID,
                        std::string_view playSessionID, std::string_view playMethod,
                        std::string_view eventName, std::int64_t positionTicks,
                        bool isPaused) const;

  // --- Bytes and streams -------------------------------------------------------------------

  // GET /Items/{id}/Images/{imageType} with the caller's query. Below 400 the open answer: the
  // caller reads its headers, streams its body and closes it; the client's time limit keeps
  // running meanwhile. 400 and above: an APIError (the body is read up to 2048 bytes and
  // closed).
  Result<platform::http::ClientStream> ImageResponse(const Context& ctx, const Credentials& cred,
                                               std::string_view id, std::string_view imageType,
                                               const Values& query) const;
  // GET /Videos/{id}/index.bif?Width=<width> with "Range: bytes=<from>-<to>" (inclusive
  // offsets). Appends at most to - from + 1 bytes of the answer (206 or 200 alike) to `out`;
  // with `to` below `from` the request still goes out and its status is judged, but nothing is
  // read. A read failure is returned with the bytes read
  // until then left in `out`. A negative `from` fails before anything is sent. The length is
  // never used to reserve memory: only bytes that arrive are stored.
  Status TrickplayBytes(const Context& ctx, const Credentials& cred, std::string_view id, int width,
                        std::int64_t from, std::int64_t to, std::string& out) const;
  // GET /Videos/{id}/{mediaSourceID, else id}/Subtitles/{index}/Stream.srt. Appends the
  // subtitle (at most 4 MiB) to `out`; a longer one fails with "emby: subtitle file larger than
  // 4 MiB" and appends nothing, never a cut file. A read failure is returned with the bytes
  // read until then left in `out`.
  Status SubtitleBytes(const Context& ctx, const Credentials& cred, std::string_view id,
                       std::string_view mediaSourceID, int index, std::string& out) const;

  // GET /System/Info/Public as the gateway itself, without a token. Success when Emby answers
  // below 400.
  Status Ping(const Context& ctx) const;

  // --- URLs handed to televisions (nothing is sent) -----------------------------------------

  // publicURL + "/Videos/{id}/stream?DeviceId=...&api_key=<token>&static=true".
  std::string StreamURL(const Credentials& cred, std::string_view id) const;
  // An absolute URL for a delivery path or URL that Emby returned: a relative path is joined to
  // publicURL; the viewer's token is added as "api_key" (query re-encoded, keys sorted) when
  // the URL has no non-empty api_key and it is relative or on Emby's own origin (base or
  // public address). A URL on another host is returned without the token. Blank gives "".
  std::string DeliveryURL(const Credentials& cred, std::string_view delivery) const;
  // DeliveryURL of "/Videos/{id}/{mediaSourceID, else id}/Subtitles/{index}/Stream.{ext}" with
  // `extension` ("vtt" when blank; used untrimmed otherwise).
  std::string SubtitleURL(const Credentials& cred, std::string_view id,
                          std::string_view mediaSourceID, int index,
                          std::string_view extension = {}) const;

  // The X-Emby-Authorization value for these credentials (exposed for tests).
  std::string authorization(const Credentials& cred) const;

 private:
  // A request to baseURL + path (+ "?" + the sorted query when it has keys) with the
  // identification headers.
  platform::http::ClientRequest newRequest(std::string method, std::string_view path, const Values* query,
                                     const Credentials& cred) const;
  // Sends `req` and judges the answer: below 400 the body (capped by the client), 400 and above
  // an APIError.
  Result<std::string> send(const Context& ctx, platform::http::ClientRequest req) const;
  // send(), then the body is dropped.
  Status call(const Context& ctx, platform::http::ClientRequest req) const;
  // Opens `req`; a status of 400 or above becomes an APIError (the stream is closed).
  Result<platform::http::ClientStream> open(const Context& ctx, platform::http::ClientRequest req) const;
  Result<ItemsResult> items(const Context& ctx, const Credentials& cred, std::string_view path,
                            const Values* query) const;
  Result<ItemsPage> readItems(const Context& ctx, const Credentials& cred, std::string_view path,
                              const Values* query) const;
  Result<std::string> raw(const Context& ctx, platform::http::ClientRequest req) const;
  std::string userPath(const Credentials& cred) const;

  std::string baseURL_;
  std::string publicURL_;
  std::string clientName_;
  std::string gatewayClientName_;
  std::string gatewayVersion_;
  mutable platform::http::Client http_;
};

}  // namespace halvo::emby
