// The process entry of halvo-server: the command line, the health probe, the logger, and the
// lifecycle from start-up through serving to the graceful shutdown.
//
// Exit statuses (main):
//   2  an undefined flag or bad flag syntax (message and usage text on standard error)
//   0  -h / -help: the usage text on standard error
//   0  -healthcheck and /healthz answered 200
//   1  -healthcheck otherwise (the error's text on standard error)
//   1  the log history cannot be opened ("open persistent log history: <error>" on stderr)
//   1  run failed: ERROR "fatal" with "error" through the root logger
//   0  run returned after a graceful shutdown within its limit
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "logging/buffer.h"
#include "logging/logging.h"
#include "platform/core/error.h"

namespace halvo::entry {

inline constexpr std::string_view kProgramName = "halvo-server";

struct Flags {
  bool healthcheck = false;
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
//   invalid boolean value "x" for -healthcheck: parse error   (status 2)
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

// Start-up, serving and shutdown: loads the configuration, installs the signal handling,
// binds ListenAddr (a failure, such as "listen tcp :8080: bind: address already in use", ends
// the start before anything is logged), runs the wiring, logs "gateway ready" and makes the
// start announcement, serves the wiring's handler until the first SIGINT/SIGTERM or a
// listener failure, then shuts the server down gracefully within 10 s. Returns nothing only
// after such a shutdown; otherwise the error of the step that failed (returned unchanged).
// On every return the cache, then the store are closed, then the signal handling removed.
platform::Status run(const logging::Logger& log, const std::shared_ptr<logging::Buffer>& buffer);

// The whole process: flags, probe or logger, run, "fatal". Returns the exit status.
int main(int argc, const char* const* argv);

}  // namespace halvo::entry
