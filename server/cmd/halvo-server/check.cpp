#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cmd/halvo-server/entry.h"
#include "platform/core/syserr.h"
#include "platform/core/text.h"
#include "platform/http/server.h"
#include "platform/pg/pg.h"
#include "platform/redis/redis.h"

namespace halvo::entry {

using platform::Fail;
using platform::Status;

namespace {

// The folder the history file is made in, or the nearest one above it that exists (the start
// makes the rest), must take a new file; an existing history file must take more lines.
Status historyWritable(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto refused = [](const fs::path& p, int err) {
    return Fail(fmt::format("HALVO_LOG_HISTORY_PATH: {} is not writable: {}", p.string(),
                            platform::errnoText(err)));
  };
  if (fs::exists(file, ec)) {
    return ::access(file.c_str(), W_OK) == 0 ? platform::Ok() : refused(file, errno);
  }
  fs::path dir = file.parent_path();
  while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) return refused(dir, ENOTDIR);
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? platform::Ok() : refused(dir, errno);
}

bool blank(std::string_view v) { return platform::trimSpace(v).empty(); }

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

Status checkSettings(const config::EnvLookup& env, const logging::Logger& log) {
  warnUnreadable(log, unreadableLogSettings(env));
  auto cfg = config::Load(env);
  if (!cfg) return Fail(cfg.error());
  warnUnreadable(log, cfg->Unreadable);

  // A start would retry an address that does not parse as if the database were down, and meet
  // a Redis address that does not parse only once the database has answered.
  if (auto db = platform::pg::parseConfig(cfg->DatabaseURL); !db) {
    return platform::Wrap("HALVO_DATABASE_URL", db.error());
  }
  if (auto redis = platform::redis::parseURL(cfg->RedisURL); !redis) {
    return platform::Wrap("cache: parse url", redis.error());
  }
  if (logging::ParseCapacity(env("HALVO_LOG_BUFFER_CAPACITY"), kDefaultBufferCapacity) > 0) {
    if (auto st = historyWritable(historyPath(env)); !st) return st;
  }

  // Bound as the start binds it, then let go at once.
  platform::http::Server listener(platform::http::ServerOptions{.addr = cfg->ListenAddr},
                                  [](platform::http::ResponseWriter&, platform::http::Request&) {});
  if (auto st = listener.listen(); !st) return Fail(st.error());
  return platform::Ok();
}

}  // namespace halvo::entry
