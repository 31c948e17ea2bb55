// The process entry of halvo-server: the command line, the health probe, the logger, and the
// lifecycle from start-up through serving to the graceful shutdown.
//
// Exit statuses (main):
//   2  an undefined flag or bad flag syntax (message and usage text on standard error)
//   0  -h / -help: the usage text on standard error
//   0  -healthcheck and /healthz answered 200
//   1  -healthcheck otherwise (the error's text on standard error)
//   0  -check and every setting can be used (INFO "settings ok")
//   1  -check otherwise (ERROR "fatal" naming the first problem, as the start would)
//   1  the log history cannot be opened: ERROR "fatal" with "error" ("open persistent log
//      history: <error>") and "setting" (HALVO_LOG_HISTORY_PATH), in the configured log format
//   1  run failed: ERROR "fatal" with "error" through the root logger, and "setting" when a
//      setting's value caused it, or names the service that failed, and the configuration's own
//      message does not name it: the database and Redis addresses, PGTZ, the listen address
//      (logFatal)
//   130, 143  SIGINT or SIGTERM before the start was over: INFO "start interrupted" with
//      "signal", and nothing else about the steps the signal cut short
//   0  run returned after a graceful shutdown within its limit
//   1  the graceful shutdown's limit ran out with requests still in progress: ERROR "fatal"
//      with "error" ("context deadline exceeded") and "requests_left" (StopCutShort)
// Every log line goes to standard output. A setting whose value could not be read, a variable
// named like a setting that is none, and a value moved to its bound are said at the start, and
// by -check, in one line each (loadSettings); so are the time zone in use and what the host
// says of zones (logTimeZone), a database connect_timeout cut to the limit of one try
// (databaseTryLimit), and the services configured (sayIntegrations).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "logging/buffer.h"
#include "logging/logging.h"
#include "platform/core/error.h"

