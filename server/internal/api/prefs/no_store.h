// What the area's store steps fail with in a gateway built without a store (some tests build
// one so): each endpoint then answers its own failure.
#pragma once

#include "platform/core/error.h"

namespace halvo::api {

inline const platform::Error kNoStore = platform::Error::sentinel("no store configured");

}  // namespace halvo::api
