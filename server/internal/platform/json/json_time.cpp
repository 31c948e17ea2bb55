/*
 * Converts times to and from JSON strings; writeTime checks the year before touching the writer,
 * and jsonDecode assigns only after a successful parse, so a failure leaves either target
 * unchanged.
 */
#include "platform/json/json_time.h"

#include "platform/json/json.h"

namespace halvo::platform {

Status writeTime(json::Writer& w, const Time& t) {
  auto year = t.year();
  if (year < 0 || year > 9999) {
    return Fail(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]");
  }
  w.string(t.formatRFC3339Nano());
  return Ok();
}

Status jsonDecode(const json::Value& v, Time& out) {
  if (v.isNull()) return Ok();
  // Go reads the bytes between the quotes as they are, without resolving escapes.
  std::string_view raw = v.raw();
  // The size check also keeps `raw.size() - 2` below from wrapping around.
  if (!v.isString() || raw.size() < 2)
    return Fail("Time.UnmarshalJSON: input is not a JSON string");
  auto t = Time::parseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t) return std::unexpected(t.error());
  out = *t;
  return Ok();
}

std::string jsonTypeName(const Time*) { return "time.Time"; }

}  // namespace halvo::platform
