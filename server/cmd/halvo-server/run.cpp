#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/respond.h"
#include "api/status/status_area.h"
#include "buildinfo/buildinfo.h"
#include "cmd/halvo-server/entry.h"
#include "cmd/halvo-server/signals.h"
#include "cmd/halvo-server/wiring.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace halvo::entry {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);
// The version of the device API this gateway speaks.
constexpr int kProtocol = 1;
constexpr std::string_view kDefaultHistoryPath = "/data/logs/events.jsonl";
// The one question put to Emby at start waits this long for its answer (as each probe of the
// reachability watcher does).
constexpr auto kEmbyProbeLimit = std::chrono::seconds(5);

// What the main thread waits for once the listener runs: the listener's failure (written at
// most once, never blocking the listener thread) or the end of the process context.
class Waiter {
 public:
  explicit Waiter(const Context& ctx)
      : ctx_(ctx), reg_(ctx.onDone([this] {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        })) {}

  void fail(Error err) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(err);
    cv_.notify_all();
  }

  // The listener's failure when it came first; nullopt when the context ended.
  std::optional<Error> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failure_.has_value() || ctx_.done(); });
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> failure_;
  Context ctx_;
  Context::Registration reg_;  // last: unregistered before the rest goes
};

}  // namespace

void logTimeZone(const logging::Logger& log, const config::Config& cfg,
                 const config::EnvLookup& env) {
  const platform::Location& zone = cfg.SonarrLocation;
  const platform::Location::LocalOrigin& host = platform::Location::localOrigin();
  std::string from =
      platform::trimSpace(env("HALVO_TIMEZONE")).empty() ? "default" : "HALVO_TIMEZONE";
  if (zone.name() == "Local") {
    from += "=Local, " + (host.from.empty() ? std::string("the host names none") : host.from);
  }
  log.info("time zone", {{"zone", zone.tzName()}, {"from", from}});
  // With HALVO_TIMEZONE=Local the configuration has refused such a host already.
  if (!host.problem.empty() && host.from == "TZ") {
    log.warn("host time zone unusable, local times are in UTC",
             {{"TZ", host.setting}, {"error", host.problem}});
  } else if (!host.problem.empty()) {
    log.warn("host time zone unusable, local times are in UTC", {{"error", host.problem}});
  }
  std::optional<std::string> said;
  for (const platform::Location& used : {zone, platform::Location::local()}) {
    auto problem = used.hostFileProblem();
    if (!problem || problem == said) continue;
    log.warn("zone file unusable, the built-in copy is used",
             {{"zone", used.tzName()}, {"error", *problem}});
    said = problem;
  }
}

namespace {

// Asks Emby once, beside the rest of the start, so that an address nothing answers at is said
// at once: the reachability watcher would say it only after its third failed probe, and a
// television's sign-in meanwhile fails as if its password were wrong. The start goes on
// whatever the answer; the question is dropped when run returns.
class EmbyStartProbe {
 public:
  EmbyStartProbe(const Context& ctx, const config::Config& cfg, logging::Logger log)
      : scope_(ctx.withCancel()),
        thread_([this, url = cfg.EmbyURL, names = cfg.GatewayClientName, log = std::move(log)] {
          const emby::Client client(emby::ClientOptions{.baseURL = url,
                                                        .publicURL = url,
                                                        .gatewayClientName = names,
                                                        .gatewayVersion = buildinfo::Version(),
                                                        .timeout = kEmbyProbeLimit});
          platform::Status answer;
          {
            auto limited = scope_.ctx().withTimeout(kEmbyProbeLimit);
            answer = client.Ping(limited.ctx());
          }
          if (answer || scope_.ctx().done()) return;
          // The address could carry credentials in it; they stay out of the line.
          const std::string emby = platform::http::redactURL(url);
          if (const auto* status = answer.error().as<emby::APIError>()) {
            // Something answers there, and not as Emby would: say what, not the whole page.
            log.warn("emby answered an error at start",
                     {{"emby", emby},
                      {"status", status->StatusCode},
                      {"answer", platform::excerpt(status->Body)}});
            return;
          }
          log.warn("emby not reachable at start", {{"emby", emby}, {"error", answer.error()}});
        }) {}
  ~EmbyStartProbe() { scope_.cancel(); }  // then the thread is joined

 private:
  platform::CancelScope scope_;
  std::jthread thread_;
};

}  // namespace

