#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// Exactly one of the two set.
bool halfSet(const std::string& url, const std::string& key) { return url.empty() != key.empty(); }

// The database driver takes only these two forms. Anything else could never connect, however
// long the start waited for it.
platform::Status checkDatabaseScheme(std::string_view url) {
  const auto postgres = [](std::string_view u) {
    return u.starts_with("postgres://") || u.starts_with("postgresql://");
  };
  if (postgres(url)) return platform::Ok();
  const std::string_view generic = "HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL";
  // The value is taken as set, so a space pasted before it is a mistake of its own.
  if (postgres(platform::trimSpace(url)))
    return Fail(std::string(generic) + " (white space before it)");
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
  if (scheme.empty()) return Fail(std::string(generic));
  return Fail(std::string(generic) + " (not " + std::string(scheme) + "://)");
}

}  // namespace

EnvLookup processEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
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

  if (c.AnalyticsRetention < kMinAnalyticsRetention) c.AnalyticsRetention = kMinAnalyticsRetention;

  if (c.EmbyURL.empty()) return Fail("HALVO_EMBY_URL is required");
  if (c.DatabaseURL.empty()) return Fail("HALVO_DATABASE_URL is required");
  if (auto scheme = checkDatabaseScheme(c.DatabaseURL); !scheme) return Fail(scheme.error());
  if (c.SecretsKey.empty()) return Fail("HALVO_SECRETS_KEY is required");
  if (c.EmbyPublicURL.empty()) c.EmbyPublicURL = c.EmbyURL;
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
