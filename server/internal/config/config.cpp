#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::config {

namespace {

using namespace std::chrono_literals;
using platform::Fail;

constexpr Duration kMinAnalyticsRetention = 720h;

// Reads the variables of one Load with the reading rules of config.h, noting every value that
// could not be read in `unreadable`.
class Reader {
 public:
  Reader(const EnvLookup& env, std::vector<UnreadableSetting>& unreadable)
      : env_(env), unreadable_(unreadable) {}

  std::string raw(std::string_view name) const { return env_(name); }

  std::string trimmed(std::string_view name) const {
    return std::string(platform::trimSpace(env_(name)));
  }

  std::string text(std::string_view name, std::string_view fallback) const {
    std::string v = trimmed(name);
    return v.empty() ? std::string(fallback) : v;
  }

  std::string rawAddress(std::string_view name) const { return withoutTrailingSlashes(raw(name)); }

  std::string address(std::string_view name) const { return withoutTrailingSlashes(trimmed(name)); }

  Duration duration(std::string_view name, Duration fallback) const {
    std::string v = trimmed(name);
    if (v.empty()) return fallback;
    if (auto d = platform::parseDuration(v)) return *d;
    auto secs = platform::parseInt64(v);
    // A count of seconds the nanosecond range cannot hold is as unreadable as a word.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (!secs || *secs > kMaxSeconds || *secs < -kMaxSeconds) {
      return unread(name, v, fallback, platform::formatDuration(fallback));
    }
    return std::chrono::seconds(*secs);
  }

  bool flag(std::string_view name, bool fallback) const {
    std::string v = trimmed(name);
    if (v.empty()) return fallback;
    auto b = platform::parseBool(v);
    return b ? *b : unread(name, v, fallback, fallback ? "true" : "false");
  }

  int64_t integer(std::string_view name, int64_t fallback) const {
    std::string v = trimmed(name);
    if (v.empty()) return fallback;
    auto n = platform::parseInt64(v);
    return n ? *n : unread(name, v, fallback, std::to_string(fallback));
  }

  // Notes that `name`'s value `value` took the default `fallback` (written `text`).
  template <class T>
  T unread(std::string_view name, std::string_view value, T fallback, std::string text) const {
    unreadable_.push_back({std::string(name), std::string(value), std::move(text)});
    return fallback;
  }

 private:
  static std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }

  const EnvLookup& env_;
  std::vector<UnreadableSetting>& unreadable_;
};

