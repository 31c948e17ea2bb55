// Playback resolution of an episode, GET /v1/items/{id}/playback through the gateway's route
// table (session check with the Redis copy, the item and PlaybackInfo calls to the stand-in Emby
// answering at once, the stored subtitles, playback policy, feature and subtitle policy reads,
// the "playback requested" line), beside the two Emby calls it makes, made directly with the
// same client: the least any resolution costs. The difference is the gateway's own cost.
//
//   playback_bench [<calls per thread>]   (default 2000)
//
// Needs HALVO_TEST_DATABASE_URL and HALVO_TEST_REDIS_URL (playback_bench.sh starts both on
// loopback). Runs one thread, then four, each making the calls back to back; prints requests
// per second, p50 and p99 of each, the CPU time per call, and the gateway's share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/playback/playback_area.h"
#include "api/sessions.h"
#include "api/testing/whole_api.h"
#include "bench/support.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "logging/buffer.h"
#include "platform/core/crypto.h"
#include "platform/http/types.h"
#include "store/store.h"
#include "testing/fake_emby.h"
#include "testing/pg_fixture.h"
#include "testing/redis_fixture.h"

namespace {

using namespace halvo;
const platform::Context kBg = platform::Context::background();
constexpr std::string_view kToken = "bench-token";

using halvo::bench::die;

// Lines are formatted and kept in the event ring as shipped, then dropped instead of written.
class Discard final : public logging::Writer {
 public:
  platform::Status write(std::string_view) override { return {}; }
};

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
  double cpuMsPerCall = 0;
};

// Runs `call` `perThread` times on each of `threads` threads, timing every call.
template <typename Call>
Figures measure(int threads, int perThread, const Call& call) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::atomic<bool> failed{false};
  const double cpu0 = processCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(perThread));
      for (int i = 0; i < perThread; ++i) {
        const auto a = std::chrono::steady_clock::now();
        if (!call()) failed = true;
        mine.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - a)
                           .count());
      }
    });
  }
  for (auto& th : pool) th.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = processCPUSeconds() - cpu0;
  if (failed) {
    std::fprintf(stderr, "a measured call failed\n");
    std::exit(1);
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  const double n = static_cast<double>(all.size());
  return Figures{n / wall, at(0.50), at(0.99), cpu * 1e3 / n};
}

void print(const char* what, int threads, const Figures& f) {
  std::printf("%-34s %d thread(s): %8.0f req/s  p50 %7.3f ms  p99 %7.3f ms  cpu %6.3f ms/call\n",
              what, threads, f.rps, f.p50ms, f.p99ms, f.cpuMsPerCall);
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

  auto db = halvo::testing::PgFixture::create("playback bench");
  if (!db) die("database", db.error());
  auto st = store::Store::Open(kBg, (*db)->urlWith("pool_max_conns=8"), "bench secrets key");
  if (!st) die("store", st.error());
  if (auto m = st->Migrate(kBg); !m) die("migrate", m.error());
  auto redis = halvo::testing::RedisFixture::claim();
  if (!redis) die("redis", redis.error());
  auto ca = cache::Cache::Open((*redis)->url());
  if (!ca) die("cache", ca.error());

  halvo::testing::FakeEmby emby({.recordRequests = false});
  if (auto s = emby.status(); !s) die("stand-in Emby", s.error());
  emby::Client client(emby::ClientOptions{.baseURL = emby.url(), .publicURL = emby.url()});
  const std::string episode = emby.ids("Episode").front();

  store::Session s;
  s.TokenHash = platform::sha256(kToken);
  s.EmbyUserID = emby.userID("alice");
  s.EmbyToken = emby.signIn("alice", "bench-device");
  s.Username = "alice";
  s.ServerID = emby.serverID();
  s.DeviceID = "bench-device";
  s.DeviceName = "Bench";
  s.ClientVersion = "1.0.0";
  s.ClientProtocol = "1";
  s.ClientCapabilities = {"audio_ac3_passthrough", "video_h264_level_51",
                          "video_h264_profile_high", "video_hevc_decode"};
  if (auto c = st->CreateSession(kBg, s); !c) die("session", c.error());

  config::Config cfg;
  cfg.SessionTTL = std::chrono::hours(1);
  auto logged = logging::NewBuffered(std::make_shared<Discard>(), logging::Level::kInfo, 5000,
                                     logging::Format::kConsole);
  auto whole = api::testing::wholeApi(
      cfg, api::Deps{.Emby = &client, .Store = &*st, .Cache = &*ca, .Log = logged.logger});
  const platform::http::Handler routes = whole->handler();

  const std::string target = "/v1/items/" + episode + "/playback";
  const std::string auth = "Bearer " + std::string(kToken);
  const auto viaGateway = [&] {
    auto req = platform::http::Request::make("GET", target);
    if (!req) return false;
    req->header().add("Authorization", auth);
    platform::http::ResponseRecorder rec;
    routes(rec, *req);
    return rec.code() == 200;
  };
  const emby::Credentials cred = api::credentials(s);
  const emby::PlaybackCapabilities caps = whole->playback->effectivePlaybackCapabilities(kBg, s);
  const auto embyAlone = [&] {
    auto item = client.Item(kBg, cred, episode, "RunTimeTicks,SeriesName");
    if (!item) return false;
    auto info = client.PlaybackInfo(kBg, cred, episode, 0, std::nullopt, "", false, caps);
    return info.has_value() && !info->MediaSources.empty();
  };

  // Warm-up: the session's Redis copy, connections and the prepared statements.
  for (int i = 0; i < 50; ++i) {
    if (!viaGateway() || !embyAlone()) {
      std::fprintf(stderr, "warm-up call failed\n");
      return 1;
    }
  }

  std::printf("episode %s, %d calls per thread\n", episode.c_str(), perThread);
  for (int threads : {1, 4}) {
    const Figures gw = measure(threads, perThread, viaGateway);
    const Figures up = measure(threads, perThread, embyAlone);
    print("GET /v1/items/{id}/playback", threads, gw);
    print("Emby item + PlaybackInfo alone", threads, up);
    std::printf("%-34s %d thread(s): req/s ratio %.2f, p99 ratio %.2f, own cpu %.3f ms/call "
                "(%.0f%% of the call's cpu)\n\n",
                "gateway vs Emby calls alone", threads, gw.rps / up.rps, gw.p99ms / up.p99ms,
                gw.cpuMsPerCall - up.cpuMsPerCall,
                100.0 * (gw.cpuMsPerCall - up.cpuMsPerCall) / gw.cpuMsPerCall);
  }
  return 0;
}
