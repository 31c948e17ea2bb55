// Client alerts: the short banners the television shows on top of its screens (the gateway is
// being redeployed, the library was refreshed, Emby stopped or resumed answering, Radarr
// imported a film, an episode just aired).
//
// Two families live side by side. Published alerts are kept together in one Redis document
// (at most 8, each with its own expiry) and read back until they expire; aired-episode alerts
// are computed afresh from the cached Sonarr airing row on every status request. The service
// status merges both and hands the television at most three, newest first.
//
// This package holds the records and the rules; reading and writing the document is the
// caller's (it owns the cache and the lock that serialises publications).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::alerts {

using platform::Duration;
using platform::Time;

// The Redis key of the published alerts.
inline constexpr std::string_view kDocumentKey = "alerts:events:v1";
// The most alerts the document keeps, and the most the status serves.
inline constexpr std::size_t kMaxStored = 8;
inline constexpr std::size_t kMaxServed = 3;

// One banner. JSON members in this order: "id", "kind", "label" (left out when empty),
// "title", "message", "itemId", "imageTag", "airedAt" (each left out when empty).
struct ClientAlert {
  std::string ID;  // publishing an alert replaces a stored one with the same id
  std::string Kind;
  std::string Label;
  std::string Title;
  std::string Message;
  std::string ItemID;    // a schedule item id or "radarr:<movie id>"
  std::string ImageTag;  // "sonarr" or "radarr", for the image proxy with ItemID
  std::string AiredAt;   // RFC 3339; the only sort key
  bool operator==(const ClientAlert&) const = default;
};

// A published alert as kept: {"alert": ..., "expiresAt": UTC RFC 3339 with the fraction it
// needs}. Live while ExpiresAt lies after now.
struct StoredAlert {
  ClientAlert Alert;
  Time ExpiresAt;
};

void writeJSON(platform::json::Writer& w, const ClientAlert& alert);
void writeJSON(platform::json::Writer& w, const StoredAlert& stored);
const platform::json::Binding<ClientAlert>& jsonBinding(const ClientAlert*);
const platform::json::Binding<StoredAlert>& jsonBinding(const StoredAlert*);

// The document as stored, and back; a value that does not decode as a list of stored alerts
// (null included) is an error, which readers take as "no published alerts".
std::string encodeDocument(const std::vector<StoredAlert>& document);
platform::Result<std::vector<StoredAlert>> decodeDocument(std::string_view json);

// The alerts of the entries that expire after `now`, in the given order.
std::vector<ClientAlert> liveAlerts(const std::vector<StoredAlert>& document, const Time& now);

// The document after publishing `alert` until `expiresAt`: the existing entries that are live
// and carry another id, the new one appended, sorted stably by AiredAt newest first, the first
// 8 kept.
std::vector<StoredAlert> appendAlert(const std::vector<StoredAlert>& existing,
                                     const ClientAlert& alert, const Time& expiresAt,
                                     const Time& now);

// How long Redis keeps the document after a publication for `window`: twice that window, or
// longer when an entry kept from earlier lives longer, so a short-lived alert never cuts an
// earlier, longer one short.
Duration documentLifetime(const std::vector<StoredAlert>& document, Duration window,
                          const Time& now);

// The groups joined in order, sorted stably by AiredAt newest first (an empty or unreadable
// time counts as the earliest), at most 3.
std::vector<ClientAlert> mergeAlerts(const std::vector<std::vector<ClientAlert>>& groups);

// --- the catalogue of published alerts ---------------------------------------------------------

inline constexpr Duration kDeploymentWindow = std::chrono::minutes(20);
inline constexpr Duration kLibraryWindow = std::chrono::minutes(30);
inline constexpr Duration kReachabilityWindow = std::chrono::minutes(10);