namespace halvo::entry {

inline constexpr std::string_view kProgramName = "halvo-server";
// HALVO_LOG_BUFFER_CAPACITY when unset or unreadable.
inline constexpr int64_t kDefaultBufferCapacity = 5000;

// The history file: HALVO_LOG_HISTORY_PATH trimmed, "/data/logs/events.jsonl" when blank.
std::string historyPath(const config::EnvLookup& env);

// A logger in the level and format the logging variables give, writing to `out`, that neither
// captures nor keeps a history: for the lines of -check, and for saying why the history could
// not be opened.
logging::Logger plainLogger(const config::EnvLookup& env, std::shared_ptr<logging::Writer> out);

// A failure that a setting's value caused, or of the service the setting points at, where the
// error's text does not name the setting (the database and Redis addresses as their clients
// read them and the servers they lead to, the log history's path): the fatal line names it in
// "setting".
struct SettingFailure : platform::ErrorDetail {
  SettingFailure(std::string settingName, platform::Error error)
      : setting(std::move(settingName)), cause(std::move(error)) {}
  std::string message() const override { return cause.message(); }
  std::string setting;
  platform::Error cause;
};
platform::Error settingFailure(std::string setting, const platform::Error& cause);
// A database error that names its setting: the environment variable libpq took the value at
// fault from (a platform::pg::Refused detail naming one: PGSSLMODE, PGOPTIONS, PGTZ, ...), else
// HALVO_DATABASE_URL.
platform::Error databaseFailure(const platform::Error& cause);

// The start ended by SIGINT or SIGTERM before it was over: an operator's stop, not a failure
// of the step it cut short.
struct StartInterrupted : platform::ErrorDetail {
  explicit StartInterrupted(int sig) : signal(sig) {}
  std::string message() const override;  // "start interrupted by SIGINT"
  std::string signalName() const;        // "SIGINT", "SIGTERM" ("signal <n>" for another)
  int signal;
};

// The graceful shutdown's limit ran out before every request in progress had ended: the error
// the shutdown returned ("context deadline exceeded"), and how many requests it left, read from
// the engine once the limit was reached (its open connections: the idle ones were closed as the
// shutdown began). An operator told only of the deadline cannot tell one slow upload from a
// stuck pool of handlers.
struct StopCutShort : platform::ErrorDetail {
  StopCutShort(platform::Error error, std::size_t left)
      : cause(std::move(error)), requestsLeft(left) {}
  std::string message() const override { return cause.message(); }
  platform::Error cause;
  std::size_t requestsLeft;
};

// ERROR "fatal" with "error" and, for a SettingFailure, "setting"; for a StopCutShort,
// "requests_left".
void logFatal(const logging::Logger& log, const platform::Error& err);

struct Flags {
  bool healthcheck = false;
  bool check = false;
};

// The outcome of reading the command line: either the flags to go on with, or the status to
// end with and what to write to standard error first.
struct FlagParse {
  Flags flags;
  std::optional<int> exitStatus;  // set: end the process with it
  std::string stderrText;         // written before ending (may be empty)
};

// Reads the arguments after the program name the way the usual flag conventions do: "-name"
// or "--name", "-name=true|false" (any strconv.ParseBool spelling), "--" ends the flags, the
// first argument that is not a flag ends them too and the rest is ignored. Messages:
//   flag provided but not defined: -x            (status 2)
//   bad flag syntax: ---x                        (status 2)
//   invalid boolean value "x" for -healthcheck: parse error   (status 2; -check alike)
// each followed by the usage text; -h / -help print the usage text only (status 0).
FlagParse parseFlags(std::span<const std::string_view> args);

// "Usage of halvo-server:" and one entry per flag.
std::string usageText();

// Where the probe sends its request: everything before the last colon of the listen address
// becomes "127.0.0.1" (":8080" and "0.0.0.0:8080" and "[::]:8080" all give "127.0.0.1:8080");
// an address without a colon is used as it is; an empty one is ":8080".
std::string probeAddress(std::string_view listenAddr);

// The limit of the health probe's whole exchange: a container's health check waits no longer.
inline constexpr std::chrono::milliseconds kProbeLimit{std::chrono::seconds(3)};

// GET http://<probeAddress(HALVO_LISTEN_ADDR untrimmed)>/healthz with `limit` on the whole
// exchange (kProbeLimit for the command; tests give a busy machine's stand-ins more); the body is
// never read. Fails with the HTTP client's error on a transport failure (its text never holds a
// URL's password or query), "healthz returned <code>" on any status but 200. Loads no
// configuration.
platform::Status probeHealth();
platform::Status probeHealth(const config::EnvLookup& env,
                             std::chrono::milliseconds limit = kProbeLimit);

// One WARN "setting not read, default used" line ("setting", "value", "default") for each
// unreadable value: the logging variables' (unreadableLogSettings) or the configuration's.
void warnUnreadable(const logging::Logger& log,
                    const std::vector<config::UnreadableSetting>& unreadable);

// config::Load(env), saying through `log` what it met, in this order: its unreadable values
// (warnUnreadable), one WARN "setting not known, ignored" line ("setting", and "meant" when a
// setting is close) for each of `names` (the environment's) that is named like a setting and is
// none (config::unknownSettings), and one INFO "setting adjusted" line ("setting", "value",
// "used") for each value moved to its bound (Config::Adjusted). When Load fails, the unknown
// names are still said: a required setting found missing is most often one whose name was
// mistyped.
platform::Result<config::Config> loadSettings(const config::EnvLookup& env,
                                              const logging::Logger& log,
                                              std::span<const std::string> names);

// The logging variables (HALVO_LOG_LEVEL, HALVO_LOG_FORMAT, HALVO_LOG_BUFFER_CAPACITY) set to
// something their rule cannot read, with the default each takes instead.
std::vector<config::UnreadableSetting> unreadableLogSettings(const config::EnvLookup& env);

// The addresses of the backing services as their clients will read them, so that one they
// could never use ends the start at once rather than after the store's retries: the database
// address as the PostgreSQL client reads it (its form and every value it refuses before it
// reaches a server, such as a port of "abc" or 99999 or an unknown sslmode, whether in the
// address or in the environment variable libpq reads where the address holds none), PGTZ when
// it is among `names` (libpq sends it at every connection; a value the server refuses, per
// platform::pg::checkTimeZone), and the Redis address as the cache reads it. Fails with
// SettingFailures, in the words the start would otherwise end with: "store: connect: cannot
// parse `<masked url>`: <reason>" (HALVO_DATABASE_URL), "store: connect: PGSSLMODE: <reason>"
// (PGSSLMODE, and so on), "PGTZ: UTC offset out of range: 2023" (PGTZ), "cache: parse url:
// <reason>" (HALVO_REDIS_URL). Run calls it right after the configuration.
platform::Status checkAddresses(const config::EnvLookup& env, std::span<const std::string> names,
                                const config::Config& cfg);

// The household zone in use and where it came from (INFO "time zone", "zone" and "from"); then
// what the host says of zones that the gateway cannot use: a TZ it cannot honour (WARN "host
// time zone unusable, local times are in UTC"), or a zone file of the host's that gave way to
// the built-in copy (WARN "zone file unusable, the built-in copy is used").
void logTimeZone(const logging::Logger& log, const config::Config& cfg,
                 const config::EnvLookup& env);

// What -check does, so that a mistake is said before anything is started (scripts/run runs it
// before its database), step for step as the start takes them: the log history (when kept) as
// the start would open it (logging::CheckHistoryPath, nothing made), the logging variables and
// the configuration read as a start reads them (config::Load's every rule; unreadable values,
// unknown names and adjusted values said through `log`), checkAddresses, and ListenAddr bound
// once and let go; then the lines the start says about the settings and the host: logTimeZone,
// a database connect_timeout cut to the limit of one try (databaseTryLimit) and
// sayIntegrations. It contacts nothing. Fails with the first problem in the words the start
// would end with: "open persistent log history: <reason>" (a SettingFailure of
// HALVO_LOG_HISTORY_PATH); Load's message; checkAddresses'; or the listener's ("listen tcp
// :8080: bind: address already in use", a SettingFailure of HALVO_LISTEN_ADDR). `names` are the
// environment's variable names.
platform::Status checkSettings(const config::EnvLookup& env, const logging::Logger& log,
                               std::span<const std::string> names);

// Start-up, serving and shutdown: loads the configuration (saying unreadable values, unknown
// names and adjusted values), checks the backing services' addresses (checkAddresses), installs
// the signal handling, binds ListenAddr (a failure, such as "listen tcp :8080: bind: address
// already in use", ends the start before anything else is logged, naming HALVO_LISTEN_ADDR),
// says the time zone (logTimeZone), asks Emby once on a thread of its own (a WARN "emby not
// reachable at start" with "emby", the address without its credentials, and "error" when nothing
// answers; "emby answered an error at start" with "emby", "status" and the start of the answer in
// "answer" when it answers 400 or above; the start goes on), runs the wiring, logs "gateway ready"
// and makes the start announcement, serves the wiring's handler until the first SIGINT/SIGTERM or
// a listener failure, then shuts the server down gracefully within 10 s.
// Returns nothing only after such a shutdown; otherwise the error of the step that failed
// (returned unchanged, or as a SettingFailure naming the setting behind it), a StopCutShort
// when the shutdown's 10 s ran out with requests still in progress (the book-keeping is
// finished all the same), or a StartInterrupted when a signal came before the start was over,
// whatever step it cut short.
// On every return the cache, then the store are closed, then the signal handling removed.
platform::Status run(const logging::Logger& log, const std::shared_ptr<logging::Buffer>& buffer);

// The whole process: flags, probe or logger, run, "fatal". Returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace halvo::entry
