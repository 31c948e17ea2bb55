// The outgoing notification dispatcher behind the admin event bus: how fast events can be
// published while the one integration's receiver answers at once, while it never answers (each
// attempt then waits out its 10 s limit), and, as the reference, with no dispatcher at all, in
// one run. Publishing records each event in PostgreSQL (as in the gateway) and hands it to the
// dispatcher; a stuck receiver must not slow that down: the dispatcher's queue fills and the
// surplus is dropped and counted. A second part times the hand-over alone (the bus's recording
// left out), the cost a request pays on top of recording. A third is a flood of refused
// sign-ins as book-keeping publishes them (batches of 1,000, recorded, low priority), then one
// new device: how long the new device takes to reach a webhook subscribed to both, with the
// drops and the log lines that said them; and the same burst with the webhook subscribed to
// new devices only (the refusals then never enter the dispatcher's queue).
//
// Needs HALVO_TEST_DATABASE_URL (dispatcher_bench.sh starts PostgreSQL on loopback). Usage:
//   dispatcher_bench [events per phase, default 5000] [hand-overs, default 1000000]
//                    [refusals in the burst, default 100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adminevents/bus.h"
#include "bench/support.h"
#include "integrations/dispatcher.h"
#include "logging/logging.h"
#include "store/store.h"
#include "testing/fake_webhook.h"
#include "testing/log_capture.h"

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

struct Burst {
  double publishSeconds = 0;  // the burst's publishing, recording included
  double newDeviceMs = 0;     // from the new device's hand-over to its arrival at the webhook
  std::int64_t dropped = 0;
  std::size_t dropLines = 0;
  std::size_t messagesBefore = 0;  // refusals the webhook received before the new device
};

Burst burst(store::Store& st, halvo::testing::FakeWebhook& webhook, int refusals,
            std::vector<std::string> subscribed) {
  halvo::testing::LogCapture log(logging::Level::kWarn);
  adminevents::Bus bus(&st, logging::Logger());
  const std::string address = webhook.hook();
  store::Integration i;
  i.ID = "burst";
  i.Name = "Burst";
  i.Enabled = true;
  i.URL = address;
  i.Events = std::move(subscribed);
  if (auto s = st.SetIntegrations(kBg, {{i}, {}}); !s) bench::die("integrations", s.error());
  webhook.clearFaults();
  integrations::DispatcherOptions opts;
  opts.addressCheck = halvo::testing::FakeWebhook::loopbackOnly;
  opts.addressGuard = nullptr;
  auto dispatcher = std::make_unique<integrations::Dispatcher>(&st, log.logger(), &bus, opts);
  bus.AddSink(dispatcher.get());
  dispatcher->Start(kBg);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the list read at start

  store::AdminEvent refused;
  refused.Type = "auth.login_failed";
  refused.Severity = "warning";
  refused.Title = "Sign-in refused";
  refused.Summary = "guess was refused on Guesser";
  refused.Actor = "guess";
  refused.Metadata = R"({"deviceId": "guesser", "ip": "10.0.0.1"})";
  Burst out;
  const auto start = Clock::now();
  for (int sent = 0; sent < refusals; sent += 1000) {
    std::vector<store::AdminEvent> batch(static_cast<std::size_t>(std::min(1000, refusals - sent)),
                                         refused);
    if (auto p = bus.PublishAll(kBg, batch, adminevents::Priority::kLow); !p)
      bench::die("publish", p.error());
  }
  out.publishSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  store::AdminEvent device;
  device.Type = "device.registered";
  device.Title = "New device registered";
  device.Summary = "alice signed in on Attic for the first time";
  std::vector<store::AdminEvent> one{device};
  const auto handed = Clock::now();
  if (auto p = bus.PublishAll(kBg, one); !p) bench::die("publish", p.error());
  for (;;) {
    const auto messages = webhook.messages(address);
    const auto at = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("for the first time") != std::string::npos;
    });
    if (at != messages.end()) {
      out.newDeviceMs = std::chrono::duration<double, std::milli>(Clock::now() - handed).count();
      out.messagesBefore = static_cast<std::size_t>(at - messages.begin());
      break;
    }
    if (Clock::now() - handed > std::chrono::seconds(120)) bench::die("new device not delivered");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  out.dropped = dispatcher->Dropped();
  dispatcher.reset();  // says what no line has said yet
  for (const auto& line : log.lines())
    out.dropLines += line.find("integration event dropped") != std::string::npos ? 1 : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int refusals = argc > 3 ? std::atoi(argv[3]) : 100000;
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

  for (const bool both : {true, false}) {
    const Burst b = burst(*st, webhook, refusals,
                          both ? std::vector<std::string>{"auth.login_failed", "device.registered"}
                               : std::vector<std::string>{"device.registered"});
    std::printf(
        "burst of %d refused sign-ins (recorded, batches of 1000), then a new device; "
        "webhook subscribed to %s\n",
        refusals, both ? "both" : "new devices only");
    std::printf("  burst published in %.2f s (%.0f events/s)\n", b.publishSeconds,
                refusals / b.publishSeconds);
    std::printf("  new device at the webhook %.1f ms after its hand-over, after %zu refusals\n",
                b.newDeviceMs, b.messagesBefore);
    std::printf("  dropped %lld, said in %zu log lines\n", static_cast<long long>(b.dropped),
                b.dropLines);
  }
  return 0;
}
