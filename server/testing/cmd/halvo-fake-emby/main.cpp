// halvo-fake-emby: the stand-in Emby server for local runs of the gateway without a real Emby.
//
//   halvo-fake-emby [--addr HOST:PORT] [--items N] [--image-bytes N] [--state FILE] [--quiet]
//
// Serves the seeded catalogue until interrupted. With --state, the sign-ins and devices are kept
// in FILE, so that a restart does not sign every television out. Users: alice (administrator), bob, carol (no
// password), dave (disabled); the passwords are the user name followed by "-password". The
// API key (an administrator's key) is printed at start.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/core/text.h"
#include "testing/fake_emby.h"

namespace {

int usage(const char* why) {
  if (why != nullptr) std::cerr << "halvo-fake-emby: " << why << "\n";
  std::cerr << "usage: halvo-fake-emby [--addr HOST:PORT] [--items N] [--image-bytes N]\n"
               "                       [--state FILE] [--quiet]\n"
               "  --addr         where to listen (default 127.0.0.1:8096)\n"
               "  --items        movies, series and episodes in the catalogue (default 300)\n"
               "  --image-bytes  every image is one JPEG of about N bytes, served from memory\n"
               "  --state        keep the sign-ins and devices in FILE across restarts\n"
               "  --quiet        no line per request\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  halvo::testing::FakeEmbyOptions opts;
  opts.addr = "127.0.0.1:8096";
  opts.recordRequests = false;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(nullptr);
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
    } else if ((arg == "--addr" || arg == "--items" || arg == "--image-bytes" ||
                arg == "--state") &&
               i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--addr") {
        opts.addr = value;
      } else if (arg == "--state") {
        opts.stateFile = value;
      } else if (arg == "--image-bytes") {
        auto n = halvo::platform::parseInt64(value);
        if (!n || *n < 0 || *n > (std::int64_t{1} << 30))
          return usage("--image-bytes wants a number from 0 to 1073741824");
        opts.imageBytes = static_cast<std::size_t>(*n);
      } else {
        auto n = halvo::platform::parseInt64(value);
        if (!n || *n < 0 || *n > 1'000'000)
          return usage("--items wants a number from 0 to 1000000");
        opts.catalogueItems = static_cast<int>(*n);
      }
    } else {
      return usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (!quiet) opts.log = [](const std::string& line) { std::cout << line << std::endl; };

  // Wait for a signal on this thread; the server runs on its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  halvo::testing::FakeEmby emby(opts);
  if (auto st = emby.status(); !st) {
    std::cerr << "halvo-fake-emby: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "fake emby listening on " << emby.url() << " with " << emby.itemCount()
            << " items; api key " << emby.apiKey() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  std::cout << "fake emby stopping" << std::endl;
  return 0;
}
