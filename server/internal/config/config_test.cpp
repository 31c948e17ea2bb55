/*
 * Checks how settings texts become a Config: defaults, the reading rule behind each setting, the
 * order and wording of refusals, and the search for misspelt names. The tests build an in-memory
 * map of variables, and a lookup over that map is passed to Load in place of the process
 * environment, so variables set on the host do not leak in. Most start from the smallest map that
 * loads and change a setting or two, which ties an outcome to that change. Refusals are mostly
 * compared as whole messages, so rewording one in Load means changing it here too. The time zone
 * tests also depend on the host, because they read its zone database and its own zone setting.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace halvo::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The three settings without which nothing loads.
Env required() {
  // All three must stay valid under Load's checks, because nearly every test builds on them. A
  // one-character key is enough to pass, since only a missing one is refused here.
  return {{"HALVO_EMBY_URL", "http://emby:8096"},
          {"HALVO_DATABASE_URL", "postgres://halvo:s3cret@db/halvo"},
          {"HALVO_SECRETS_KEY", "k"}};
}

// The returned function holds its own copy of the map, so it stays usable after a temporary Env is
// gone. The map's transparent comparator lets find take the string_view without building a string.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(name);
    // A missing name reads as "", as EnvLookup requires, so Load sees no difference between an
    // unset variable and one set to nothing.
    return it == env.end() ? std::string() : it->second;
  };
}

// For tests that expect a refusal or look at the error themselves; those that only want the record
// use mustLoad.
Result<Config> loadWith(Env env) { return Load(lookup(env)); }

// For settings that should load. A refusal is recorded as a failure with Load's message, and the
// test then carries on with an empty Config, so further mismatches after that first failure are
// only its consequence.
Config mustLoad(Env env) {
  auto c = loadWith(std::move(env));
  // The text after << is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c.value_or(Config{});
}

// Works on its own copy of the map, so one base can serve many cases in a loop.
Env with(Env env, std::initializer_list<std::pair<const std::string, std::string>> more) {
  // Assignment replaces an entry that is already there, which lets a case override a required
  // setting such as HALVO_EMBY_URL; insert would silently keep the old value.
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// Pins every default an operator gets without asking for it. Changing one in Load must be matched
// here, and in the tests below that expect a fallback value.
TEST(Load, DefaultsWithOnlyTheRequiredSettings) {
  Config c = mustLoad(required());
  EXPECT_EQ(c.ListenAddr, ":8080");
  EXPECT_EQ(c.EmbyURL, "http://emby:8096");
  // Not a fixed default: with HALVO_EMBY_PUBLIC_URL unset, the public address takes the value of
  // HALVO_EMBY_URL.
  EXPECT_EQ(c.EmbyPublicURL, "http://emby:8096");
  EXPECT_EQ(c.DatabaseURL, "postgres://halvo:s3cret@db/halvo");
  EXPECT_EQ(c.RedisURL, "redis://localhost:6379/0");
  EXPECT_EQ(c.ClientName, "HlvATV");
  EXPECT_EQ(c.GatewayClientName, "HlvGateway");
  EXPECT_EQ(c.HomeTTL, 1min);
  EXPECT_EQ(c.ItemTTL, 10min);
  EXPECT_EQ(c.SearchTTL, 5min);
  EXPECT_EQ(c.ScreensaverTTL, 10min);
  EXPECT_EQ(c.SessionTTL, 5min);
  // 2160 hours are 90 days.
  EXPECT_EQ(c.SessionIdleExpiry, 2160h);
  EXPECT_EQ(c.LocalCacheMB, 64);
  EXPECT_EQ(c.RecommendTTL, 24h);
  EXPECT_EQ(c.RecommendTimeout, 1min);
  EXPECT_EQ(c.RecommendationWeights, "");
  EXPECT_EQ(c.RemoteConfig, DefaultRemoteConfig());
  EXPECT_EQ(c.UpstreamTimeout, 20s);
  EXPECT_EQ(c.EmbyHealthInterval, 1min);
  EXPECT_EQ(c.AdminToken, "");
  EXPECT_EQ(c.AdminUIURL, "http://halvo-admin-ui:80");
  EXPECT_EQ(c.PublicURL, "");
  EXPECT_EQ(c.ReleaseDir, "/data/releases");
  EXPECT_EQ(c.ReleasePublishToken, "");
  EXPECT_EQ(c.SyncInterval, 1h);
  EXPECT_EQ(c.SyncTimeout, 30min);
  EXPECT_FALSE(c.SyncOnStart);
  EXPECT_EQ(c.SyncUserID, "");
  EXPECT_EQ(c.SyncAPIKey, "");
  EXPECT_EQ(c.AnalyticsRetention, 2160h);
  EXPECT_EQ(c.SonarrURL, "");
  EXPECT_EQ(c.SonarrAPIKey, "");
  EXPECT_EQ(c.SonarrTTL, 5min);
  EXPECT_EQ(c.SonarrAlertWindow, 3h);
  EXPECT_EQ(c.RadarrURL, "");
  EXPECT_EQ(c.RadarrAPIKey, "");
  EXPECT_EQ(c.RadarrTTL, 5min);
  EXPECT_EQ(c.RadarrWebhookToken, "");
  EXPECT_EQ(c.RadarrAlertWindow, 3h);
  EXPECT_EQ(c.BazarrURL, "");
  EXPECT_EQ(c.BazarrAPIKey, "");
  EXPECT_EQ(c.BazarrTTL, 5min);
  EXPECT_EQ(c.BazarrTimeout, 45s);
  EXPECT_EQ(c.OpenSubtitlesURL, "https://api.opensubtitles.com/api/v1");
  EXPECT_EQ(c.MDBListURL, "https://api.mdblist.com");
  EXPECT_EQ(c.TracearrURL, "");
  EXPECT_EQ(c.TracearrAPIKey, "");
  EXPECT_EQ(c.TracearrServerID, "");
  EXPECT_EQ(c.TracearrSyncInterval, 5min);
  EXPECT_EQ(c.TracearrFullInterval, 24h);
  EXPECT_EQ(c.ForYouMinRebuildAge, 24h);
  EXPECT_EQ(c.ForYouRefreshInterval, 24h);
  EXPECT_EQ(c.ForYouRebuildHour, 4);
  EXPECT_EQ(c.SecretsKey, "k");
  // Both locations come from the one variable HALVO_TIMEZONE, so they must agree here and in the
  // next test.
  EXPECT_EQ(c.SonarrLocation.name(), "Pacific/Auckland");
  EXPECT_EQ(c.RadarrLocation.name(), "Pacific/Auckland");
}

TEST(Load, EverySettingIsReadWithItsRule) {
  // The values differ from the defaults checked above, so a variable that Load ignored, or stored
  // in the wrong field, would show up. Spaces and trailing slashes are added where a rule should
  // remove them.
  Config c = mustLoad({
      {"HALVO_LISTEN_ADDR", " :9000 "},
      {"HALVO_EMBY_URL", "http://emby:8096///"},
      {"HALVO_EMBY_PUBLIC_URL", "https://media.example//"},
      {"HALVO_DATABASE_URL", "postgres://db?application_name=a%20b"},
      {"HALVO_REDIS_URL", " redis://cache:6380/2 "},
      {"HALVO_CLIENT_NAME", " Tv "},
      {"HALVO_GATEWAY_CLIENT_NAME", " Gw "},
      {"HALVO_HOME_TTL", "2m"},
      {"HALVO_ITEM_TTL", "11m"},
      {"HALVO_SEARCH_TTL", "6m"},
      {"HALVO_SCREENSAVER_TTL", "12m"},
      {"HALVO_SESSION_CACHE_TTL", "7m"},
      {"HALVO_SESSION_IDLE_EXPIRY", "48h"},
      {"HALVO_LOCAL_CACHE_MB", "16"},
      {"HALVO_RECOMMEND_TTL", "12h"},
      {"HALVO_RECOMMEND_TIMEOUT", "45s"},
      {"HALVO_RECOMMENDATION_WEIGHTS", " {\"genre\": 2} "},
      {"HALVO_UPSTREAM_TIMEOUT", "5s"},
      {"HALVO_EMBY_HEALTH_INTERVAL", "0"},
      {"HALVO_ADMIN_TOKEN", " admin "},
      {"HALVO_ADMIN_UI_URL", " http://ui:3000 "},
      {"HALVO_PUBLIC_URL", " https://tv.example// "},
      {"HALVO_RELEASE_DIR", " /srv/rel "},
      {"HALVO_RELEASE_PUBLISH_TOKEN", " pub "},
      {"HALVO_SYNC_INTERVAL", "30m"},
      {"HALVO_SYNC_TIMEOUT", "10m"},
      {"HALVO_SYNC_ON_START", " TRUE "},
      {"HALVO_SYNC_USER_ID", " u1 "},
      {"HALVO_SYNC_API_KEY", " key "},
      {"HALVO_ANALYTICS_RETENTION", "1000h"},
      {"HALVO_SONARR_URL", " http://sonarr/ "},
      {"HALVO_SONARR_API_KEY", " sk "},
      {"HALVO_SONARR_TTL", "1m"},
      {"HALVO_SONARR_ALERT_WINDOW", "1h"},
      {"HALVO_RADARR_URL", "http://radarr//"},
      {"HALVO_RADARR_API_KEY", "rk"},
      {"HALVO_RADARR_TTL", "2m"},
      {"HALVO_RADARR_WEBHOOK_TOKEN", " hook "},
      {"HALVO_RADARR_ALERT_WINDOW", "2h"},
      {"HALVO_BAZARR_URL", "http://bazarr/"},
      {"HALVO_BAZARR_API_KEY", "bk"},
      {"HALVO_BAZARR_TTL", "3m"},
      {"HALVO_BAZARR_TIMEOUT", "1m"},
      {"HALVO_OPENSUBTITLES_URL", " http://127.0.0.1:9/api/v1/ "},
      {"HALVO_MDBLIST_URL", " http://127.0.0.1:10/ "},
      {"HALVO_TRACEARR_URL", "http://tracearr/"},
      {"HALVO_TRACEARR_API_KEY", "tk"},
      {"HALVO_TRACEARR_SERVER_ID", " srv "},
      {"HALVO_TRACEARR_SYNC_INTERVAL", "10m"},
      {"HALVO_TRACEARR_FULL_INTERVAL", "48h"},
      {"HALVO_FOR_YOU_MIN_REBUILD_AGE", "6h"},
      {"HALVO_FOR_YOU_REFRESH_INTERVAL", "12h"},
      {"HALVO_FOR_YOU_REBUILD_HOUR", " 23 "},
      {"HALVO_TIMEZONE", " UTC "},
      {"HALVO_SECRETS_KEY", " secret "},
  });
  EXPECT_EQ(c.ListenAddr, ":9000");
  // All trailing slashes go, not just one: three are set and none remains.
  EXPECT_EQ(c.EmbyURL, "http://emby:8096");
  EXPECT_EQ(c.EmbyPublicURL, "https://media.example");
  EXPECT_EQ(c.DatabaseURL, "postgres://db?application_name=a%20b");  // raw: untouched
  EXPECT_EQ(c.RedisURL, "redis://cache:6380/2");
  EXPECT_EQ(c.ClientName, "Tv");
  EXPECT_EQ(c.GatewayClientName, "Gw");
  EXPECT_EQ(c.HomeTTL, 2min);
  EXPECT_EQ(c.ItemTTL, 11min);
  EXPECT_EQ(c.SearchTTL, 6min);
  EXPECT_EQ(c.ScreensaverTTL, 12min);
  EXPECT_EQ(c.SessionTTL, 7min);
  EXPECT_EQ(c.SessionIdleExpiry, 48h);
  EXPECT_EQ(c.LocalCacheMB, 16);
  EXPECT_EQ(c.RecommendTTL, 12h);
  EXPECT_EQ(c.RecommendTimeout, 45s);
  // Trimming touches only the ends; the space inside the JSON stays, which shows that the text is
  // kept as written rather than parsed and written out again.
  EXPECT_EQ(c.RecommendationWeights, "{\"genre\": 2}");
  EXPECT_EQ(c.UpstreamTimeout, 5s);
  // A plain 0 is a value in its own right and must not be mistaken for "not set", which would give
  // the default of one minute.
  EXPECT_EQ(c.EmbyHealthInterval, 0s);
  EXPECT_EQ(c.AdminToken, "admin");
  EXPECT_EQ(c.AdminUIURL, "http://ui:3000");
  EXPECT_EQ(c.PublicURL, "https://tv.example");
  EXPECT_EQ(c.ReleaseDir, "/srv/rel");
  EXPECT_EQ(c.ReleasePublishToken, "pub");
  EXPECT_EQ(c.SyncInterval, 30min);
  EXPECT_EQ(c.SyncTimeout, 10min);
  EXPECT_TRUE(c.SyncOnStart);
  EXPECT_EQ(c.SyncUserID, "u1");
  EXPECT_EQ(c.SyncAPIKey, "key");
  // 1000h lies above the 720h floor, so it is used unchanged.
  EXPECT_EQ(c.AnalyticsRetention, 1000h);
  EXPECT_EQ(c.SonarrURL, "http://sonarr");
  EXPECT_EQ(c.SonarrAPIKey, "sk");
  EXPECT_EQ(c.SonarrTTL, 1min);
  EXPECT_EQ(c.SonarrAlertWindow, 1h);
  EXPECT_EQ(c.RadarrURL, "http://radarr");
  EXPECT_EQ(c.RadarrAPIKey, "rk");
  EXPECT_EQ(c.RadarrTTL, 2min);
  EXPECT_EQ(c.RadarrWebhookToken, "hook");
  EXPECT_EQ(c.RadarrAlertWindow, 2h);
  EXPECT_EQ(c.BazarrURL, "http://bazarr");
  EXPECT_EQ(c.BazarrAPIKey, "bk");
  EXPECT_EQ(c.BazarrTTL, 3min);
  EXPECT_EQ(c.BazarrTimeout, 1min);
  EXPECT_EQ(c.OpenSubtitlesURL, "http://127.0.0.1:9/api/v1");
  EXPECT_EQ(c.MDBListURL, "http://127.0.0.1:10");
  EXPECT_EQ(c.TracearrURL, "http://tracearr");
  EXPECT_EQ(c.TracearrAPIKey, "tk");
  EXPECT_EQ(c.TracearrServerID, "srv");
  EXPECT_EQ(c.TracearrSyncInterval, 10min);
  EXPECT_EQ(c.TracearrFullInterval, 48h);
  EXPECT_EQ(c.ForYouMinRebuildAge, 6h);
  EXPECT_EQ(c.ForYouRefreshInterval, 12h);
  // The highest hour allowed, read from a text with spaces around it.
  EXPECT_EQ(c.ForYouRebuildHour, 23);
  EXPECT_EQ(c.SonarrLocation.name(), "UTC");
  EXPECT_EQ(c.RadarrLocation.name(), "UTC");
  EXPECT_EQ(c.SecretsKey, "secret");
}

TEST(Load, EmbyURLLosesTrailingSlashesButIsNotTrimmed) {
  // The slashes are at the very end here, so they are removed. In the case below a space follows
  // them, so the value still ends in white space and is refused.
  EXPECT_EQ(mustLoad(with(required(), {{"HALVO_EMBY_URL", "http://emby///"}})).EmbyURL,
            "http://emby");
  // Kept as set, the space would sit inside every call's URL: refused rather than trimmed.
  auto spaced = loadWith(with(required(), {{"HALVO_EMBY_URL", "http://emby/// "}}));
  // ASSERT leaves the test on failure, which keeps the next check from asking a successful result
  // for its error.
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().message(),
            "HALVO_EMBY_URL must be an http:// or https:// URL (white space after it)");
}

// The default for this setting is one minute, so a wanted 1min marks a blank or unreadable text.
// "90" has no unit and is read as whole seconds, as are "+7" and "-30"; "5 m" and "1d" fit neither
// form. The last value is about 10^17 seconds, or 10^26 nanoseconds, while a signed 64-bit count
// ends near 9.2 * 10^18.
TEST(Load, DurationRule) {
  struct Case {
    std::string value;
    Duration want;
  } cases[] = {
      {"90", 90s},
      {"1h30m", 90min},
      {"soon", 1min},
      {"0", 0s},
      {"-5s", -5s},
      {" 2m ", 2min},
      {"-30", -30s},
      {"", 1min},
      {"1.5s", 1500ms},
      {"+7", 7s},
      {"5 m", 1min},
      {"1d", 1min},
      {"99999999999999999", 1min},  // more seconds than a duration holds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustLoad(with(required(), {{"HALVO_HOME_TTL", c.value}})).HomeTTL, c.want)
        << '"' << c.value << '"';
  }
}

// Only the listed spellings count, so "tRUE" is unreadable although "TRUE" and "True" are
// accepted. The default is false, which makes an unreadable text and a plain "0" look alike here;
// the test of unreadable values shows that "yes" is also reported.
TEST(Load, FlagRule) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"yes", false},  {"TRUE", true}, {"1", true},  {"t", true},   {"True", true},
               {"tRUE", false}, {"0", false},   {"F", false}, {" 1 ", true}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mustLoad(with(required(), {{"HALVO_SYNC_ON_START", c.value}})).SyncOnStart, c.want)
        << '"' << c.value << '"';
  }
}

TEST(Load, IntegerRuleAndRebuildHourRange) {
  // A text that is no integer falls back to the default of 4, while an integer outside 0 to 23
  // stops the load, as the loop below shows.
  EXPECT_EQ(mustLoad(with(required(), {{"HALVO_FOR_YOU_REBUILD_HOUR", "four"}})).ForYouRebuildHour,
            4);
  // 0 is the lowest hour allowed and differs from the default, so this proves that the signed text
  // was really read.
  EXPECT_EQ(mustLoad(with(required(), {{"HALVO_FOR_YOU_REBUILD_HOUR", "+0"}})).ForYouRebuildHour,
            0);
  // 4294967300 is 2^32 + 4. Cut down to 32 bits before the range check it would become 4, a valid
  // hour, so the check has to see the full number.
  for (std::string bad : {"24", "-1", "4294967300"}) {
    auto c = loadWith(with(required(), {{"HALVO_FOR_YOU_REBUILD_HOUR", bad}}));
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().message(), "HALVO_FOR_YOU_REBUILD_HOUR must be between 0 and 23");
  }
}

TEST(Load, LocalCacheBudgetFallsBackToItsDefault) {
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {{"0", 0}, {"1", 1}, {"-5", 64}, {"lots", 64}, {"1000000", 64}, {"999999", 999999}};
  // Here an integer out of range takes the default instead of stopping the load, unlike the
  // rebuild hour. 0 is kept, 999999 is the largest value accepted, and both -5 and 1000000 give
  // 64.
  for (const Case& c : cases) {
    EXPECT_EQ(mustLoad(with(required(), {{"HALVO_LOCAL_CACHE_MB", c.value}})).LocalCacheMB, c.want)
        << c.value;
  }
}

// Raised to 30 days, and said: the value as set and the one used.
TEST(Load, AnalyticsRetentionIsAtLeastThirtyDays) {
  // All three read as durations but lie below 30 * 24 = 720 hours; zero and negative values are
  // raised like any other short one.
  for (std::string v : {"168h", "0", "-5h"}) {
    // The added space checks that Adjusted reports the trimmed text, as the expected entry holds v
    // without it.
    const Config c = mustLoad(with(required(), {{"HALVO_ANALYTICS_RETENTION", " " + v}}));
    EXPECT_EQ(c.AnalyticsRetention, 720h) << v;
    EXPECT_THAT(c.Adjusted, ::testing::ElementsAre(
                                AdjustedSetting{"HALVO_ANALYTICS_RETENTION", v, "720h0m0s"}));
  }
  // 721h is just above the floor and stands. A blank or unreadable text takes the default of
  // 2160h, which already exceeds the floor, so nothing is moved and Adjusted stays empty.
  for (std::string v : {"721h", "", "banana"}) {
    const Config c = mustLoad(with(required(), {{"HALVO_ANALYTICS_RETENTION", v}}));
    EXPECT_EQ(c.AnalyticsRetention, v == "721h" ? 721h : 2160h) << v;
    EXPECT_THAT(c.Adjusted, ::testing::IsEmpty()) << v;
  }
}

TEST(Load, ValidationMessagesInOrder) {
  // Each case breaks one rule and every rule after it, so only the first may be reported.
  Env everything = {
      {"HALVO_REMOTE_CONFIG_JSON", "{}"},
      {"HALVO_EMBY_URL", "///"},
      {"HALVO_RELEASE_PUBLISH_TOKEN", "pub"},
      {"HALVO_SONARR_URL", "http://sonarr"},
      {"HALVO_RADARR_API_KEY", "rk"},
      {"HALVO_BAZARR_URL", "http://bazarr"},
      {"HALVO_TRACEARR_API_KEY", "tk"},
      {"HALVO_FOR_YOU_REBUILD_HOUR", "24"},
      {"HALVO_RECOMMENDATION_WEIGHTS", "{\"genre\":"},
      {"HALVO_TRUSTED_PROXIES", "10.0.0.1, proxy.lan"},
      {"HALVO_TIMEZONE", "Mars/Olympus_Mons"},
  };
  // Mends, in order, what the previous message complained about.
  std::vector<std::pair<std::string, Env>> steps = {
      {"HALVO_REMOTE_CONFIG_JSON: schemaVersion must be 1", {{"HALVO_REMOTE_CONFIG_JSON", ""}}},
      {"HALVO_EMBY_URL is required", {{"HALVO_EMBY_URL", "emby:8096"}}},
      {"HALVO_EMBY_URL must be an http:// or https:// URL", {{"HALVO_EMBY_URL", "http://emby"}}},
      {"HALVO_DATABASE_URL is required", {{"HALVO_DATABASE_URL", "mysql://u:pw@db/x"}}},
      {"HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL (not mysql://)",
       {{"HALVO_DATABASE_URL", "postgres://u:pw@db/x"}}},
      {"HALVO_SECRETS_KEY is required",
       {{"HALVO_SECRETS_KEY", "k"}, {"HALVO_EMBY_PUBLIC_URL", "media.example"}}},
      {"HALVO_EMBY_PUBLIC_URL must be an http:// or https:// URL",
       {{"HALVO_EMBY_PUBLIC_URL", "https://media.example"}}},
      {"HALVO_PUBLIC_URL is required when release publishing is enabled",
       {{"HALVO_PUBLIC_URL", "https://tv"}}},
      {"HALVO_SONARR_URL and HALVO_SONARR_API_KEY must be set together",
       {{"HALVO_SONARR_API_KEY", "sk"}}},
      {"HALVO_RADARR_URL and HALVO_RADARR_API_KEY must be set together",
       {{"HALVO_RADARR_URL", "http://radarr"}}},
      {"HALVO_BAZARR_URL and HALVO_BAZARR_API_KEY must be set together",
       {{"HALVO_BAZARR_API_KEY", "bk"}}},
      {"HALVO_TRACEARR_URL and HALVO_TRACEARR_API_KEY must be set together",
       {{"HALVO_TRACEARR_URL", "http://tracearr"}}},
      {"HALVO_FOR_YOU_REBUILD_HOUR must be between 0 and 23",
       {{"HALVO_FOR_YOU_REBUILD_HOUR", "23"}}},
      {"HALVO_RECOMMENDATION_WEIGHTS must be valid JSON",
       {{"HALVO_RECOMMENDATION_WEIGHTS", "[1, 2]"}}},
      {"HALVO_TRUSTED_PROXIES: \"proxy.lan\" is not an IP address or CIDR range",
       {{"HALVO_TRUSTED_PROXIES", "10.0.0.1, 172.18.0.0/16"}}},
      {"HALVO_TIMEZONE: unknown time zone Mars/Olympus_Mons", {{"HALVO_TIMEZONE", "Local"}}},
  };
  // Each round expects one message, then applies the change stored beside it, which brings the
  // next rule to the front. A new check in Load therefore needs its own step at the matching
  // place, and a broken value in the starting map or in an earlier change.
  Env env = everything;
  for (const auto& [message, fix] : steps) {
    auto c = loadWith(env);
    ASSERT_FALSE(c.has_value()) << "expected " << message;
    EXPECT_EQ(c.error().message(), message);
    // No message quotes a setting's value: the database password never shows.
    EXPECT_THAT(c.error().message(), ::testing::Not(::testing::HasSubstr("pw")));
    // A change may cure one fault and plant the next: HALVO_EMBY_URL goes from "///", which is
    // empty once its slashes are removed, to "emby:8096", which is present but has no http scheme.
    for (const auto& [k, v] : fix) env[k] = v;
  }
  // With the last change applied nothing is left to refuse, which shows that the list of steps is
  // complete for this starting map.
  Config c = mustLoad(env);
  // "Local" is accepted only when the host's own setting names a usable zone, so this line depends
  // on the machine running the test.
  EXPECT_EQ(c.SonarrLocation.name(), "Local");
  // The weights only have to be valid JSON at this stage; an array passes as well as an object.
  EXPECT_EQ(c.RecommendationWeights, "[1, 2]");
}

// An Emby address must say how Emby is reached: one without its scheme would reach nothing.
TEST(Load, EmbyAddressesMustBeHTTP) {
  struct Case {
    std::string name, url, error;  // error empty: loads
  } cases[] = {
      {"HALVO_EMBY_URL", "http://192.168.1.20:8096", ""},
      {"HALVO_EMBY_URL", "HTTPS://emby.example", ""},
      {"HALVO_EMBY_URL", "192.168.1.20:8096", "HALVO_EMBY_URL must be an http:// or https:// URL"},
      {"HALVO_EMBY_URL", "emby.lan", "HALVO_EMBY_URL must be an http:// or https:// URL"},
      {"HALVO_EMBY_URL", "ftp://emby",
       "HALVO_EMBY_URL must be an http:// or https:// URL (not ftp://)"},
      {"HALVO_EMBY_URL", " http://emby",
       "HALVO_EMBY_URL must be an http:// or https:// URL (white space before it)"},
      {"HALVO_EMBY_URL", "http://", "HALVO_EMBY_URL must be an http:// or https:// URL"},
      {"HALVO_EMBY_URL", "http://emby:8096 ",
       "HALVO_EMBY_URL must be an http:// or https:// URL (white space after it)"},
      {"HALVO_EMBY_URL", "http://emby:8096\t\n",
       "HALVO_EMBY_URL must be an http:// or https:// URL (white space after it)"},
      {"HALVO_EMBY_PUBLIC_URL", "https://media.example", ""},
      {"HALVO_EMBY_PUBLIC_URL", "media.example:8920",
       "HALVO_EMBY_PUBLIC_URL must be an http:// or https:// URL"},
      {"HALVO_EMBY_PUBLIC_URL", "https://media.example ",
       "HALVO_EMBY_PUBLIC_URL must be an http:// or https:// URL (white space after it)"},
  };
  for (const Case& c : cases) {
    // A HALVO_EMBY_URL case replaces the required value, while a HALVO_EMBY_PUBLIC_URL case is
    // added beside a valid one, so just the named setting can cause the refusal.
    auto loaded = loadWith(with(required(), {{c.name, c.url}}));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.url << ": " << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.url;
    EXPECT_EQ(loaded.error().message(), c.error) << c.url;
  }
}

// A variable named like a setting that is none is found, with the setting meant when one is
// within two slips; the settings and the project's own tool variables are not.
TEST(UnknownSettings, SlipsAreNamedWithTheSettingMeant) {
  // The prefix must match exactly, so "halvo_home_ttl" is passed over, while "HALVO_home_ttl" is
  // reported and matched with letter case aside. HALVO_SONAR_URL lacks one letter of its setting.
  // HALVO_EMBY_KEY is three changes away from HALVO_EMBY_URL, beyond the limit of two, so no
  // setting is suggested.
  const std::vector<std::string> names = {"PATH",
                                          "HALVO_HOME_TTL",
                                          "HALVO_HOME_TLL",
                                          "HALVO_LOG_LEVL",
                                          "halvo_home_ttl",
                                          "HALVO_home_ttl",
                                          "HALVO_SONAR_URL",
                                          "HALVO_EMBY_KEY",
                                          "HALVO_BUILD_JOBS",
                                          "HALVO_TEST_DATABASE_URL",
                                          "HALVO_BENCH_MIN_THREADS",
                                          "HALVO_RELEASE_CHECK_DIR",
                                          "HALVO_UPDATE_GOLDEN",
                                          "HALVO_LOG_HISTORY_PATH",
                                          "HALVO_SERVER_VERSION",
                                          "HALVO_"};
  // ElementsAre also fixes the order, which is that of the names passed in, and fails if a known
  // name is reported.
  EXPECT_THAT(
      unknownSettings(names),
      ::testing::ElementsAre(UnknownSetting{"HALVO_HOME_TLL", "HALVO_HOME_TTL"},
                             UnknownSetting{"HALVO_LOG_LEVL", "HALVO_LOG_LEVEL"},
                             UnknownSetting{"HALVO_home_ttl", "HALVO_HOME_TTL"},
                             UnknownSetting{"HALVO_SONAR_URL", "HALVO_SONARR_URL"},
                             UnknownSetting{"HALVO_EMBY_KEY", ""}, UnknownSetting{"HALVO_", ""}));
}

// Every variable Load reads is a known setting, so none of them is ever called a slip.
TEST(UnknownSettings, EveryVariableLoadReadsIsKnown) {
  // Filled by the lookup below with each name Load asks for, so a setting added to Load is covered
  // without touching this test.
  std::vector<std::string> read;
  Env env = required();
  auto loaded = Load([&](std::string_view name) {
    read.emplace_back(name);
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  // A refused load stops at its first problem and could leave later variables unread, so the list
  // is only worth checking after a success.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Guards against an empty pass: with few or no names recorded, the check below would hold
  // without proving anything.
  ASSERT_GT(read.size(), 50u);
  EXPECT_THAT(unknownSettings(read), ::testing::IsEmpty());
}

// An address the database driver could never use is refused at once, naming at most its
// scheme; the two forms it takes pass.
TEST(Load, DatabaseAddressMustBePostgreSQLs) {
  // The part shared by every refusal here; a case adds only the bracketed reason, if there is one.
  const std::string generic = "HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL";
  struct Case {
    std::string url;
    std::string error;  // empty: loads
  } cases[] = {
      {"postgres://halvo:pw@db/halvo", ""},
      {"postgresql://halvo:pw@db:5433/halvo?sslmode=disable", ""},
      {"mysql://halvo:pw@db/halvo", generic + " (not mysql://)"},
      {"POSTGRES://halvo:pw@db/halvo", generic + " (not POSTGRES://)"},
      {"redis://db:6379/0", generic + " (not redis://)"},
      {"host=db user=halvo password=pw", generic},
      {" postgres://halvo:pw@db/halvo", generic + " (white space before it)"},
      {"postgres://halvo:pw@db/halvo ", generic + " (white space after it)"},
      {"pass word://x", generic},
  };
  for (const Case& c : cases) {
    auto loaded = loadWith(with(required(), {{"HALVO_DATABASE_URL", c.url}}));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(loaded.has_value()) << c.url;
    EXPECT_EQ(loaded.error().message(), c.error) << c.url;
  }
}

// A value no rule can read takes its default as before, and is named with that default so that
// start-up can say so; values that read, blank ones and unset ones are not named.
TEST(Load, UnreadableValuesAreNamedWithTheDefaultUsed) {
  // Mixes unreadable values with ones that must not be named: "90" reads as seconds, the blank
  // text simply takes its default, and 168h is readable and belongs in Adjusted instead.
  Config c = mustLoad(with(required(), {{"HALVO_HOME_TTL", " banana "},
                                        {"HALVO_ITEM_TTL", "90"},
                                        {"HALVO_SEARCH_TTL", "1d"},
                                        {"HALVO_SCREENSAVER_TTL", "  "},
                                        {"HALVO_SYNC_ON_START", "yes"},
                                        {"HALVO_FOR_YOU_REBUILD_HOUR", "four"},
                                        {"HALVO_LOCAL_CACHE_MB", "-5"},
                                        {"HALVO_ANALYTICS_RETENTION", "168h"}}));
  EXPECT_EQ(c.HomeTTL, 1min);
  EXPECT_EQ(c.ItemTTL, 90s);
  EXPECT_FALSE(c.SyncOnStart);
  EXPECT_EQ(c.ForYouRebuildHour, 4);
  EXPECT_EQ(c.LocalCacheMB, 64);
  // The order is the one in which Load reads the settings, not the one written above: the cache
  // size comes before the start-up flag. Moving a read in Load changes this list. Values appear
  // trimmed, and defaults as text, so one minute is "1m0s".
  EXPECT_THAT(c.Unreadable,
              ::testing::ElementsAre(UnreadableSetting{"HALVO_HOME_TTL", "banana", "1m0s"},
                                     UnreadableSetting{"HALVO_SEARCH_TTL", "1d", "5m0s"},
                                     UnreadableSetting{"HALVO_LOCAL_CACHE_MB", "-5", "64"},
                                     UnreadableSetting{"HALVO_SYNC_ON_START", "yes", "false"},
                                     UnreadableSetting{"HALVO_FOR_YOU_REBUILD_HOUR", "four", "4"}));
  EXPECT_THAT(mustLoad(required()).Unreadable, ::testing::IsEmpty());
}

TEST(Load, TrustedProxiesAreThisHostUnlessListed) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::pair<const char*, bool>> trusted;
  };
  const Case cases[] = {
      {nullptr, {{"127.0.0.1", true}, {"::1", true}, {"10.0.0.2", false}, {"192.168.1.1", false}}},
      {"  ", {{"127.0.0.1", true}, {"10.0.0.2", false}}},
      {"none", {{"127.0.0.1", false}, {"::1", false}}},
      {" 172.18.0.0/16 ,fd00::7 ", {{"172.18.3.4", true}, {"fd00::7", true}, {"127.0.0.1", false}}},
      {"::ffff:10.0.0.0/104", {{"10.9.8.7", true}, {"192.0.2.1", false}, {"127.0.0.1", false}}},
  };
  for (const auto& c : cases) {
    Env env = required();
    // The null case must skip the assignment, since a std::string cannot be made from a null
    // pointer.
    if (c.value != nullptr) env["HALVO_TRUSTED_PROXIES"] = c.value;
    const Config cfg = mustLoad(env);
    for (const auto& [ip, want] : c.trusted)
      EXPECT_EQ(cfg.TrustedProxies.contains(ip), want)
          << (c.value ? c.value : "unset") << " " << ip;
  }

  // An IPv4-mapped range counted over 128 bits from /8 would trust every client: the start stops.
  Env env = required();
  // A mapped address starts with 80 zero bits and 16 one bits, so a prefix of 8 ends long before
  // the IPv4 part and cannot tell one IPv4 client from another.
  env["HALVO_TRUSTED_PROXIES"] = "::ffff:10.0.0.0/8";
  auto refused = loadWith(env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "HALVO_TRUSTED_PROXIES: \"::ffff:10.0.0.0/8\" is an IPv4-mapped range shorter than /96; "
      "write an IPv4 range in IPv4 form");
}

TEST(Load, PairsMayBeLeftEmptyTogether) {
  // Both halves missing means the service is not used, which is fine; only one half is refused.
  // The pair is judged after the reading rules: " / " is trimmed to "/" and then loses its slash,
  // leaving an empty URL to go with the empty key.
  Config c = mustLoad(required());
  EXPECT_EQ(c.SonarrURL, "");
  auto half = loadWith(with(required(), {{"HALVO_SONARR_URL", "http://sonarr"}}));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message(),
            "HALVO_SONARR_URL and HALVO_SONARR_API_KEY must be set together");
  // A URL of slashes only is no URL.
  EXPECT_TRUE(loadWith(with(required(), {{"HALVO_TRACEARR_URL", " / "}})).has_value());
}

TEST(Load, RemoteDocumentIsCheckedBeforeAnythingElse) {
  // The required settings are left out on purpose: if anything else were checked first, the
  // message would be about HALVO_EMBY_URL.
  auto c = loadWith({{"HALVO_REMOTE_CONFIG_JSON", "[]"}});
  ASSERT_FALSE(c.has_value());
  // Only the start is compared, because the rest is the JSON decoder's own wording.
  EXPECT_THAT(c.error().message(), ::testing::StartsWith("HALVO_REMOTE_CONFIG_JSON: "));
}

// A value that names no zone is refused with the setting and the value: a folder of zones, a
// file of the database that is no zone, a spelling the database would not take (though the
// file it leads to exists).
TEST(Load, TimeZoneValuesThatNameNoZone) {
  // Two kinds of refusal: "invalid location name" for a spelling turned down as such, even where a
  // file exists at that path, and "unknown time zone" for a well-formed name that leads to
  // something unusable. The second kind quotes paths, so the host needs a zone database in
  // /usr/share/zoneinfo that includes iso3166.tab and the right/ folder.
  const std::pair<std::string, std::string> cases[] = {
      {"Europe",
       "HALVO_TIMEZONE: unknown time zone Europe: /usr/share/zoneinfo/Europe is a folder"},
      {"America/Indiana",
       "HALVO_TIMEZONE: unknown time zone America/Indiana: /usr/share/zoneinfo/America/Indiana is "
       "a folder"},
      {"Etc", "HALVO_TIMEZONE: unknown time zone Etc: /usr/share/zoneinfo/Etc is a folder"},
      {"Europe/", "HALVO_TIMEZONE: time: invalid location name \"Europe/\""},
      {"./Europe/Paris", "HALVO_TIMEZONE: time: invalid location name \"./Europe/Paris\""},
      {"Europe//Paris", "HALVO_TIMEZONE: time: invalid location name \"Europe//Paris\""},
      {"/usr/share/zoneinfo/Europe/Paris",
       "HALVO_TIMEZONE: time: invalid location name \"/usr/share/zoneinfo/Europe/Paris\""},
      {"..", "HALVO_TIMEZONE: time: invalid location name \"..\""},
      {"iso3166.tab",
       "HALVO_TIMEZONE: unknown time zone iso3166.tab: /usr/share/zoneinfo/iso3166.tab is not a "
       "zone file: no TZif header"},
      // Zones that count leap seconds, which PostgreSQL refuses as a session zone.
      {"right/UTC",
       "HALVO_TIMEZONE: unknown time zone right/UTC: /usr/share/zoneinfo/right/UTC counts leap "
       "seconds (PostgreSQL takes no such zone)"},
      {"right/Europe/Paris",
       "HALVO_TIMEZONE: unknown time zone right/Europe/Paris: /usr/share/zoneinfo/right/Europe/"
       "Paris counts leap seconds (PostgreSQL takes no such zone)"},
  };
  for (const auto& [value, message] : cases) {
    auto c = loadWith(with(required(), {{"HALVO_TIMEZONE", value}}));
    ASSERT_FALSE(c.has_value()) << value;
    EXPECT_EQ(c.error().message(), message);
  }
  // Surrounding spaces are the text rule's to trim; the name within is a zone.
  EXPECT_EQ(
      mustLoad(with(required(), {{"HALVO_TIMEZONE", " Europe/Paris "}})).SonarrLocation.name(),
      "Europe/Paris");
}

TEST(Load, TimeZoneErrorWrapsTheZoneDatabase) {
  // Nothing exists under this name, so the message ends after it, without the path and reason
  // given for a folder or a file that is no zone.
  auto c = loadWith(with(required(), {{"HALVO_TIMEZONE", "Nowhere/City"}}));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "HALVO_TIMEZONE: unknown time zone Nowhere/City");
  auto zone = Location::load("Nowhere/City");
  ASSERT_FALSE(zone.has_value());
  // The setting's name is added around the original error, which stays reachable as the cause; it
  // must match what loading the zone directly reports.
  EXPECT_EQ(c.error().cause()->message(), zone.error().message());
}

}  // namespace
}  // namespace halvo::config
