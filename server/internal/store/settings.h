// Settings documents: operator settings that change at run time, one JSON document per row of
// `app_settings`. Records, their defaults and normalisers; reading and writing them are
// methods of Store (store.h).
//
// The JSON form shared by all documents: members under the names noted below, in that order;
// times as RFC 3339 with fractional seconds only where not zero (updatedAt stamps in UTC,
// other times keep the offset they were given with, an unset time is
// "0001-01-01T00:00:00Z"); on reading, unknown members are ignored and missing ones take their
// empty value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
template <class T>
class Binding;
}

namespace halvo::store {

// --- hero policy ("hero_policy") ------------------------------------------------------------

// One scheduled hero title. JSON: "id", "itemId", "startAt", "endAt", "weekdays" (left out
// when empty), "priority", "userId" (left out when empty), "enabled".
struct HeroSchedule {
  std::string ID;
  std::string ItemID;
  platform::Time StartAt;
  platform::Time EndAt;  // strictly after StartAt
  // 0 Sunday to 6 Saturday; empty means every day. Read as 64-bit numbers, so that a wild
  // value is dropped by the normaliser rather than failing the whole document.
  std::vector<std::int64_t> Weekdays;
  std::int64_t Priority = 0;  // -1000 to 1000
  std::string UserID;         // empty: every viewer
  bool Enabled = false;
};

// What the home screen's hero row features. JSON: "pinnedItemIds", "pinnedMovieIds" (left out
// when empty; an older name of the pins, only read), "primeSubtitle", "updatedAt",
// "schedules".
struct HeroPolicy {
  std::vector<std::string> PinnedItemIDs;  // at most 4
  std::vector<std::string> LegacyPinnedMovieIDs;
  std::string PrimeSubtitle;  // at most 160 characters
  platform::Time UpdatedAt;
  std::vector<HeroSchedule> Schedules;
};

inline constexpr std::size_t kMaxHeroPins = 4;
inline constexpr std::size_t kMaxPrimeSubtitleChars = 160;
inline constexpr std::int64_t kMaxHeroPriority = 1000;

// Pins from PinnedItemIDs (or, when that list is empty, the legacy list), trimmed, without
// empty ones and repeats, the first 4; the legacy list emptied; PrimeSubtitle trimmed and cut
// to 160 code points; schedules with ids trimmed, kept only with an id and item, a new id
// and an end after the start, priority clamped, weekdays 0-6 once each. Never fails.
HeroPolicy normalizeHeroPolicy(HeroPolicy policy);

// --- MDBList settings ("mdblist_settings") --------------------------------------------------

// Whether external ratings are fetched from MDBList, with which key, showing which sources.
// JSON: "enabled", "apiKey", "sources", "updatedAt". The key is sealed at rest.
struct MDBListSettings {
  bool Enabled = false;
  std::string APIKey;
  std::vector<std::string> Sources;  // known names, lower case, once each, never empty
  platform::Time UpdatedAt;
};

// True when `source`, trimmed and lower-cased, is one of the 14 known rating sources.
bool ValidMDBListSource(std::string_view source);
// A fresh copy of the 14 known source names in their default order.
std::vector<std::string> MDBListSources();
// Disabled, no key, all 14 sources.
MDBListSettings DefaultMDBListSettings();
// Key trimmed; sources trimmed, lower-cased, known and once each, else all 14.
MDBListSettings normalizeMDBListSettings(MDBListSettings settings);

// --- feature policy ("feature_policy") ------------------------------------------------------

// The state a feature policy write replaced. JSON: "overrides", "safeMode", "revision",
// "updatedAt".
struct FeaturePolicySnapshot {
  std::map<std::string, bool> Overrides;
  bool SafeMode = false;
  std::int64_t Revision = 0;
  platform::Time UpdatedAt;
};

// The operator's switches over the feature flags. JSON: "overrides" (an object, never
// absent), "safeMode", "revision", "updatedAt", "previous" (left out when absent). The store
// keeps whatever flag names it is given.
struct FeaturePolicy {
  std::map<std::string, bool> Overrides;
  bool SafeMode = false;
  std::int64_t Revision = 0;  // 0 until the first write, then +1 per write
  platform::Time UpdatedAt;
  std::optional<FeaturePolicySnapshot> Previous;
};

// No overrides, safe mode off, revision 0, no previous state.
FeaturePolicy DefaultFeaturePolicy();
// Nothing to do in this representation (an absent overrides object already reads as empty);
// kept so that every document has its normaliser at the same places.
FeaturePolicy normalizeFeaturePolicy(FeaturePolicy policy);

// --- playback policy ("playback_policy") ----------------------------------------------------

// The pre-roll before playback. JSON: "prerollEnabled", "prerollDurationMs", "updatedAt".
struct PlaybackPolicy {
  bool PrerollEnabled = false;
  std::int64_t PrerollDurationMs = 0;  // 1000 to 30000 once normalised
  platform::Time UpdatedAt;
};

inline constexpr std::int64_t kDefaultPrerollMs = 6500;
inline constexpr std::int64_t kMinPrerollMs = 1000;
inline constexpr std::int64_t kMaxPrerollMs = 30000;

// Pre-roll enabled, 6500 ms.
PlaybackPolicy DefaultPlaybackPolicy();
// 0 ms becomes 6500; then clamped into 1000..30000.
PlaybackPolicy normalizePlaybackPolicy(PlaybackPolicy policy);

// --- request policy ("request_policy") ------------------------------------------------------

// Who may make media requests. JSON: "allowedUserIds", "updatedAt". Ids are kept exactly as
// given.
struct RequestPolicy {
  std::vector<std::string> AllowedUserIDs;
  platform::Time UpdatedAt;

