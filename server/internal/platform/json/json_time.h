// Times in JSON as Go's time.Time writes and reads them: an RFC 3339 string with the
// fraction of a second only where it is not zero, in the time's own offset ("Z" for UTC);
// the zero time is "0001-01-01T00:00:00Z".
//
// Decoding goes through json_decode.h's custom-decoder hook, so a platform::Time field of a
// Binding just works.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform {

namespace json {
class Writer;
class Value;
}  // namespace json

// Writes `t` as a JSON string. A year outside 0..9999 cannot be written: the result is Go's
// "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of
// range [0,9999]" and nothing is written (the document must then not be used).
Status writeTime(json::Writer& w, const Time& t);

// Go's Time.UnmarshalJSON: null leaves `out` as it was; a string is read as RFC 3339 (parse
// errors as Time::parseRFC3339 gives them); anything else fails with
// "Time.UnmarshalJSON: input is not a JSON string". An error ends the decoding.
Status jsonDecode(const json::Value& v, Time& out);
std::string jsonTypeName(const Time*);

}  // namespace halvo::platform
