// Viewer preferences and themes: a viewer's settings document shared by all of that viewer's
// televisions (GET and PUT "/v1/preferences"), the viewer's resolved theme (GET "/v1/theme"),
// and the console's view of both: a viewer's settings history with its restore, and the themes
// a viewer may choose.
//
// Other areas read through this one: playback and subtitle search the viewer's subtitle choice
// (subtitlePreferenceFor), the service status the document's revision and the theme summary
// (preferenceRevisionFor, themeStatusFor); the console's accounts page the document as answered
// (payloadFor).
//
// No state of its own: every call reads the store, the feature policy and the clock. Two
// televisions saving at once are kept apart by the store's per-viewer locked write, which
// accepts only the revision the writer last saw; the loser is answered 409 with the winner's
// document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "api/status/status_sources.h"
#include "platform/core/timeutil.h"
#include "prefs/prefs.h"
#include "store/preferences.h"
#include "store/sessions.h"
#include "themes/themes.h"

namespace halvo::api {

class FeatureSwitches;
class RouteTable;

// Whether the viewer wants subtitles at all, and in which language ("auto": no preference), as
// playback and subtitle search read it.
struct SubtitlePreference {
  bool Enabled = true;
  std::string Language = "auto";
};

// The caps on the bodies of the viewer's save and the console's theme write.
inline constexpr std::uint64_t kPreferencesBodyLimit = 65536;
inline constexpr std::uint64_t kThemesBodyLimit = 8192;
// Revisions the console's history lists.
inline constexpr int kAdminHistoryRevisions = 60;

class PrefsArea {
 public:
  // Without a store every reader gives the defaults and every endpoint answers its failure.
  PrefsArea(Gateway& gateway, const FeatureSwitches& features, store::Store* store);
  PrefsArea(const PrefsArea&) = delete;
  PrefsArea& operator=(const PrefsArea&) = delete;

  // GET and PUT /v1/preferences, GET /v1/theme; the console's history, restore and theme
  // write.
  void routes(RouteTable& r);

  // The viewer's subtitle choice: the catalogue defaults (on, "auto") without a user or after a
  // failed read (WARN "subtitle preference unavailable").
  SubtitlePreference subtitlePreferenceFor(const Context& ctx, const store::Session& session) const;
  // The viewer's stored revision; 0 without a user or after a failed read (WARN "preference
  // revision unavailable").
  std::int64_t preferenceRevisionFor(const Context& ctx, const store::Session& session) const;
  // The viewer's theme as of now (see themeFor) as the service status summarises it.
  ThemeStatus themeStatusFor(const Context& ctx, const store::Session& session) const;
  // The viewer's theme as of now: the `themeId` preference within the allowlist, under a
  // seasonal theme while "seasonal_themes" is on (with its decoration while
  // "seasonal_decorations" is on); the seasons follow the household's calendar
  // (HALVO_TIMEZONE). A failed read of the document keeps "midnight" (WARN "theme
  // preference unavailable"); a failed read of the allowlist allows everything (WARN "theme
  // allowlist unavailable").
  themes::ResolvedTheme themeFor(const Context& ctx, const store::Session& session) const;

  // A stored document as the answer carries it.
  static prefs::Response payloadFor(const store::UserPreferences& stored);

 private:
  void handlePreferences(ResponseWriter& w, Request& req, store::Session session);
  void getPreferences(ResponseWriter& w, Request& req, const store::Session& session);
  void putPreferences(ResponseWriter& w, Request& req, const store::Session& session);
  void handleTheme(ResponseWriter& w, Request& req, store::Session session);
  void handleAdminPreferenceHistory(ResponseWriter& w, Request& req);
  void handleAdminRestorePreferences(ResponseWriter& w, Request& req);
  void handleAdminUserThemes(ResponseWriter& w, Request& req);

  // Records that the session's television now holds `revision`; a failure is only logged
  // (WARN "preference acknowledgement not recorded").
  void recordPreferenceAck(const Context& ctx, const store::Session& session,
                           std::int64_t revision) const;

  Gateway& gateway_;
  const FeatureSwitches& features_;
  store::Store* store_;
};

// --- the console's history (preference_history.cpp), apart for its tests
// ----------------------------------

// One listed revision. JSON members in this order: "revision", "source", "author", "deviceId"
// and "clientVersion" (left out when empty), "restoredFrom" (left out when 0), "createdAt",
// "current", "changes", "initial", "preferences", "acks".
struct AdminRevision {
  store::PreferenceRevision Stored;
  std::string Author;
  bool Current = false;
  std::vector<prefs::Change> Changes;
  bool Initial = false;
  prefs::Document Preferences;
};

// One television's adoption. JSON members in this order: "deviceId", "name", "clientVersion"
// (left out when empty), "lastSeen", "signedOut", "revision", "ackedAt" (left out when none),
// "behind", "never".
struct AdminDevice {
  std::string DeviceID;
  std::string Name;
  std::string ClientVersion;
  platform::Time LastSeen;
  bool SignedOut = false;
  std::int64_t Revision = 0;
  std::optional<platform::Time> AckedAt;
  std::int64_t Behind = 0;
  bool Never = false;
};

// The listed revisions (newest first) with their authors, change lists against the next older
// listed one, and the current and initial marks.
std::vector<AdminRevision> adminRevisions(std::vector<store::PreferenceRevision> history,
                                          std::int64_t current);
// The account's signed-in televisions, then the signed-out ones that acknowledged a revision;
// larger `behind` first within each, then by name without case.
std::vector<AdminDevice> adminPreferenceDevices(
    const std::vector<store::HalvoDevice>& signedIn,
    const std::map<std::string, store::PreferenceDeviceState>& states, std::int64_t current);

platform::Status writeJSON(platform::json::Writer& w, const AdminRevision& r);
platform::Status writeJSON(platform::json::Writer& w, const AdminDevice& d);

}  // namespace halvo::api