  // True when `embyUserId` equals one of the allowed ids byte for byte; nobody when empty.
  bool Allows(std::string_view embyUserId) const;
};

// --- maintenance ("maintenance") ------------------------------------------------------------

// Maintenance mode. JSON: "enabled", "message", "updatedAt".
struct Maintenance {
  bool Enabled = false;
  std::string Message;
  platform::Time UpdatedAt;
};

// --- JSON forms -----------------------------------------------------------------------------
//
// writeJSON writes the document as one JSON object in its member order; it fails only for a
// time whose year is outside 0..9999 (see platform::writeTime), and the text written must
// then not be used. decodeJSON reads a stored text into `out` with Go's decoding rules
// (unknown members ignored, missing ones keep what `out` held, a member of the wrong type
// fails, e.g. "json: cannot unmarshal string into Go struct field ... of type int64"). Neither
// normalises.

platform::Status writeJSON(platform::json::Writer& w, const HeroPolicy& policy);
platform::Status writeJSON(platform::json::Writer& w, const MDBListSettings& settings);
platform::Status writeJSON(platform::json::Writer& w, const FeaturePolicy& policy);
platform::Status writeJSON(platform::json::Writer& w, const PlaybackPolicy& policy);
platform::Status writeJSON(platform::json::Writer& w, const RequestPolicy& policy);
platform::Status writeJSON(platform::json::Writer& w, const Maintenance& maintenance);

// How one schedule decodes (its members as the document names them), for request bodies.
const platform::json::Binding<HeroSchedule>& jsonBinding(const HeroSchedule*);
platform::Status decodeJSON(std::string_view json, HeroPolicy& out);
platform::Status decodeJSON(std::string_view json, MDBListSettings& out);
platform::Status decodeJSON(std::string_view json, FeaturePolicy& out);
platform::Status decodeJSON(std::string_view json, PlaybackPolicy& out);
platform::Status decodeJSON(std::string_view json, RequestPolicy& out);
platform::Status decodeJSON(std::string_view json, Maintenance& out);

}  // namespace halvo::store
