// Library imports of the stand-in Emby's catalogue into the real PostgreSQL: a first import into
// an empty index, and a second one in which nothing changed. Needs HALVO_TEST_DATABASE_URL
// (library_bench.sh starts PostgreSQL on loopback).
//
// The stand-in runs as a child process (halvo-fake-emby), so this process holds only the
// importer, and its peak resident memory during an import says what the import costs. Counters:
//   items_per_second   titles imported per second of wall time
//   peak_rss_growth    most the resident set grew above its level before an import (MiB)
//   catalogue          bytes of item JSON the index holds afterwards (MiB)
//   cpu_share          the importer's CPU time per second of wall time
// A catalogue ten times larger should leave peak_rss_growth where it was: the import holds one
// page of 500 items at a time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "bench/support.h"
#include "emby/client.h"
#include "library/syncer.h"
#include "store/store.h"
#include "testing/pg_fixture.h"

extern char** environ;

namespace {

using namespace halvo;
const platform::Context kBg = platform::Context::background();

using halvo::bench::die;
using halvo::bench::resetPeak;
using halvo::bench::statusKB;

// halvo-fake-emby serving `items` titles on a free loopback port, stopped with the process.
class StandIn {
 public:
  explicit StandIn(int items) {
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string count = std::to_string(items);
    const char* argv[] = {HALVO_FAKE_EMBY_BIN, "--addr",  "127.0.0.1:0", "--items",
                          count.c_str(),       "--quiet", nullptr};
    if (posix_spawn(&pid_, HALVO_FAKE_EMBY_BIN, &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      die("could not start halvo-fake-emby");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // "fake emby listening on http://127.0.0.1:<port> with <n> items; api key <key>"
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    std::smatch m;
    static const std::regex kLine(R"(listening on (\S+) with \d+ items; api key (\S+))");
    if (!std::regex_search(line, m, kLine)) die("halvo-fake-emby said: " + line);
    url_ = m[1];
    apiKey_ = m[2];
  }
  ~StandIn() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }
  const std::string& apiKey() const { return apiKey_; }

 private:
  pid_t pid_ = 0;
  std::string url_;
  std::string apiKey_;
};

struct World {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> store;
  std::optional<platform::pg::Pool> sql;  // for emptying and measuring the index
  std::map<int, std::unique_ptr<StandIn>> standIns;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    halvo::bench::openStore("library bench", w->db, w->store);
    auto pool = platform::pg::Pool::create(w->db->url());
    if (!pool) die("pool: " + pool.error().message());
    w->sql.emplace(std::move(*pool));
    std::atexit([] { world().standIns.clear(); });
    return w;
  }();
  return *w;
}

const StandIn& standIn(int items) {
  auto& slot = world().standIns[items];
  if (!slot) slot = std::make_unique<StandIn>(items);
  return *slot;
}

// CPU time this process has used, user and system, in seconds.
double processCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void exec(std::string_view sql) {
  if (auto r = world().sql->exec(kBg, sql); !r) die(std::string(sql) + ": " + r.error().message());
}

// One full import per iteration; with `fresh` the index and run history are emptied first, so
// every title is new.
void runImports(benchmark::State& state, bool fresh) {
  const int items = static_cast<int>(state.range(0));
  const StandIn& emby = standIn(items);
  World& w = world();
  emby::Client client({.baseURL = emby.url(), .publicURL = emby.url()});
  emby::Credentials cred{
      .Token = emby.apiKey(), .DeviceID = std::string(library::kSyncDeviceID), .Gateway = true};
  // The import reads as the stand-in's administrator, alice.
  auto users = client.Users(kBg, cred);
  if (!users) die("users: " + users.error().message());
  for (const emby::User& u : *users) {
    if (u.Name == "alice") cred.UserID = u.ID;
  }
  library::Syncer syncer(client, *w.store, cred, logging::Logger());

  exec("TRUNCATE library_items, sync_runs CASCADE");
  if (!fresh) {
    auto out = syncer.Sync(kBg, "full", "manual");
    if (!out.Err) die("warm-up import: " + out.Err.error().message());
  }

  double peakGrowthKB = 0;
  double cpuSeconds = 0, wallSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh) exec("TRUNCATE library_items, sync_runs CASCADE");
    long before = statusKB("VmRSS");
    resetPeak();
    const double cpuBefore = processCPUSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    state.ResumeTiming();

    auto out = syncer.Sync(kBg, "full", "manual");

    state.PauseTiming();
    cpuSeconds += processCPUSeconds() - cpuBefore;
    wallSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    if (!out.Err) die("import: " + out.Err.error().message());
    if (out.Counts.Upserted != items) die("import stored " + std::to_string(out.Counts.Upserted));
    peakGrowthKB = std::max(peakGrowthKB, static_cast<double>(statusKB("VmHWM") - before));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["peak_rss_growth"] = peakGrowthKB / 1024.0;
  // The importer's own CPU time (its fetching thread included) per second of wall time.
  state.counters["cpu_share"] = wallSeconds > 0 ? cpuSeconds / wallSeconds : 0;
  auto row = w.sql->queryRow(kBg, "SELECT sum(octet_length(payload::text)) FROM library_items");
  std::int64_t catalogue = 0;
  if (row) (void)row->scan(catalogue);
  state.counters["catalogue"] = static_cast<double>(catalogue) / (1024.0 * 1024.0);
}

void BM_FirstImport(benchmark::State& state) { runImports(state, true); }
void BM_UnchangedReimport(benchmark::State& state) { runImports(state, false); }

BENCHMARK(BM_FirstImport)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedReimport)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
