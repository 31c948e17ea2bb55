#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/core/text.h"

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
constexpr int64_t kDefaultBufferCapacity = 5000;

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

// Where the engine reports what no handler sees (accept failures, a handler's exception).
void engineErrorLog(std::string_view text) {
  std::string line(text);
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Status run(const logging::Logger& log, const std::shared_ptr<logging::Buffer>& buffer) {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());

  // Destroyed last: the signal handling stays installed until everything below is closed.
  SignalContext signals(Context::background());
  const Context& ctx = signals.ctx();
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
          .fixedAnswers = log.enabled(logging::Level::kDebug)
                              ? std::vector<platform::http::FixedAnswer>{}
                              : std::vector<platform::http::FixedAnswer>{
                                    {"/healthz", std::string(api::kJSONContentType),
                                     api::healthBody()}},
          .errorLog = engineErrorLog,
      },
      [&wired](platform::http::ResponseWriter& w, platform::http::Request& r) {
        wired->handler(w, r);
      });
  if (auto st = server.listen(); !st) return Fail(st.error());

  auto built = wire(ctx, *cfg, log, buffer, backing);
  if (!built) return Fail(built.error());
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

  if (flags.flags.healthcheck) {
    if (auto st = probeHealth(); !st) {
      std::fputs((st.error().message() + "\n").c_str(), stderr);
      return 1;
    }
    return 0;
  }

  auto env = config::processEnvironment();
  std::string historyPath(platform::trimSpace(env("HALVO_LOG_HISTORY_PATH")));
  if (historyPath.empty()) historyPath = kDefaultHistoryPath;
  // Lines reach standard output from a thread of their own: request threads never queue up
  // behind one another's writes to a slow terminal or pipe.
  auto out = std::make_shared<logging::AsyncWriter>(logging::standardOutput());
  auto built = logging::NewPersistentBuffered(
      out, logging::ParseLevel(env("HALVO_LOG_LEVEL")),
      logging::ParseCapacity(env("HALVO_LOG_BUFFER_CAPACITY"), kDefaultBufferCapacity),
      logging::ParseFormat(env("HALVO_LOG_FORMAT")), historyPath);
  if (!built) {
    std::fputs(("open persistent log history: " + built.error().message() + "\n").c_str(), stderr);
    return 1;
  }

  std::string version = buildinfo::Version();
  logging::Logger root = built->logger.with({{"version", version}});
  auto st = run(root, built->buffer);
  if (!st) root.error("fatal", {{"error", st.error()}});
  // Every line captured so far, the fatal one included, reaches the history and the output.
  (void)built->buffer->Close();
  out->close();
  return st ? 0 : 1;
}

}  // namespace halvo::entry
