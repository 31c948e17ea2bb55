// The outgoing notification dispatcher behind the admin event bus: how fast events can be
// published while the one integration's receiver answers at once, while it never answers (each
// attempt then waits out its 10 s limit), and, as the reference, with no dispatcher at all, in
// one run. Publishing records each event in PostgreSQL (as in the gateway) and hands it to the
// dispatcher; a stuck receiver must not slow that down: the dispatcher's queue fills and the
// surplus is dropped and counted. A second part times the hand-over alone (the bus's recording
// left out), the cost a request pays on top of recording.
//
// Needs HALVO_TEST_DATABASE_URL (dispatcher_bench.sh starts PostgreSQL on loopback). Usage:
//   dispatcher_bench [events per phase, default 5000] [hand-overs, default 1000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adminevents/bus.h"
#include "bench/support.h"
#include "integrations/dispatcher.h"
#include "logging/logging.h"
#include "store/store.h"
#include "testing/fake_webhook.h"

namespace {

using namespace halvo;
using Clock = std::chrono::steady_clock;
const platform::Context kBg = platform::Context::background();

store::AdminEvent taskFailed(int i) {
  store::AdminEvent e;
  e.Type = "task.failed";
  e.Severity = "warning";
  e.Title = "Task " + std::to_string(i) + " failed";
  e.Summary = "It could not finish.";
  e.Actor = "scheduler";
  return e;
}

struct Phase {
  double perSecond = 0;
  std::int64_t dropped = 0;
  std::size_t delivered = 0;
};

enum class Receiver { kNone, kHealthy, kStuck };

Phase publish(store::Store& st, halvo::testing::FakeWebhook& webhook, Receiver receiver,
              int events) {
  adminevents::Bus bus(&st, logging::Logger());
  std::unique_ptr<integrations::Dispatcher> dispatcher;
  std::string address;
  if (receiver != Receiver::kNone) {
    address = webhook.hook();
    store::Integration i;
    i.ID = "bench";
    i.Name = "Bench";
    i.Enabled = true;
    i.URL = address;
    i.Events = {"task.failed"};
    if (auto s = st.SetIntegrations(kBg, {{i}, {}}); !s) bench::die("integrations", s.error());
    webhook.clearFaults();
    if (receiver == Receiver::kStuck) webhook.addFault({.times = 0, .hold = true});
    integrations::DispatcherOptions opts;
    opts.addressCheck = halvo::testing::FakeWebhook::loopbackOnly;
    opts.addressGuard = nullptr;
    dispatcher = std::make_unique<integrations::Dispatcher>(&st, logging::Logger(), &bus, opts);
    bus.AddSink(dispatcher.get());
    dispatcher->Start(kBg);
  }
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) bus.Publish(kBg, taskFailed(i));
  const std::chrono::duration<double> took = Clock::now() - start;

  Phase out;
  out.perSecond = events / took.count();
  out.dropped = integrations::Dropped(dispatcher.get());
  out.delivered = address.empty() ? 0 : webhook.messages(address).size();
  webhook.release();  // lets a held attempt end, so the dispatcher stops at once
  return out;
}

double handOverNs(store::Store& st, halvo::testing::FakeWebhook& webhook, bool stuck, int calls,
                  std::int64_t& dropped) {
  webhook.clearFaults();
  if (stuck) webhook.addFault({.times = 0, .hold = true});
  integrations::DispatcherOptions opts;
  opts.addressCheck = halvo::testing::FakeWebhook::loopbackOnly;
  opts.addressGuard = nullptr;
  integrations::Dispatcher dispatcher(&st, logging::Logger(), nullptr, opts);
  dispatcher.Start(kBg);
  const store::AdminEvent e = taskFailed(0);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) dispatcher.DeliverAdminEvent(kBg, e);
  const std::chrono::duration<double, std::nano> took = Clock::now() - start;
  dropped = dispatcher.Dropped();
  webhook.release();
  return took.count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 1000000;
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> st;
  bench::openStore("dispatcher bench", db, st);
  halvo::testing::FakeWebhook webhook;
  if (!webhook.status()) bench::die("stand-in", webhook.status().error());

  publish(*st, webhook, Receiver::kNone, 200);  // warm the pool and the statement cache
  const Phase none = publish(*st, webhook, Receiver::kNone, events);
  const Phase healthy = publish(*st, webhook, Receiver::kHealthy, events);
  const Phase stuck = publish(*st, webhook, Receiver::kStuck, events);

  std::printf("publish through the bus (recorded in PostgreSQL), %d events per phase\n", events);
  std::printf("  %-28s %10.0f events/s\n", "no dispatcher (reference)", none.perSecond);
  std::printf("  %-28s %10.0f events/s  delivered %zu  dropped %lld\n", "healthy receiver",
              healthy.perSecond, healthy.delivered, static_cast<long long>(healthy.dropped));
  std::printf("  %-28s %10.0f events/s  delivered %zu  dropped %lld\n", "stuck receiver",
              stuck.perSecond, stuck.delivered, static_cast<long long>(stuck.dropped));
  std::printf("  stuck / healthy %.2f   healthy / reference %.2f   stuck / reference %.2f\n",
              stuck.perSecond / healthy.perSecond, healthy.perSecond / none.perSecond,
              stuck.perSecond / none.perSecond);

  std::int64_t droppedHealthy = 0;
  std::int64_t droppedStuck = 0;
  const double healthyNs = handOverNs(*st, webhook, false, calls, droppedHealthy);
  const double stuckNs = handOverNs(*st, webhook, true, calls, droppedStuck);
  std::printf("hand-over alone (no recording), %d calls\n", calls);
  std::printf("  %-28s %10.1f ns/call  dropped %lld\n", "healthy receiver", healthyNs,
              static_cast<long long>(droppedHealthy));
  std::printf("  %-28s %10.1f ns/call  dropped %lld\n", "stuck receiver", stuckNs,
              static_cast<long long>(droppedStuck));
  std::printf("  stuck / healthy %.2f\n", stuckNs / healthyNs);
  return 0;
}
