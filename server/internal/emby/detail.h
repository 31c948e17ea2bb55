// Internal helpers of the emby package, shared by its source files. Not for other packages.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/json/decode.h"

namespace halvo::emby {

struct AuthUser;
struct AuthResult;
struct UserPolicy;
struct User;
struct Device;
struct DevicesResult;
struct SummaryUserData;
struct Summary;
struct ItemsResult;
struct ItemsPage;
struct MediaStream;
struct MediaSourceInfo;
struct PlaybackInfo;

// Decoding bindings of the client's records (defined in client.cpp).
const platform::json::Binding<AuthUser>& jsonBinding(const AuthUser*);
const platform::json::Binding<AuthResult>& jsonBinding(const AuthResult*);
const platform::json::Binding<UserPolicy>& jsonBinding(const UserPolicy*);
const platform::json::Binding<User>& jsonBinding(const User*);
const platform::json::Binding<Device>& jsonBinding(const Device*);
const platform::json::Binding<DevicesResult>& jsonBinding(const DevicesResult*);
const platform::json::Binding<SummaryUserData>& jsonBinding(const SummaryUserData*);
const platform::json::Binding<Summary>& jsonBinding(const Summary*);
const platform::json::Binding<ItemsResult>& jsonBinding(const ItemsResult*);
const platform::json::Binding<ItemsPage>& jsonBinding(const ItemsPage*);
// Defined in playback.cpp.
const platform::json::Binding<MediaStream>& jsonBinding(const MediaStream*);
const platform::json::Binding<MediaSourceInfo>& jsonBinding(const MediaSourceInfo*);
const platform::json::Binding<PlaybackInfo>& jsonBinding(const PlaybackInfo*);

}  // namespace halvo::emby

namespace halvo::emby::detail {

// Sets a JSON request body with its Content-Type (after the identification headers).
inline void setJSONBody(platform::http::ClientRequest& req, std::string body) {
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json");
}

// Reads the first JSON value of an answer body, as a streaming decoder does: what follows the
// value is not looked at; an empty body fails with "EOF" and a cut one with "unexpected EOF".
platform::Result<platform::json::Document> firstValue(std::string_view body);

// Decodes the first JSON value of `body` into `out` (members the record does not define are
// ignored; type mismatches fail with the decoder's text).
template <class T>
platform::Status decodeAnswer(std::string_view body, T& out) {
  auto doc = firstValue(body);
  if (!doc) return std::unexpected(doc.error());
  return platform::json::decode(doc->root(), out);
}

}  // namespace halvo::emby::detail
