/*
 * Writes the console's session views as JSON objects onto a writer supplied by the caller, so an
 * object can stand alone or nest inside another, as the versions do in clients and devices. Each
 * overload opens its object, adds its members in a fixed order and closes it. A member that fails
 * ends the call at once and leaves the object open, so output must be discarded after an error.
 */
#include "store/sessions_json.h"

#include "platform/json/json.h"
#include "store/detail.h"

namespace halvo::store {

namespace {

// Keeps an absent history apart from an empty list: no value writes null, while a present vector
// goes through the list helper.
platform::Status versionsMember(platform::json::Writer& w,
                                const std::optional<std::vector<DeviceVersion>>& versions) {
  if (!versions) {
    w.key("versions").null();
    return w.status();
  }
  return detail::listMember(w, "versions", *versions);
}

// An empty list becomes [] and not null, so readers get an array either way. Writer errors are not
// returned here; callers pick them up from w.status() at the end.
void texts(platform::json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

}  // namespace

platform::Status writeJSON(platform::json::Writer& w, const DeviceVersion& v) {
  w.beginObject().key("version").string(v.Version);
  if (auto st = detail::timeMember(w, "firstSeen", v.FirstSeen); !st) return st;
  if (auto st = detail::timeMember(w, "lastSeen", v.LastSeen); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const KnownUser& u) {
  w.beginObject().key("id").string(u.ID).key("username").string(u.Username);
  if (auto st = detail::timeMember(w, "lastSeen", u.LastSeen); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const KnownClient& c) {
  w.beginObject()
      .key("deviceId")
      .string(c.DeviceID)
      .key("deviceName")
      .string(c.DeviceName)
      .key("username")
      .string(c.Username)
      .key("version")
      .string(c.Version)
      .key("protocol")
      .string(c.Protocol);
  texts(w, "capabilities", c.Capabilities);
  if (auto st = detail::timeMember(w, "lastSeen", c.LastSeen); !st) return st;
  if (auto st = versionsMember(w, c.Versions); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const HalvoDevice& d) {
  w.beginObject()
      .key("id")
      .string(d.ID)
      .key("name")
      .string(d.Name)
      .key("version")
      .string(d.Version)
      .key("protocol")
      .string(d.Protocol);
  texts(w, "capabilities", d.Capabilities);
  if (auto st = detail::timeMember(w, "signedInAt", d.SignedInAt); !st) return st;
  if (auto st = detail::timeMember(w, "lastSeen", d.LastSeen); !st) return st;
  if (auto st = versionsMember(w, d.Versions); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
