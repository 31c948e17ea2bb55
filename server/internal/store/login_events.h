// Records of the sign-in history (the `login_events` table): every attempt at the device API,
// refused ones included, as it was at the moment of the attempt. The operations on them are
// methods of Store (store.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One attempt. A refused attempt has no EmbyUserID; Username is the name as typed.
// JSON: "id", "occurredAt", "embyUserId", "username", "deviceId", "deviceName",
// "clientVersion", "clientProtocol", "ipAddress", "success", "method", "failureReason" (left
// out when empty), "newDevice".
struct LoginEvent {
  std::int64_t ID = 0;
  platform::Time OccurredAt;
  std::string EmbyUserID;
  std::string Username;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientVersion;
  std::string ClientProtocol;
  std::string IPAddress;
  bool Success = false;
  std::string Method;
  std::string FailureReason;
  bool NewDevice = false;
};

// The filter shared by the sign-in reports (no JSON form). Texts are trimmed and count as set
// when something is left; From is inclusive and To exclusive (the zero time: unset); Outcome
// is exactly "success" or "failure" to filter, anything else filters nothing. Limit and Offset
// are read by LoginEvents only.
struct LoginFilter {
  std::string EmbyUserID;
  std::string DeviceID;
  std::string IPAddress;
  std::string Query;  // case-insensitive substring of user name, device name or address
  platform::Time From;
  platform::Time To;
  std::string Outcome;
  std::string Method;
  int Limit = 0;
  int Offset = 0;
};

// JSON: "events" (never null), "total", "limit", "offset".
struct LoginPage {
  std::vector<LoginEvent> Events;
  std::int64_t Total = 0;
  int Limit = 0;
  int Offset = 0;
};

// JSON: "deviceId", "deviceName", "embyUserId", "username", "clientVersion", "logins",
// "failures", "firstLogin", "lastLogin", "lastIp", "distinctIps", "loginsToday".
struct LoginDeviceSummary {
  std::string DeviceID;
  std::string DeviceName;
  std::string EmbyUserID;
  std::string Username;
  std::string ClientVersion;
  std::int64_t Logins = 0;
  std::int64_t Failures = 0;
  platform::Time FirstLogin;  // zero when the device never got in
  platform::Time LastLogin;
  std::string LastIP;
  std::int64_t DistinctIPs = 0;
  std::int64_t LoginsToday = 0;
};

// JSON: "day" ("YYYY-MM-DD"), "logins", "failures", "devices".
struct LoginDay {
  std::string Day;
  std::int64_t Logins = 0;
  std::int64_t Failures = 0;
  std::int64_t Devices = 0;
};

// JSON: "ipAddress", "logins", "failures", "firstSeen", "lastSeen".
struct LoginAddress {
  std::string IPAddress;
  std::int64_t Logins = 0;
  std::int64_t Failures = 0;
  platform::Time FirstSeen;
  platform::Time LastSeen;
};

// JSON: "logins", "failures", "devices", "users", "addresses", "first", "last".
struct LoginTotals {
  std::int64_t Logins = 0;
  std::int64_t Failures = 0;
  std::int64_t Devices = 0;
  std::int64_t Users = 0;
  std::int64_t Addresses = 0;
  platform::Time First;  // zero for an empty history
  platform::Time Last;
};

// What signed in as one user name (SignInSources): the addresses of its successful sign-ins
// and the device ids of those and of its live sessions, each most recent first. No JSON form.
struct SignInSources {
  std::vector<std::string> Addresses;  // as recorded: an address's text, or "unknown"
  std::vector<std::string> DeviceIDs;
};

// The JSON forms above; an error only for a time that cannot be written (see json_time.h).
platform::Status writeJSON(platform::json::Writer& w, const LoginEvent& e);
platform::Status writeJSON(platform::json::Writer& w, const LoginPage& p);
platform::Status writeJSON(platform::json::Writer& w, const LoginDeviceSummary& s);
platform::Status writeJSON(platform::json::Writer& w, const LoginDay& d);
platform::Status writeJSON(platform::json::Writer& w, const LoginAddress& a);
platform::Status writeJSON(platform::json::Writer& w, const LoginTotals& t);

}  // namespace halvo::store
