// The client of Tracearr's public HTTP API (version 1), the outside service that records the
// household's viewing history across every player: pages of viewing sessions (Page), pages of
// Tracearr users (Users), and the recent sessions of one user gathered over several pages
// (History, the recommendation engine's Tracearr source).
//
// Built once at start-up when HALVO_TRACEARR_URL is set and shared by every thread: it holds
// its settings and a connection pool of its own (10 idle connections, 5 per host, closed after
// 90 s idle) and nothing else, takes no lock, logs nothing and never retries. One time limit
// (HALVO_UPSTREAM_TIMEOUT) covers each whole exchange, body included; the caller's context
// cancels it too.
//
// Every request is a GET with `Authorization: Bearer <key>` and `Accept: application/json`,
// its query "page", "pageSize" and, when a server id is configured, "serverId", keys sorted
// ("page=2&pageSize=100&serverId=abc").
//
// Failures of Page (of Users, with "users" for "history" and a 1 MiB cap for 4 MiB):
//   - no answer (refused, the time limit, the caller's cancellation): "tracearr history:
//     <cause>", the cause kept for Error::is (ErrCanceled, ErrDeadlineExceeded, ...);
//   - a status outside 200-299: an APIError, "tracearr history: status %d: %s" with at most the
//     first 1,024 bytes of the body, trimmed;
//   - a 2xx body whose first JSON value, within its first 4 MiB, does not decode into a page (a
//     body the cap cuts short included): "tracearr history: decode: <cause>". Bytes after the
//     first JSON value are not read.
// No error carries the API key, which travels only in its header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "tracearr/session.h"

namespace halvo::tracearr {

using platform::Context;
using platform::Result;

// The most of a history page's body read and decoded.
inline constexpr std::size_t kMaxHistoryBytes = std::size_t{4} << 20;
// The most of a user page's body read and decoded.
inline constexpr std::size_t kMaxUsersBytes = std::size_t{1} << 20;
// The most of an error answer's body kept in APIError::Body.
inline constexpr std::size_t kErrorBodyLimit = 1024;
// History reads pages of this size, at most kHistoryPages of them.
inline constexpr int kHistoryPageSize = 100;
inline constexpr int kHistoryPages = 10;

// An answer with a status outside 200-299. message(): "tracearr <what>: status %d: %s" with the
// beginning of Body (platform::excerpt: at most 200 bytes, "…" when cut), so that no log line
// quotes a whole error page.
struct APIError : platform::ErrorDetail {
  APIError(std::string what, int status, std::string body)
      : What(std::move(what)), StatusCode(status), Body(std::move(body)) {}
  std::string message() const override;

  std::string What;  // "history" or "users"
  int StatusCode;
  std::string Body;  // at most the first 1,024 bytes of the body, surrounding white space removed
};

// "meta" of a page: only Total is read by the gateway.
struct PageMeta {
  std::int64_t Total = 0;  // "total": sessions (users) Tracearr holds for the query
  std::int64_t Page = 0;   // "page"
  std::int64_t PageSize = 0;  // "pageSize"
};

// One page of history: "data" and "meta".
struct Page {
  std::vector<Session> Data;
  PageMeta Meta;
};

// One Tracearr user.
struct User {
  std::string ID;                // "id"
  std::string Username;          // "username"
  std::int64_t SessionCount = 0;  // "sessionCount"
  friend bool operator==(const User&, const User&) = default;
};

// One page of users: "data" and "meta".
struct UserPage {
  std::vector<User> Data;
  PageMeta Meta;
};

const platform::json::Binding<SessionUser>& jsonBinding(const SessionUser*);
const platform::json::Binding<Session>& jsonBinding(const Session*);
const platform::json::Binding<PageMeta>& jsonBinding(const PageMeta*);
const platform::json::Binding<tracearr::Page>& jsonBinding(const tracearr::Page*);
const platform::json::Binding<User>& jsonBinding(const User*);
const platform::json::Binding<UserPage>& jsonBinding(const UserPage*);

// Reads one FlexibleInt64 from the member's JSON value (see session.h).
platform::Status decodeFlexibleInt64(const platform::json::Value& v, FlexibleInt64& out);

class Client {
 public:
  // New: the base address (surrounding white space and every trailing "/" removed), the API
  // key and the server id (both trimmed; an empty server id means every server) and the time
  // limit of each whole exchange. Sends nothing and never fails; an unusable address shows as
  // the failure of each call.
  Client(std::string_view baseURL, std::string_view apiKey, std::string_view serverID,
         std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  // The trimmed server id given at construction; empty means every server.
  const std::string& ConfiguredServerID() const { return serverID_; }

  // GET /api/v1/public/history: one page of viewing sessions, most recent first.
  Result<tracearr::Page> Page(const Context& ctx, int page, int pageSize) const;
  // GET /api/v1/public/users: one page of Tracearr users.
  Result<UserPage> Users(const Context& ctx, int page, int pageSize) const;

  // Up to `limit` (0 or less: 100) sessions of one user, in the order met: pages 1 to 10 of
  // 100 are read while fewer than `limit` are in hand, keeping each session whose user name,
  // trimmed, equals `username` trimmed under Unicode case folding; reading ends after the page
  // that covers meta.total (a total of 0 or less ends after page 1) or after an empty page.
  // Page's errors come back unchanged, and then no session. No request, no session and no
  // error for a blank user name or a client without address or key.
  Result<std::vector<Session>> History(const Context& ctx, std::string_view username,
                                       int limit) const;

 private:
  platform::http::ClientRequest request(std::string_view path, int page, int pageSize) const;
  // Sends the request and reads the first JSON value of a 2xx body within `cap` bytes.
  Result<platform::json::Document> exchange(const Context& ctx, std::string_view what,
                                            platform::http::ClientRequest req,
                                            std::size_t cap) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string serverID_;
  mutable platform::http::Client http_;
};

}  // namespace halvo::tracearr
