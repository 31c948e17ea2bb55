// The gateway's configuration: every HALVO_ environment variable, read once at start-up into one
// Config record that is then copied into the API server and never re-read. A changed setting
// takes effect at the next start.
//
// Reading rules (each variable uses one; see Load in config.cpp for which):
//   text        trimmed of surrounding white space; empty takes the default
//   trimmed     trimmed; no default
//   raw         exactly as set; no default
//   raw address as set, then every trailing "/" removed
//   address     trimmed, then every trailing "/" removed
//   duration    a duration text ("90s", "1h30m", "-5s", "0"), else a base-10 integer of whole
//               seconds ("90"), else the default; zero and negative values are kept
//   flag        1 t T TRUE true True / 0 f F FALSE false False, else the default
//   integer     a base-10 integer with an optional sign, else the default
// A value that does not parse falls back to its default, and Config::Unreadable names it, so
// that start-up can say so.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/ipnet.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::config {

using platform::Duration;
using platform::Location;
using platform::Result;
using platform::Status;

// --- Remote client configuration document -------------------------------------------------

struct RemoteConfigNavigationCopy {
  std::string Home;
  std::string ForYou;
  std::string Search;
  std::string Movies;
  std::string TVShows;
  std::string TVCalendar;
  std::string Favourites;
  std::string User;
  std::string Settings;
  bool operator==(const RemoteConfigNavigationCopy&) const = default;
};

struct RemoteConfigCopy {
  RemoteConfigNavigationCopy Navigation;
  std::string Tagline;
  bool operator==(const RemoteConfigCopy&) const = default;
};

struct RemoteConfigFeatures {
  bool ShowNavigationVersion = false;
  bool operator==(const RemoteConfigFeatures&) const = default;
};

struct RemoteConfigPresentation {
  int64_t NavigationRailExpandedWidthDp = 0;  // density-independent pixels, 160 to 240
  int64_t NavigationContentShiftDp = 0;       // 80 to 160 and below the rail width
  bool operator==(const RemoteConfigPresentation&) const = default;
};

// The document the television app reads from GET /v1/config: texts of its navigation, one
// display switch, two layout measures, and the app versions it is meant for.
struct RemoteConfig {
  int64_t SchemaVersion = 0;      // must be 1
  int64_t ConfigVersion = 0;      // above 0; the operator raises it with every change
  std::string MinimumAppVersion;  // empty, or "a.b.c"
  std::string MaximumAppVersion;  // empty, or "a.b.c" not older than the minimum
  RemoteConfigCopy Copy;
  RemoteConfigFeatures Features;
  RemoteConfigPresentation Presentation;
  bool operator==(const RemoteConfig&) const = default;
};

// The built-in document, used when HALVO_REMOTE_CONFIG_JSON is blank.
RemoteConfig DefaultRemoteConfig();

// Writes the document as its JSON object: schemaVersion, configVersion, minimumAppVersion and
// maximumAppVersion (each left out when empty), copy {navigation {home, forYou, search, movies,
// tvShows, tvCalendar, favourites, user, settings}, tagline}, features {showNavigationVersion},
// presentation {navigationRailExpandedWidthDp, navigationContentShiftDp}, in that order.
void writeJSON(platform::json::Writer& w, const RemoteConfig& doc);

// Reads the text of HALVO_REMOTE_CONFIG_JSON. Blank (white space only) gives the built-in
// document. Otherwise the text must hold exactly one JSON object whose members match the
// document's member names in any letter case (any other member is refused; null leaves a part
// empty; nothing is merged with the built-in document), and the document must pass
// validateRemoteConfig. Errors:
//   "HALVO_REMOTE_CONFIG_JSON: <decoder message>"
//   "HALVO_REMOTE_CONFIG_JSON must contain exactly one document"
//   "HALVO_REMOTE_CONFIG_JSON: <rule message of validateRemoteConfig>"
Result<RemoteConfig> loadRemoteConfig(std::string_view text);

// The first rule the document breaks, in this order: "schemaVersion must be 1",
// "configVersion must be positive", "minimumAppVersion must be a three-part version",
// "maximumAppVersion must be a three-part version", "minimumAppVersion must not be newer than
// maximumAppVersion", "copy must be between 1 and 64 characters and contain no control
// whitespace" (tagline, then the nine navigation labels; each checked trimmed),
// "navigationRailExpandedWidthDp must be between 160 and 240", "navigationContentShiftDp must
// be between 80 and 160 and less than the rail width".
Status validateRemoteConfig(const RemoteConfig& doc);

using RemoteConfigVersion = std::array<int64_t, 3>;

// A blank text is an absent version (nullopt). Otherwise the untrimmed text must be three
// "."-separated base-10 integers of 0 or more, else "invalid version".
Result<std::optional<RemoteConfigVersion>> parseRemoteConfigVersion(std::string_view text);

// -1, 0 or 1, comparing the parts in order, numerically.
int compareRemoteConfigVersions(const RemoteConfigVersion& a, const RemoteConfigVersion& b);

