#include <fmt/format.h>

#include <algorithm>

#include "cmd/halvo-server/entry.h"
#include "cmd/halvo-server/wiring.h"
#include "platform/core/syserr.h"
#include "platform/core/text.h"
#include "platform/http/server.h"
#include "platform/pg/pg.h"
#include "platform/redis/redis.h"

namespace halvo::entry {

using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

bool blank(std::string_view v) { return platform::trimSpace(v).empty(); }

}  // namespace

platform::Error settingFailure(std::string setting, const platform::Error& cause) {
  return platform::Error::make<SettingFailure>(std::move(setting), cause);
}

platform::Error databaseFailure(const platform::Error& cause) {
  const auto* refused = cause.as<platform::pg::Refused>();
  return settingFailure(
      refused != nullptr && !refused->setting.empty() ? refused->setting : "HALVO_DATABASE_URL",
      cause);
}

void logFatal(const logging::Logger& log, const platform::Error& err) {
  if (const auto* failure = err.as<SettingFailure>()) {
    log.error("fatal", {{"error", err}, {"setting", failure->setting}});
    return;
  }
  if (const auto* stop = err.as<StopCutShort>()) {
    log.error("fatal", {{"error", err}, {"requests_left", stop->requestsLeft}});
    return;
  }
  log.error("fatal", {{"error", err}});
}

namespace {

void warnUnknown(const logging::Logger& log, const std::vector<config::UnknownSetting>& unknown) {
  for (const auto& u : unknown) {
    if (u.meant.empty()) {
      log.warn("setting not known, ignored", {{"setting", u.name}});
    } else {
      log.warn("setting not known, ignored", {{"setting", u.name}, {"meant", u.meant}});
    }
  }
}

void sayAdjusted(const logging::Logger& log, const std::vector<config::AdjustedSetting>& adjusted) {
  for (const auto& a : adjusted) {
    log.info("setting adjusted", {{"setting", a.name}, {"value", a.value}, {"used", a.used}});
  }
}

}  // namespace

void warnUnreadable(const logging::Logger& log,
                    const std::vector<config::UnreadableSetting>& unreadable) {
  for (const auto& u : unreadable) {
    log.warn("setting not read, default used",
             {{"setting", u.name}, {"value", u.value}, {"default", u.fallback}});
  }
}

std::vector<config::UnreadableSetting> unreadableLogSettings(const config::EnvLookup& env) {
  std::vector<config::UnreadableSetting> out;
  const auto note = [&](std::string_view name, std::string_view fallback) {
    out.push_back(
        {std::string(name), std::string(platform::trimSpace(env(name))), std::string(fallback)});
  };
  // Each parser gives its default for anything it does not know, so a value is unread when it
  // gives the default without being the default's own name.
  const std::string level = env("HALVO_LOG_LEVEL");
  if (!blank(level) && logging::ParseLevel(level) == logging::Level::kInfo &&
      platform::toUpper(platform::trimSpace(level)) != "INFO") {
    note("HALVO_LOG_LEVEL", "INFO");
  }
  const std::string format = env("HALVO_LOG_FORMAT");
  if (!blank(format) && logging::ParseFormat(format) == logging::Format::kConsole &&
      platform::toUpper(platform::trimSpace(format)) != "CONSOLE") {
    note("HALVO_LOG_FORMAT", "console");
  }
  const std::string capacity = env("HALVO_LOG_BUFFER_CAPACITY");
  if (!blank(capacity) && logging::ParseCapacity(capacity, -1) < 0) {
    note("HALVO_LOG_BUFFER_CAPACITY", std::to_string(kDefaultBufferCapacity));
  }
  return out;
}

platform::Result<config::Config> loadSettings(const config::EnvLookup& env,
                                              const logging::Logger& log,
                                              std::span<const std::string> names) {
  auto cfg = config::Load(env);
  if (!cfg) {
    // A required setting found missing is most often one whose name was mistyped.
    warnUnknown(log, config::unknownSettings(names));
    return cfg;
  }
  warnUnreadable(log, cfg->Unreadable);
  warnUnknown(log, config::unknownSettings(names));
  sayAdjusted(log, cfg->Adjusted);
  return cfg;
}

Status checkAddresses(const config::EnvLookup& env, std::span<const std::string> names,
                      const config::Config& cfg) {
  // In the words the start would otherwise end with: Store::Open's and Cache::Open's.
  if (auto db = platform::pg::parseConfig(cfg.DatabaseURL); !db) {
    return Fail(databaseFailure(Error::wrap("store: connect", db.error())));
  }
  // libpq sends PGTZ at every connection, outside the URL, and a zone the server refuses
  // fails every one of them.
  if (std::find(names.begin(), names.end(), "PGTZ") != names.end()) {
    if (auto zone = platform::pg::checkTimeZone(env("PGTZ")); !zone) {
      return Fail(settingFailure("PGTZ", Error::wrap("PGTZ", zone.error())));
    }
  }
  if (auto redis = platform::redis::parseURL(cfg.RedisURL); !redis) {
    return Fail(settingFailure("HALVO_REDIS_URL", Error::wrap("cache: parse url", redis.error())));
  }
  return platform::Ok();
}

Status checkSettings(const config::EnvLookup& env, const logging::Logger& log,
                     std::span<const std::string> names) {
  // In the start's order: the history is opened before anything is read.
  if (logging::ParseCapacity(env("HALVO_LOG_BUFFER_CAPACITY"), kDefaultBufferCapacity) > 0) {
    if (auto st = logging::CheckHistoryPath(historyPath(env)); !st) {
      return Fail(settingFailure("HALVO_LOG_HISTORY_PATH",
                                 Error::wrap("open persistent log history", st.error())));
    }
  }
  warnUnreadable(log, unreadableLogSettings(env));
  auto cfg = loadSettings(env, log, names);
  if (!cfg) return Fail(cfg.error());
  if (auto st = checkAddresses(env, names, *cfg); !st) return st;

  // Bound as the start binds it, then let go at once.
  platform::http::Server listener(platform::http::ServerOptions{.addr = cfg->ListenAddr},
                                  [](platform::http::ResponseWriter&, platform::http::Request&) {});
  if (auto st = listener.listen(); !st) {
    return Fail(settingFailure("HALVO_LISTEN_ADDR", st.error()));
  }

  logTimeZone(log, *cfg, env);
  // Where the start says it: before its first try of the database, between these two.
  (void)databaseTryLimit(cfg->DatabaseURL, log);
  sayIntegrations(log, *cfg);
  return platform::Ok();
}

}  // namespace halvo::entry
