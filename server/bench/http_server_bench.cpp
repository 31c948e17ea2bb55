// Serves a trivial handler so that a load generator (wrk, see http_wrk.sh) can measure the
// engine alone: http_server_bench [listen address, default 127.0.0.1:8089]. Ends on SIGINT or
// SIGTERM with a graceful shutdown.
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/http/server.h"

using halvo::platform::Context;
using namespace halvo::platform::http;

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ServerOptions opts;
  opts.addr = argc > 1 ? argv[1] : "127.0.0.1:8089";
  opts.errorLog = [](std::string_view m) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
  };
  Server server(opts, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    (void)w.write("ok\n");
  });
  if (auto st = server.listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  std::thread serving([&] {
    auto st = server.serve();
    if (!st && !st.error().is(ErrServerClosed)) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::exit(1);
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  auto scope = Context::background().withTimeout(std::chrono::seconds(10));
  auto st = server.shutdown(scope.ctx());
  serving.join();
  return st ? 0 : 1;
}