// --- Config ---------------------------------------------------------------------------------

// A setting whose value could not be read (a duration, flag or number in no form the rule
// knows, or a number out of its range): the default took its place.
struct UnreadableSetting {
  std::string name;      // HALVO_HOME_TTL
  std::string value;     // the value as set, trimmed ("banana"); never a secret's
  std::string fallback;  // the default used instead, as text ("1m0s")
  bool operator==(const UnreadableSetting&) const = default;
};

// A setting whose value lies beyond a bound and was moved to it (an analytics retention below
// 30 days is raised to 720h).
struct AdjustedSetting {
  std::string name;   // HALVO_ANALYTICS_RETENTION
  std::string value;  // the value as set, trimmed ("24h")
  std::string used;   // the value used instead, as text ("720h0m0s")
  bool operator==(const AdjustedSetting&) const = default;
};

// Every setting, in the order the operator documentation lists them. Durations are signed
// nanosecond counts. Holds secrets (tokens, keys, the database URL): never log it whole.
struct Config {
  std::string ListenAddr;  // HALVO_LISTEN_ADDR
  // The peers whose X-Forwarded-For and X-Real-IP headers name the client (reverse proxies);
  // from any other peer the peer itself is the client. Blank: this host only.
  platform::IPNetworks TrustedProxies = platform::IPNetworks::loopback();  // HALVO_TRUSTED_PROXIES
  std::string EmbyURL;                                                     // HALVO_EMBY_URL
  std::string EmbyPublicURL;                                               // HALVO_EMBY_PUBLIC_URL
  std::string DatabaseURL;                                                 // HALVO_DATABASE_URL
  std::string RedisURL;                                                    // HALVO_REDIS_URL
  std::string ClientName;                                                  // HALVO_CLIENT_NAME
  std::string GatewayClientName;  // HALVO_GATEWAY_CLIENT_NAME
  Duration HomeTTL{};             // HALVO_HOME_TTL
  Duration ItemTTL{};             // HALVO_ITEM_TTL
  Duration SearchTTL{};           // HALVO_SEARCH_TTL
  Duration ScreensaverTTL{};      // HALVO_SCREENSAVER_TTL
  Duration SessionTTL{};          // HALVO_SESSION_CACHE_TTL
  Duration SessionIdleExpiry{};   // HALVO_SESSION_IDLE_EXPIRY
  // Memory for in-process copies of hot sessions and pages, kept current by Redis; 0 keeps
  // none. Negative or unreadable: the default (64).
  int64_t LocalCacheMB = 0;                    // HALVO_LOCAL_CACHE_MB
  Duration RecommendTTL{};                     // HALVO_RECOMMEND_TTL
  Duration RecommendTimeout{};                 // HALVO_RECOMMEND_TIMEOUT
  std::string RecommendationWeights;           // HALVO_RECOMMENDATION_WEIGHTS (JSON text)
  ::halvo::config::RemoteConfig RemoteConfig;  // HALVO_REMOTE_CONFIG_JSON
  Duration UpstreamTimeout{};                  // HALVO_UPSTREAM_TIMEOUT
  Duration EmbyHealthInterval{};               // HALVO_EMBY_HEALTH_INTERVAL
  std::string AdminToken;                      // HALVO_ADMIN_TOKEN
  std::string AdminUIURL;                      // HALVO_ADMIN_UI_URL
  std::string PublicURL;                       // HALVO_PUBLIC_URL
  std::string ReleaseDir;                      // HALVO_RELEASE_DIR
  std::string ReleasePublishToken;             // HALVO_RELEASE_PUBLISH_TOKEN
  Duration SyncInterval{};                     // HALVO_SYNC_INTERVAL
  Duration SyncTimeout{};                      // HALVO_SYNC_TIMEOUT
  bool SyncOnStart = false;                    // HALVO_SYNC_ON_START
  std::string SyncUserID;                      // HALVO_SYNC_USER_ID
  std::string SyncAPIKey;                      // HALVO_SYNC_API_KEY
  Duration AnalyticsRetention{};               // HALVO_ANALYTICS_RETENTION (at least 720 h)
  std::string SonarrURL;                       // HALVO_SONARR_URL
  std::string SonarrAPIKey;                    // HALVO_SONARR_API_KEY
  Duration SonarrTTL{};                        // HALVO_SONARR_TTL
  Location SonarrLocation;                     // HALVO_TIMEZONE
  Duration SonarrAlertWindow{};                // HALVO_SONARR_ALERT_WINDOW
  std::string RadarrURL;                       // HALVO_RADARR_URL
  std::string RadarrAPIKey;                    // HALVO_RADARR_API_KEY
  Duration RadarrTTL{};                        // HALVO_RADARR_TTL
  Location RadarrLocation;                     // HALVO_TIMEZONE (same zone as Sonarr's)
  std::string RadarrWebhookToken;              // HALVO_RADARR_WEBHOOK_TOKEN
  Duration RadarrAlertWindow{};                // HALVO_RADARR_ALERT_WINDOW
  std::string BazarrURL;                       // HALVO_BAZARR_URL
  std::string BazarrAPIKey;                    // HALVO_BAZARR_API_KEY
  Duration BazarrTTL{};                        // HALVO_BAZARR_TTL
  Duration BazarrTimeout{};                    // HALVO_BAZARR_TIMEOUT
  std::string OpenSubtitlesURL;                // HALVO_OPENSUBTITLES_URL (the public service)
  std::string MDBListURL;                      // HALVO_MDBLIST_URL (the public service)
  std::string TracearrURL;                     // HALVO_TRACEARR_URL
  std::string TracearrAPIKey;                  // HALVO_TRACEARR_API_KEY
  std::string TracearrServerID;                // HALVO_TRACEARR_SERVER_ID
  Duration TracearrSyncInterval{};             // HALVO_TRACEARR_SYNC_INTERVAL
  Duration TracearrFullInterval{};             // HALVO_TRACEARR_FULL_INTERVAL
  Duration ForYouMinRebuildAge{};              // HALVO_FOR_YOU_MIN_REBUILD_AGE
  Duration ForYouRefreshInterval{};            // HALVO_FOR_YOU_REFRESH_INTERVAL
  int ForYouRebuildHour = 0;                   // HALVO_FOR_YOU_REBUILD_HOUR, 0 to 23
  std::string SecretsKey;                      // HALVO_SECRETS_KEY