// Every variable the gateway reads: Load's, the four logging variables (read by the process
// entry) and the version override (buildinfo).
constexpr std::string_view kSettingNames[] = {
    "HALVO_REMOTE_CONFIG_JSON",
    "HALVO_LISTEN_ADDR",
    "HALVO_TRUSTED_PROXIES",
    "HALVO_EMBY_URL",
    "HALVO_EMBY_PUBLIC_URL",
    "HALVO_DATABASE_URL",
    "HALVO_REDIS_URL",
    "HALVO_CLIENT_NAME",
    "HALVO_GATEWAY_CLIENT_NAME",
    "HALVO_HOME_TTL",
    "HALVO_ITEM_TTL",
    "HALVO_SEARCH_TTL",
    "HALVO_SCREENSAVER_TTL",
    "HALVO_SESSION_CACHE_TTL",
    "HALVO_SESSION_IDLE_EXPIRY",
    "HALVO_LOCAL_CACHE_MB",
    "HALVO_RECOMMEND_TTL",
    "HALVO_RECOMMEND_TIMEOUT",
    "HALVO_RECOMMENDATION_WEIGHTS",
    "HALVO_UPSTREAM_TIMEOUT",
    "HALVO_EMBY_HEALTH_INTERVAL",
    "HALVO_ADMIN_TOKEN",
    "HALVO_ADMIN_UI_URL",
    "HALVO_PUBLIC_URL",
    "HALVO_RELEASE_DIR",
    "HALVO_RELEASE_PUBLISH_TOKEN",
    "HALVO_SYNC_INTERVAL",
    "HALVO_SYNC_TIMEOUT",
    "HALVO_SYNC_ON_START",
    "HALVO_SYNC_USER_ID",
    "HALVO_SYNC_API_KEY",
    "HALVO_ANALYTICS_RETENTION",
    "HALVO_SONARR_URL",
    "HALVO_SONARR_API_KEY",
    "HALVO_SONARR_TTL",
    "HALVO_SONARR_ALERT_WINDOW",
    "HALVO_RADARR_URL",
    "HALVO_RADARR_API_KEY",
    "HALVO_RADARR_TTL",
    "HALVO_RADARR_WEBHOOK_TOKEN",
    "HALVO_RADARR_ALERT_WINDOW",
    "HALVO_BAZARR_URL",
    "HALVO_BAZARR_API_KEY",
    "HALVO_BAZARR_TTL",
    "HALVO_BAZARR_TIMEOUT",
    "HALVO_OPENSUBTITLES_URL",
    "HALVO_MDBLIST_URL",
    "HALVO_TRACEARR_URL",
    "HALVO_TRACEARR_API_KEY",
    "HALVO_TRACEARR_SERVER_ID",
    "HALVO_TRACEARR_SYNC_INTERVAL",
    "HALVO_TRACEARR_FULL_INTERVAL",
    "HALVO_FOR_YOU_MIN_REBUILD_AGE",
    "HALVO_FOR_YOU_REFRESH_INTERVAL",
    "HALVO_FOR_YOU_REBUILD_HOUR",
    "HALVO_TIMEZONE",
    "HALVO_SECRETS_KEY",
    "HALVO_LOG_LEVEL",
    "HALVO_LOG_FORMAT",
    "HALVO_LOG_BUFFER_CAPACITY",
    "HALVO_LOG_HISTORY_PATH",
    "HALVO_SERVER_VERSION",
};

// Variables of the project's own scripts, tests and benchmarks: no settings, and no slips.
constexpr std::string_view kToolNames[] = {"HALVO_BUILD_JOBS", "HALVO_RELEASE_CHECK_DIR",
                                           "HALVO_UPDATE_GOLDEN"};
constexpr std::string_view kToolPrefixes[] = {"HALVO_TEST_", "HALVO_BENCH_"};

// The edits that turn `a` into `b`: a letter added, dropped or changed, or two neighbours
// swapped (optimal string alignment).
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Exactly one of the two set.
bool halfSet(const std::string& url, const std::string& key) { return url.empty() != key.empty(); }

// An address `name` gives must begin with one of two schemes (letter case aside when
// `anyCase`): "<name> must be <what>", followed by the scheme written instead when there is one
// ("(not mysql://)"), "(white space before it)" or "(white space after it)" (taken as set,
// it would end up inside every URL built on it). Anything else could never be reached.
platform::Status checkScheme(std::string_view name, std::string_view url, std::string_view first,
                             std::string_view second, std::string_view what, bool anyCase) {
  const auto starts = [anyCase](std::string_view u, std::string_view prefix) {
    if (u.size() < prefix.size()) return false;
    return anyCase ? platform::toLower(u.substr(0, prefix.size())) == prefix
                   : u.starts_with(prefix);
  };
  const auto fits = [&](std::string_view u) { return starts(u, first) || starts(u, second); };
  const std::string generic = std::string(name) + " must be " + std::string(what);
  if (fits(url)) {
    if (platform::trimSpace(url).size() != url.size()) {
      return Fail(generic + " (white space after it)");
    }
    return platform::Ok();
  }
  // The value is taken as set, so a space pasted before it is a mistake of its own.
  if (fits(platform::trimSpace(url))) return Fail(generic + " (white space before it)");
  // Only a scheme is named: the rest of the text may hold a password.
  std::string_view scheme;
  if (auto end = url.find("://"); end != std::string_view::npos && end > 0 && end <= 32) {
    scheme = url.substr(0, end);
    const bool token = std::all_of(scheme.begin(), scheme.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '-' ||
             ch == '.';
    });
    if (!token) scheme = {};
  }
  if (scheme.empty()) return Fail(generic);
  return Fail(generic + " (not " + std::string(scheme) + "://)");
}