std::string historyPath(const config::EnvLookup& env) {
  std::string path(platform::trimSpace(env("HALVO_LOG_HISTORY_PATH")));
  return path.empty() ? std::string(kDefaultHistoryPath) : path;
}

logging::Logger plainLogger(const config::EnvLookup& env, std::shared_ptr<logging::Writer> out) {
  return logging::Logger(logging::newOutputHandler(std::move(out),
                                                   logging::ParseLevel(env("HALVO_LOG_LEVEL")),
                                                   logging::ParseFormat(env("HALVO_LOG_FORMAT"))));
}

std::string StartInterrupted::signalName() const {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

std::string StartInterrupted::message() const { return "start interrupted by " + signalName(); }

Status run(const logging::Logger& log, const std::shared_ptr<logging::Buffer>& buffer) {
  const config::EnvLookup env = config::processEnvironment();
  const std::vector<std::string> names = config::environmentNames();
  auto cfg = loadSettings(env, log, names);
  if (!cfg) return Fail(cfg.error());
  // What -check refuses ends the start here, before any retry could wait on it.
  if (auto st = checkAddresses(env, names, *cfg); !st) return st;

  // Destroyed last: the signal handling stays installed until everything below is closed.
  SignalContext signals(Context::background());
  const Context& ctx = signals.ctx();
  // A step of the start that a signal cut short fails with whatever it met (a cancelled
  // statement, a read of the maintenance state): that is the operator's stop, not its failure.
  const auto startFailed = [&signals](const Error& err) {
    if (const int sig = signals.received(); sig != 0) {
      return Fail(Error::make<StartInterrupted>(sig));
    }
    return Fail(err);
  };
  Backing backing;  // its destructor closes the cache, then the store
  // Declared before the server so that it outlives the connection threads the server's
  // destructor waits for.
  std::optional<Wired> wired;

  // The port is bound before anything else starts, so a taken port ends the start with the
  // fatal line alone. Connections that arrive during the wiring wait in the listen queue.
  platform::http::Server server(
      platform::http::ServerOptions{
          .addr = cfg->ListenAddr,
          .readHeaderTimeout = std::chrono::seconds(10),
          .idleTimeout = std::chrono::seconds(60),
          // The liveness probe is answered by the engine itself: it tells the truth while every
          // handler is busy, and costs none of them. Its "request" line is a DEBUG one, so
          // with DEBUG lines logged it goes through the handlers to be logged as before.
          // (/readyz asks the backends, so it is a handler's; with every handler busy it is
          // refused 503 like any request, which is what a readiness probe should see then.)
          .fixedAnswers =
              log.enabled(logging::Level::kDebug)
                  ? std::vector<platform::http::FixedAnswer>{}
                  : std::vector<platform::http::FixedAnswer>{{"/healthz",
                                                              std::string(api::kJSONContentType),
                                                              api::healthBody()}},
          // Each route's body is gathered as far as it reads it, and no further; the doors
          // refuse a caller without their credential before any of its body comes.
          .planBody = [&wired](platform::http::Request& r) { return wired->planBody(r); },
          .judgeHeader = [&wired](platform::http::ResponseWriter& w,
                                  platform::http::Request& r) { return wired->judgeHeader(w, r); },
          // A reverse proxy in front speaks for many clients: it holds no share of the
          // connection table of its own.
          .trustedProxies = cfg->TrustedProxies,
          // What the engine refuses, evicts or sheds for its bounds, and the uploads whose
          // clients stopped sending them: once a minute at most for each loss and bound, naming
          // the few that lost most, so that no flood of addresses fills the log.
          .boundLog =
              [&log](const platform::http::BoundNotice& n) {
                log.warn(n.what == "abandoned" ? "http upload abandoned" : "http bound reached",
                         {{"what", n.what},
                          {"bound", n.bound},
                          {"holders", n.holders},
                          {"count", n.count}});
              },
          // What no handler sees (an accept failure, a handler's exception): a line like every
          // other, in the log's own format (it was raw text inside the JSON log).
          .errorLog =
              [&log](std::string_view text) {
                log.error("http engine error", {{"error", text}});
              },
      },
      [&wired](platform::http::ResponseWriter& w, platform::http::Request& r) {
        wired->handler(w, r);
      });
  if (auto st = server.listen(); !st) {
    return startFailed(settingFailure("HALVO_LISTEN_ADDR", st.error()));
  }
  logTimeZone(log, *cfg, env);
  EmbyStartProbe emby(ctx, *cfg, log);

  auto built = wire(ctx, *cfg, log, buffer, backing, [&server] { return server.stats(); });
  if (!built) return startFailed(built.error());
  // A signal during the last steps, which wait on nothing, still ends the start here.
  if (ctx.done()) return startFailed(platform::ErrCanceled);
  // Set before serve() starts the first connection thread.
  wired = std::move(*built);

  // The base address could carry credentials or a token in its query; neither belongs in a
  // log line.
  log.info("gateway ready", {{"listen", cfg->ListenAddr},
                             {"emby", platform::http::redactURL(cfg->EmbyURL)},
                             {"protocol", kProtocol},
                             {"sync_every", cfg->SyncInterval}});
  wired->announce();

  Waiter waiter(ctx);
  std::jthread listener([&] {
    auto st = server.serve();
    if (!st && !st.error().is(platform::http::ErrServerClosed)) waiter.fail(st.error());
  });

  if (auto failure = waiter.wait()) {
    listener.join();
    return Fail(*failure);
  }

  log.info("shutting down");
  // One limit for the whole shutdown: the requests in progress first, then the book-keeping
  // rows they left (sign-in records, admin events, ...) with whatever time is left; what is
  // still unwritten then is said in one line, and the process goes.
  const auto deadline = platform::Clock::now() + kShutdownLimit;
  Status shutdown;
  {
    auto limit = Context::background().withDeadline(deadline);
    shutdown = server.shutdown(limit.ctx());
  }
  // Counted as the limit is reached: the requests it left go on running until the server is
  // closed, and a count taken later would leave out those that ended meanwhile.
  if (!shutdown) {
    shutdown = Fail(Error::make<StopCutShort>(shutdown.error(), server.stats().connections));
  }
  // serve() returns as soon as the shutdown has begun.
  listener.join();
  wired->services->gateway->finish(deadline);
  return shutdown;
}

int main(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto flags = parseFlags(args);
  if (!flags.stderrText.empty()) std::fputs(flags.stderrText.c_str(), stderr);
  if (flags.exitStatus) return *flags.exitStatus;

  // Before any thread exists; the host's zone is read by the gateway's own reader first.
  platform::Location::pinCLibraryToUTC();

  if (flags.flags.healthcheck) {
    if (auto st = probeHealth(); !st) {
      std::fputs((st.error().message() + "\n").c_str(), stderr);
      return 1;
    }
    return 0;
  }

  auto env = config::processEnvironment();
  if (flags.flags.check) {
    const logging::Logger log = plainLogger(env, logging::standardOutput());
    if (auto st = checkSettings(env, log, config::environmentNames()); !st) {
      logFatal(log, st.error());
      return 1;
    }
    log.info("settings ok");
    return 0;
  }

  // Lines reach standard output from a thread of their own: request threads never queue up
  // behind one another's writes to a slow terminal or pipe.
  auto out = std::make_shared<logging::AsyncWriter>(logging::standardOutput());
  auto built = logging::NewPersistentBuffered(
      out, logging::ParseLevel(env("HALVO_LOG_LEVEL")),
      logging::ParseCapacity(env("HALVO_LOG_BUFFER_CAPACITY"), kDefaultBufferCapacity),
      logging::ParseFormat(env("HALVO_LOG_FORMAT")), historyPath(env));
  if (!built) {
    // Said like every other line, naming the setting that chose the place: a folder that is
    // read-only or missing its permission is the usual cause.
    out->close();
    logFatal(plainLogger(env, logging::standardOutput()).with({{"version", buildinfo::Version()}}),
             settingFailure("HALVO_LOG_HISTORY_PATH",
                            Error::wrap("open persistent log history", built.error())));
    return 1;
  }

  std::string version = buildinfo::Version();
  logging::Logger root = built->logger.with({{"version", version}});
  warnUnreadable(root, unreadableLogSettings(env));
  auto st = run(root, built->buffer);
  int status = 0;
  if (!st) {
    if (const auto* stop = st.error().as<StartInterrupted>()) {
      root.info("start interrupted", {{"signal", stop->signalName()}});
      status = 128 + stop->signal;
    } else {
      logFatal(root, st.error());
      status = 1;
    }
  }
  // Every line captured so far, the fatal one included, reaches the history and the output.
  (void)built->buffer->Close();
  out->close();
  return status;
}

}  // namespace halvo::entry