  // The settings above that took their default because their value could not be read, in the
  // order they were read; start-up names each in a WARN line.
  std::vector<UnreadableSetting> Unreadable;
  // The settings moved to a bound, in the order they were read; start-up names each in an INFO
  // line.
  std::vector<AdjustedSetting> Adjusted;
};

// Reads one environment variable; an unset variable reads as "".
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment.
EnvLookup processEnvironment();

// Reads, defaults and validates every setting. The first problem ends it, in this order: the remote
// configuration document (its own messages), "HALVO_EMBY_URL is required", "HALVO_EMBY_URL must be
// an http:// or https:// URL[ (not <scheme>://)]" (or "... (white space before it)", "... (white
// space after it)": the address is taken as set, and white space would end up in every call),
// "HALVO_DATABASE_URL is required", "HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL[
// (not <scheme>://)]" (or white space before or after it, as for Emby's; an address the database
// driver could never use is refused here rather than retried as if the database were down),
// "HALVO_SECRETS_KEY is required", "HALVO_EMBY_PUBLIC_URL must be an http:// or https:// URL[ ...]"
// (when set), "HALVO_PUBLIC_URL is required when release
// publishing is enabled", "HALVO_<X>_URL and HALVO_<X>_API_KEY must be set together" for SONARR,
// RADARR, BAZARR and TRACEARR, "HALVO_FOR_YOU_REBUILD_HOUR must be between 0 and 23",
// "HALVO_RECOMMENDATION_WEIGHTS must be valid JSON", "HALVO_TRUSTED_PROXIES: <entry> is not an IP
// address or CIDR range" (or "... is an IPv4-mapped range shorter than /96; ...",
// platform/core/ipnet.h) and "HALVO_TIMEZONE: <zone error>". No message quotes a setting's value
// except the zone name, the trusted proxy entry and the scheme of the database and Emby addresses
// (none is a secret).
Result<Config> Load();
Result<Config> Load(const EnvLookup& env);

// A variable named like a setting that the gateway does not read, and the setting it most
// likely meant.
struct UnknownSetting {
  std::string name;   // HALVO_HOME_TLL
  std::string meant;  // HALVO_HOME_TTL; "" when no setting is close
  bool operator==(const UnknownSetting&) const = default;
};

// The names among `names` (the environment's) that begin with "HALVO_" and are neither a
// setting (Load's, the logging variables, HALVO_SERVER_VERSION) nor a variable of the project's
// own scripts and tests (HALVO_BUILD_JOBS, HALVO_RELEASE_CHECK_DIR, HALVO_UPDATE_GOLDEN,
// HALVO_TEST_*, HALVO_BENCH_*), in their order. A setting within two edits of the name (a letter
// added, dropped or changed, two neighbours swapped; letter case aside) is the one meant, the
// closest first.
std::vector<UnknownSetting> unknownSettings(std::span<const std::string> names);

// The names of the process environment's variables.
std::vector<std::string> environmentNames();

// The household time zone HALVO_TIMEZONE names (`name`, already trimmed and defaulted):
// Location::load, whose errors name the value, and "Local" only when the host's own setting names
// a zone the gateway can use. Fails with "HALVO_TIMEZONE: <zone error>", or for "Local" with
// "HALVO_TIMEZONE: Local: <TZ or the host file>: <why it cannot be used>".
Result<Location> loadTimeZone(std::string_view name);

}  // namespace halvo::config