// The database driver takes only these two forms; white space after one would end up in the
// database's name ("database \"halvo \" does not exist") or in a value the driver refuses.
platform::Status checkDatabaseScheme(std::string_view url) {
  return checkScheme("HALVO_DATABASE_URL", url, "postgres://", "postgresql://",
                     "a postgres:// or postgresql:// URL", false);
}

// An Emby address without its scheme ("192.168.1.20:8096") would reach nothing, and one with
// white space after it ("http://emby:8096 ") would put it inside every call's URL: either way
// every sign-in would fail as if Emby had answered nonsense.
platform::Status checkEmbyScheme(std::string_view name, std::string_view url) {
  return checkScheme(name, url, "http://", "https://", "an http:// or https:// URL", true);
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

std::vector<std::string> environmentNames() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

std::vector<UnknownSetting> unknownSettings(std::span<const std::string> names) {
  constexpr std::size_t kCloseEnough = 2;
  std::vector<UnknownSetting> out;
  for (const std::string& name : names) {
    if (!name.starts_with("HALVO_")) continue;
    const auto is = [&name](std::string_view known) { return known == name; };
    if (std::any_of(std::begin(kSettingNames), std::end(kSettingNames), is) ||
        std::any_of(std::begin(kToolNames), std::end(kToolNames), is) ||
        std::any_of(std::begin(kToolPrefixes), std::end(kToolPrefixes),
                    [&name](std::string_view p) { return name.starts_with(p); })) {
      continue;
    }
    const std::string upper = platform::toUpper(name);
    UnknownSetting unknown{name, ""};
    std::size_t best = kCloseEnough + 1;
    for (std::string_view known : kSettingNames) {
      const std::size_t d = editDistance(upper, known);
      if (d < best) {
        best = d;
        unknown.meant = known;
      }
    }
    out.push_back(std::move(unknown));
  }
  return out;
}

Result<Config> Load() { return Load(processEnvironment()); }

Result<Config> Load(const EnvLookup& env) {
  Config c;
  Reader r(env, c.Unreadable);

  // The remote document goes first, so that a bad one is reported before anything else.
  auto remote = loadRemoteConfig(r.raw("HALVO_REMOTE_CONFIG_JSON"));
  if (!remote) return Fail(remote.error());
  c.RemoteConfig = std::move(*remote);

  c.ListenAddr = r.text("HALVO_LISTEN_ADDR", ":8080");
  c.EmbyURL = r.rawAddress("HALVO_EMBY_URL");
  c.EmbyPublicURL = r.rawAddress("HALVO_EMBY_PUBLIC_URL");
  c.DatabaseURL = r.raw("HALVO_DATABASE_URL");
  c.RedisURL = r.text("HALVO_REDIS_URL", "redis://localhost:6379/0");
  c.ClientName = r.text("HALVO_CLIENT_NAME", "HlvATV");
  c.GatewayClientName = r.text("HALVO_GATEWAY_CLIENT_NAME", "HlvGateway");
  c.HomeTTL = r.duration("HALVO_HOME_TTL", 1min);
  c.ItemTTL = r.duration("HALVO_ITEM_TTL", 10min);
  c.SearchTTL = r.duration("HALVO_SEARCH_TTL", 5min);
  c.ScreensaverTTL = r.duration("HALVO_SCREENSAVER_TTL", 10min);
  c.SessionTTL = r.duration("HALVO_SESSION_CACHE_TTL", 5min);
  c.SessionIdleExpiry = r.duration("HALVO_SESSION_IDLE_EXPIRY", 2160h);
  c.LocalCacheMB = r.integer("HALVO_LOCAL_CACHE_MB", 64);
  // A budget of a million megabytes or more is a typing error; the default serves better.
  if (c.LocalCacheMB < 0 || c.LocalCacheMB >= 1'000'000) {
    c.LocalCacheMB = r.unread("HALVO_LOCAL_CACHE_MB", r.trimmed("HALVO_LOCAL_CACHE_MB"), 64, "64");
  }
  c.RecommendTTL = r.duration("HALVO_RECOMMEND_TTL", 24h);
  c.RecommendTimeout = r.duration("HALVO_RECOMMEND_TIMEOUT", 1min);
  c.RecommendationWeights = r.trimmed("HALVO_RECOMMENDATION_WEIGHTS");
  c.AdminToken = r.trimmed("HALVO_ADMIN_TOKEN");
  c.AdminUIURL = r.text("HALVO_ADMIN_UI_URL", "http://halvo-admin-ui:80");
  c.PublicURL = r.address("HALVO_PUBLIC_URL");
  c.ReleaseDir = r.text("HALVO_RELEASE_DIR", "/data/releases");
  c.ReleasePublishToken = r.trimmed("HALVO_RELEASE_PUBLISH_TOKEN");
  c.SyncInterval = r.duration("HALVO_SYNC_INTERVAL", 1h);
  c.SyncTimeout = r.duration("HALVO_SYNC_TIMEOUT", 30min);
  c.SyncOnStart = r.flag("HALVO_SYNC_ON_START", false);
  c.SyncUserID = r.trimmed("HALVO_SYNC_USER_ID");
  c.SyncAPIKey = r.trimmed("HALVO_SYNC_API_KEY");
  c.AnalyticsRetention = r.duration("HALVO_ANALYTICS_RETENTION", 2160h);
  c.UpstreamTimeout = r.duration("HALVO_UPSTREAM_TIMEOUT", 20s);
  c.EmbyHealthInterval = r.duration("HALVO_EMBY_HEALTH_INTERVAL", 1min);
  c.SonarrURL = r.address("HALVO_SONARR_URL");
  c.SonarrAPIKey = r.trimmed("HALVO_SONARR_API_KEY");
  c.SonarrTTL = r.duration("HALVO_SONARR_TTL", 5min);
  c.SonarrAlertWindow = r.duration("HALVO_SONARR_ALERT_WINDOW", 3h);
  c.RadarrURL = r.address("HALVO_RADARR_URL");
  c.RadarrAPIKey = r.trimmed("HALVO_RADARR_API_KEY");
  c.RadarrTTL = r.duration("HALVO_RADARR_TTL", 5min);
  c.RadarrWebhookToken = r.trimmed("HALVO_RADARR_WEBHOOK_TOKEN");
  c.RadarrAlertWindow = r.duration("HALVO_RADARR_ALERT_WINDOW", 3h);
  c.BazarrURL = r.address("HALVO_BAZARR_URL");
  c.BazarrAPIKey = r.trimmed("HALVO_BAZARR_API_KEY");
  c.BazarrTTL = r.duration("HALVO_BAZARR_TTL", 5min);
  c.BazarrTimeout = r.duration("HALVO_BAZARR_TIMEOUT", 45s);
  c.OpenSubtitlesURL = r.address("HALVO_OPENSUBTITLES_URL");
  if (c.OpenSubtitlesURL.empty()) c.OpenSubtitlesURL = "https://api.opensubtitles.com/api/v1";
  c.MDBListURL = r.address("HALVO_MDBLIST_URL");
  if (c.MDBListURL.empty()) c.MDBListURL = "https://api.mdblist.com";
  c.TracearrURL = r.address("HALVO_TRACEARR_URL");
  c.TracearrAPIKey = r.trimmed("HALVO_TRACEARR_API_KEY");
  c.TracearrServerID = r.trimmed("HALVO_TRACEARR_SERVER_ID");
  c.TracearrSyncInterval = r.duration("HALVO_TRACEARR_SYNC_INTERVAL", 5min);
  c.TracearrFullInterval = r.duration("HALVO_TRACEARR_FULL_INTERVAL", 24h);
  c.ForYouMinRebuildAge = r.duration("HALVO_FOR_YOU_MIN_REBUILD_AGE", 24h);
  c.ForYouRefreshInterval = r.duration("HALVO_FOR_YOU_REFRESH_INTERVAL", 24h);
  int64_t rebuildHour = r.integer("HALVO_FOR_YOU_REBUILD_HOUR", 4);
  c.SecretsKey = r.trimmed("HALVO_SECRETS_KEY");

  if (c.AnalyticsRetention < kMinAnalyticsRetention) {
    c.Adjusted.push_back({"HALVO_ANALYTICS_RETENTION", r.trimmed("HALVO_ANALYTICS_RETENTION"),
                          platform::formatDuration(kMinAnalyticsRetention)});
    c.AnalyticsRetention = kMinAnalyticsRetention;
  }

  if (c.EmbyURL.empty()) return Fail("HALVO_EMBY_URL is required");
  if (auto scheme = checkEmbyScheme("HALVO_EMBY_URL", c.EmbyURL); !scheme) {
    return Fail(scheme.error());
  }
  if (c.DatabaseURL.empty()) return Fail("HALVO_DATABASE_URL is required");
  if (auto scheme = checkDatabaseScheme(c.DatabaseURL); !scheme) return Fail(scheme.error());
  if (c.SecretsKey.empty()) return Fail("HALVO_SECRETS_KEY is required");
  if (c.EmbyPublicURL.empty()) {
    c.EmbyPublicURL = c.EmbyURL;
  } else if (auto scheme = checkEmbyScheme("HALVO_EMBY_PUBLIC_URL", c.EmbyPublicURL); !scheme) {
    return Fail(scheme.error());
  }
  if (!c.ReleasePublishToken.empty() && c.PublicURL.empty()) {
    return Fail("HALVO_PUBLIC_URL is required when release publishing is enabled");
  }
  if (halfSet(c.SonarrURL, c.SonarrAPIKey)) {
    return Fail("HALVO_SONARR_URL and HALVO_SONARR_API_KEY must be set together");
  }
  if (halfSet(c.RadarrURL, c.RadarrAPIKey)) {
    return Fail("HALVO_RADARR_URL and HALVO_RADARR_API_KEY must be set together");
  }
  if (halfSet(c.BazarrURL, c.BazarrAPIKey)) {
    return Fail("HALVO_BAZARR_URL and HALVO_BAZARR_API_KEY must be set together");
  }
  if (halfSet(c.TracearrURL, c.TracearrAPIKey)) {
    return Fail("HALVO_TRACEARR_URL and HALVO_TRACEARR_API_KEY must be set together");
  }
  if (rebuildHour < 0 || rebuildHour > 23) {
    return Fail("HALVO_FOR_YOU_REBUILD_HOUR must be between 0 and 23");
  }
  c.ForYouRebuildHour = static_cast<int>(rebuildHour);
  if (!c.RecommendationWeights.empty() && !platform::json::valid(c.RecommendationWeights)) {
    return Fail("HALVO_RECOMMENDATION_WEIGHTS must be valid JSON");
  }

  if (const std::string proxies = r.trimmed("HALVO_TRUSTED_PROXIES"); !proxies.empty()) {
    auto trusted = platform::IPNetworks::parse(proxies);
    if (!trusted) return platform::Wrap("HALVO_TRUSTED_PROXIES", trusted.error());
    c.TrustedProxies = std::move(*trusted);
  }

  auto zone = loadTimeZone(r.text("HALVO_TIMEZONE", "Pacific/Auckland"));
  if (!zone) return platform::Fail(zone.error());
  c.SonarrLocation = *zone;
  c.RadarrLocation = *zone;
  return c;
}

}  // namespace halvo::config
