// A request body read through its route's cap and decoded into a record with a JSON binding.
#pragma once

#include "api/respond.h"
#include "platform/json/decode.h"

namespace halvo::api {

// The first JSON value of the body decoded into `out`; false when the body runs past its route's
// cap, is not JSON, or does not decode.
template <class T>
bool decodeJSONBody(platform::http::Request& req, T& out) {
  auto doc = readJSONBody(req);
  return doc && platform::json::decode(doc->root(), out).has_value();
}

}  // namespace halvo::api
