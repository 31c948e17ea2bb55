// The strict body decoding of the followed-shows and notification-settings bodies.
#pragma once

#include <cstdint>

#include "api/respond.h"
#include "platform/json/decode.h"

namespace halvo::api {

// The most of a followed-shows or notification-settings body each route reads (RouteBody):
// decodeStrict reads through it.
inline constexpr std::uint64_t kStrictBodyLimit = 64 * 1024;

// Decodes one JSON value of the body, read through its route's cap, into `target` (over what it
// holds), refusing members it does not define. Any failure (an empty body, malformed JSON, an
// unknown member, a wrong type, a body over the limit) answers 400 {"error": "invalid request"} and
// gives false.
template <class T>
bool decodeStrict(ResponseWriter& w, Request& req, T& target) {
  auto doc = readJSONBody(req);
  if (!doc || !platform::json::decode(doc->root(), target, {.disallowUnknownFields = true})) {
    writeError(w, 400, "invalid request");
    return false;
  }
  return true;
}

}  // namespace halvo::api
