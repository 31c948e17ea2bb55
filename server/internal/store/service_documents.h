// Settings documents of the outside services: the outgoing webhook integrations
// ("integrations"), the subtitle provider settings ("subtitle_policy") and the Tracearr import
// state ("tracearr_import_state"). They are rows of `app_settings` read and written like the
// documents of settings.h (no row gives the default; normalised on read and before write; one
// upsert per write), with two differences: the webhook addresses and the OpenSubtitles key
// and password are sealed at rest (opened on read, sealed on write; a value stored in clear
// is read as it is), and the import state is stored exactly as given, with no normaliser and
// no updatedAt stamp. Reading and writing them are methods of Store (store.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// --- integrations ("integrations") ------------------------------------------------------------

// One outgoing webhook. JSON: "id", "kind", "name", "enabled", "url", "events", "createdAt",
// "updatedAt". The address is a credential: it never leaves the gateway (see Redact).
struct Integration {
  std::string ID;    // required, unique within the list
  std::string Kind;  // "discord" when given empty; any other text is kept untouched
  std::string Name;  // "Discord" when empty; at most 60 characters
  bool Enabled = false;  // always false without an address
  std::string URL;
  std::vector<std::string> Events;  // admin event types; at most 40, non-empty, once each
  platform::Time CreatedAt;         // the console's own times, stored as given
  platform::Time UpdatedAt;
};

// The operator's webhook integrations. JSON: "integrations" (never absent), "updatedAt".
struct IntegrationSettings {
  std::vector<Integration> Integrations;  // at most 20, in the operator's order
  platform::Time UpdatedAt;
};

// An integration as it may leave the gateway: without its address. JSON: "id", "kind",
// "name", "enabled", "events", "createdAt", "updatedAt", "hasUrl", "hint" (left out when
// empty).
struct RedactedIntegration {
  std::string ID;
  std::string Kind;
  std::string Name;
  bool Enabled = false;
  std::vector<std::string> Events;
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
  bool HasURL = false;
  std::string Hint;
};

inline constexpr std::size_t kMaxIntegrations = 20;
inline constexpr std::size_t kMaxIntegrationEvents = 40;
inline constexpr std::size_t kMaxIntegrationNameChars = 60;

// The integration without its address: hasUrl says whether one is set, hint shows a harmless
// part of it (webhookHint).
RedactedIntegration Redact(const Integration& integration);
// What the console may see of a webhook address: "" for a blank one; "…/" and the
// second-to-last path part when that part is 1 to 32 bytes (after one final "/" is
// dropped), which for a webhook ending in an id and a token shows the id and never the token;
// otherwise "configured".
std::string webhookHint(std::string_view address);
// Walking the list in order: ids trimmed, integrations without an id, with an id already kept
// or beyond the 20th kept dropped; an empty kind becomes "discord"; the name trimmed,
// "Discord" when empty, cut to 60 characters; the address trimmed, and without one the
// integration disabled; events trimmed, empty ones and repeats dropped, the first 40 kept.
// Never fails.
IntegrationSettings normalizeIntegrations(IntegrationSettings settings);

// --- subtitle policy ("subtitle_policy") ------------------------------------------------------

// Which subtitle providers search and download may use. JSON: "bazarrEnabled",
// "openSubtitlesEnabled", "openSubtitlesApiKey", "openSubtitlesUsername",
// "openSubtitlesPassword", "updatedAt". The key and the password are sealed at rest; callers
// never log or echo them.
struct SubtitlePolicy {
  bool BazarrEnabled = false;
  bool OpenSubtitlesEnabled = false;  // always false while the key is empty
  std::string OpenSubtitlesAPIKey;    // trimmed
  std::string OpenSubtitlesUsername;  // trimmed
  std::string OpenSubtitlesPassword;  // exactly as given
  platform::Time UpdatedAt;
};

// Bazarr on, OpenSubtitles off, no credentials.
SubtitlePolicy DefaultSubtitlePolicy();
// Key and user name trimmed (the password kept as it is); OpenSubtitles off without a key.
SubtitlePolicy normalizeSubtitlePolicy(SubtitlePolicy policy);

// --- Tracearr import state ("tracearr_import_state") ------------------------------------------

// The outcome of the Tracearr history imports, stored exactly as the caller gives it. JSON:
// "lastIncrementalAt", "lastFullAt" (each left out when unset), "lastError" (left out when
// empty).
struct TracearrImportState {
  std::optional<platform::Time> LastIncrementalAt;  // the last successful import of either kind
  std::optional<platform::Time> LastFullAt;         // the last successful full import
  std::string LastError;                            // the last import's failure, if it failed
};

// --- JSON forms (as in settings.h: writeJSON fails only for an unwritable time; decodeJSON
// follows Go's rules and does not normalise) ---------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const Integration& integration);
platform::Status writeJSON(platform::json::Writer& w, const IntegrationSettings& settings);
platform::Status writeJSON(platform::json::Writer& w, const RedactedIntegration& integration);
platform::Status writeJSON(platform::json::Writer& w, const SubtitlePolicy& policy);
platform::Status writeJSON(platform::json::Writer& w, const TracearrImportState& state);

platform::Status decodeJSON(std::string_view json, IntegrationSettings& out);
platform::Status decodeJSON(std::string_view json, SubtitlePolicy& out);
platform::Status decodeJSON(std::string_view json, TracearrImportState& out);

}  // namespace halvo::store
