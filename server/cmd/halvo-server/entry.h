// The process entry of halvo-server: the command line, the health probe, the logger, and the
// lifecycle from start-up through serving to the graceful shutdown.
//
// Exit statuses (main):
//   2  an undefined flag or bad flag syntax (message and usage text on standard error)
//   0  -h / -help: the usage text on standard error
//   0  -healthcheck and /healthz answered 200
//   1  -healthcheck otherwise (the error's text on standard error)
//   0  -check and every setting can be used (INFO "settings ok")
//   1  -check otherwise (ERROR "fatal" naming the first problem)
//   1  the log history cannot be opened: ERROR "fatal" with "error" ("open persistent log
//      history: <error>") and "setting" (HALVO_LOG_HISTORY_PATH), in the configured log format
//   1  run failed: ERROR "fatal" with "error" through the root logger
//   0  run returned after a graceful shutdown within its limit
// Every log line goes to standard output; a setting whose value could not be read is named at
// the start in one WARN line (checkSettings and run say which).
#pragma once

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

// GET http://<probeAddress(HALVO_LISTEN_ADDR untrimmed)>/healthz with a 3 s limit on the whole
// exchange; the body is never read. Fails with the HTTP client's error on a transport failure
// (its text never holds a URL's password or query), "healthz returned <code>" on any status
// but 200. Loads no configuration.
platform::Status probeHealth();
platform::Status probeHealth(const config::EnvLookup& env);

// One WARN "setting not read, default used" line ("setting", "value", "default") for each
// unreadable value: the logging variables' (unreadableLogSettings) or the configuration's.
void warnUnreadable(const logging::Logger& log,
                    const std::vector<config::UnreadableSetting>& unreadable);

// The logging variables (HALVO_LOG_LEVEL, HALVO_LOG_FORMAT, HALVO_LOG_BUFFER_CAPACITY) set to
// something their rule cannot read, with the default each takes instead.
std::vector<config::UnreadableSetting> unreadableLogSettings(const config::EnvLookup& env);

// What -check does, so that a mistake is said before anything is started (scripts/run runs it
// before its database): the logging variables and the configuration read as a start reads them
// (config::Load's every rule, and the form of the database and Redis addresses, which a start
// would otherwise report only after its retries), the folder of the log history writable (when
// the history is kept), and ListenAddr bound once and let go. Unreadable values are warned of
// through `log`. Fails with the first problem: Load's message, "HALVO_DATABASE_URL: <parse
// error>" (password masked), "cache: parse url: <cause>", "HALVO_LOG_HISTORY_PATH: <folder> is
// not writable: <reason>", or the listener's ("listen tcp :8080: bind: address already in
// use").
platform::Status checkSettings(const config::EnvLookup& env, const logging::Logger& log);

// Start-up, serving and shutdown: loads the configuration (warning of unreadable values),
// installs the signal handling, binds ListenAddr (a failure, such as "listen tcp :8080: bind:
// address already in use", ends the start before anything else is logged), asks Emby once on a
// thread of its own (a WARN "emby not reachable at start" with "emby", the address without its
// credentials, and "error" when it does not answer; the start goes on), runs the wiring, logs
// "gateway ready" and makes the start announcement, serves the wiring's handler until the first
// SIGINT/SIGTERM or a listener failure, then shuts the server down gracefully within 10 s.
// Returns nothing only after such a shutdown; otherwise the error of the step that failed
// (returned unchanged).
// On every return the cache, then the store are closed, then the signal handling removed.
platform::Status run(const logging::Logger& log, const std::shared_ptr<logging::Buffer>& buffer);

// The whole process: flags, probe or logger, run, "fatal". Returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace halvo::entry