// "deploy:<unix seconds>", "server-deploying", "SERVER UPDATING", dated now.
ClientAlert deploymentAlert(const Time& now);
// "library:<unix seconds of the minute>", "library-updated", "LIBRARY UPDATED", "1 title added
// or updated" or "<n> titles added or updated", dated now. Two imports within one minute share
// the id.
ClientAlert libraryAlert(const Time& now, std::int64_t changed);
// Emby stopped answering ("emby:down:<unix seconds>", "server-unreachable", "SERVER NOT
// RESPONDING") or answers again ("emby:up:...", "server-restored", "SERVER BACK ONLINE").
ClientAlert reachabilityAlert(bool up, const Time& now);

// The most characters (Unicode code points) of a name from Radarr or Sonarr (a film, a series,
// an episode's title) that an alert carries: a banner shows a headline of a few dozen, and a
// name is the only part of an alert a peer writes. A longer name is cut at a character boundary
// to one character fewer and ends in "…", so an alert's title stays within 100 characters and
// a year, and its message within 200.
inline constexpr std::size_t kMaxNameChars = 100;
// `name` cut to kMaxNameChars as above.
std::string shownName(std::string_view name);

// --- aired episodes ----------------------------------------------------------------------------

// The members of a Sonarr schedule item an aired-episode alert reads.
struct AiredEpisode {
  std::string Id;
  std::string Name;
  std::map<std::string, std::string> ImageTags;
  std::string HalvoAirsAt;
  std::string HalvoEpisodeCode;
  std::string HalvoEpisodeTitle;
  std::string HalvoAvailability;
};
const platform::json::Binding<AiredEpisode>& jsonBinding(const AiredEpisode*);

// "S02E05 — Title aired at 8:30 PM and will be in Emby soon." for availability "awaiting",
// "... and is downloading now." for "downloading" (the clock in the offset `airedAt` carries;
// the code alone when there is no episode title; the title as shownName gives it); nothing for
// any other availability.
std::optional<std::string> airedMessage(const AiredEpisode& item, const Time& airedAt);

// One "sonarr-aired" alert ("<item id>:aired", "JUST AIRED", the series as title (shownName), the
// item's "Primary" image tag) per item that aired within `window` before now (exactly one window ago
// included, later ones not) and has a message, newest air time first, at most 3. None for a
// window that is not positive.
std::vector<ClientAlert> buildSonarrAlerts(const std::vector<AiredEpisode>& items, const Time& now,
                                           Duration window);

// --- Radarr imports ----------------------------------------------------------------------------

// The part of Radarr's webhook body the gateway reads.
struct RadarrWebhookMovie {
  std::int64_t ID = 0;
  std::string Title;
  std::int64_t Year = 0;
  std::int64_t TMDBID = 0;
};
struct RadarrWebhookMovieFile {
  std::int64_t ID = 0;
  std::string Quality;
};
struct RadarrWebhookPayload {
  std::string EventType;
  bool IsUpgrade = false;
  RadarrWebhookMovie Movie;
  RadarrWebhookMovieFile MovieFile;
};
const platform::json::Binding<RadarrWebhookMovie>& jsonBinding(const RadarrWebhookMovie*);
const platform::json::Binding<RadarrWebhookMovieFile>& jsonBinding(const RadarrWebhookMovieFile*);
const platform::json::Binding<RadarrWebhookPayload>& jsonBinding(const RadarrWebhookPayload*);

// Radarr's connection test: "Test" in any case, not trimmed.
bool isRadarrTestEvent(std::string_view eventType);
// "download" or "moviefileimported", trimmed, in any case.
bool isRadarrImportEvent(std::string_view eventType);

// The "radarr-import" alert of the payload ("radarr:<movie>:file:<file>", or
// "radarr:<movie>:imported:<unix seconds>" without a file id; "NEW MOVIE ADDED"; "Title (2024)";
// "<title> will be available in Emby shortly.", the title as shownName gives it), and whether it
// is an import worth announcing:
// an import event, not an upgrade, with a title and a movie id.
struct RadarrImport {
  ClientAlert alert;
  bool announceable = false;
};
RadarrImport radarrImportAlert(const Time& now, const RadarrWebhookPayload& payload);

}  // namespace halvo::alerts
