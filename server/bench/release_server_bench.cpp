// Serves the gateway's complete route table with release publishing switched on, so that the
// release upload and the APK downloads can be measured from outside (see release_bench.sh):
//
//   release_server_bench <listen address> <database URL> <release folder>
//
// The release publish token is "bench-publish-token", the public address "http://bench". On
// start it prints the signed download path of halvo-1.0.0.apk ("path /updates/...") on standard
// output and "listening on <addr>" on standard error; request lines go nowhere. Ends on SIGINT
// or SIGTERM with a graceful shutdown.
#include <csignal>
#include <cstdio>
#include <thread>

#include "api/install/install_area.h"
#include "api/testing/whole_api.h"
#include "platform/http/server.h"
#include "store/store.h"

using namespace halvo;
using platform::Context;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Drops every line.
class Discard final : public logging::Writer {
 public:
  platform::Status write(std::string_view) override { return platform::Ok(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return fail("usage: release_server_bench <listen address> <database URL> <release folder>");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const Context bg = Context::background();
  auto st = store::Store::Open(bg, argv[2], "bench secrets key");
  if (!st) return fail(st.error().message());
  if (auto m = st->Migrate(bg); !m) return fail(m.error().message());

  config::Config cfg;
  cfg.ReleasePublishToken = "bench-publish-token";
  cfg.PublicURL = "http://bench";
  cfg.ReleaseDir = argv[3];
  const logging::Logger log(
      logging::newConsoleHandler(std::make_shared<Discard>(), logging::Level::kInfo));
  auto whole = api::testing::wholeApi(cfg, api::Deps{.Store = &*st, .Log = log});
  if (auto p = whole->gateway->LoadUpdatePolicy(bg); !p) return fail(p.error().message());
  std::printf("path %s\n", whole->install->signedReleasePath("halvo-1.0.0.apk").c_str());
  std::fflush(stdout);

  platform::http::ServerOptions opts;
  opts.addr = argv[1];
  platform::http::Handler handler = whole->handler();
  // As the process serves it: the upload's token is judged before its body is read.
  opts = whole->withDoors(std::move(opts));
  platform::http::Server http(opts, std::move(handler));
  if (auto l = http.listen(); !l) return fail(l.error().message());
  std::fprintf(stderr, "listening on %s\n", http.address().c_str());
  std::thread serving([&] { (void)http.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  auto scope = bg.withTimeout(std::chrono::seconds(10));
  auto done = http.shutdown(scope.ctx());
  serving.join();
  st->Close();
  return done ? 0 : 1;
}
