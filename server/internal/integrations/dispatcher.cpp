#include "integrations/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "integrations/discord.h"
#include "platform/core/blocking.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::integrations {

using platform::Context;
using platform::Status;

namespace {

// Time one read of the integration list may take.
constexpr std::chrono::seconds kSettingsReadLimit{5};

platform::http::ClientOptions clientOptions(const DispatcherOptions& options) {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.attemptTimeout);
  // A webhook that answers with a redirect is not followed anywhere: the address the operator
  // gave is the only one the gateway posts to, and only where the guard lets it connect.
  o.followRedirects = false;
  o.addressGuard = options.addressGuard;
  o.maxIdleConnsPerHost = 2;
  return o;
}

}  // namespace

bool wants(const store::Integration& integration, std::string_view eventType) {
  if (!integration.Enabled) return false;
  return std::find(integration.Events.begin(), integration.Events.end(), eventType) !=
         integration.Events.end();
}

Dispatcher::Dispatcher(store::Store* store, logging::Logger log, adminevents::Bus* bus,
                       DispatcherOptions options)
    : store_(store),
      log_(log.with({{"component", "integrations"}})),
      bus_(bus),
      options_(std::move(options)),
      client_(clientOptions(options_)) {
  auto discord = std::make_unique<DiscordTransport>();
  const std::string kind(discord->Kind());
  transports_.emplace(kind, std::move(discord));
}

Dispatcher::~Dispatcher() {
  if (scope_) scope_->cancel();
  if (thread_.joinable()) thread_.join();
  // What was dropped since the last line, or with no thread to say it.
  std::unique_lock lock(mu_);
  reportDrops(lock);
}

void Dispatcher::Start(const Context& ctx) {
  scope_.emplace(ctx.withCancel());
  thread_ = std::jthread([this, c = scope_->ctx()] { run(c); });
}

void Dispatcher::DeliverAdminEvent(const Context& ctx, const AdminEvent& event) {
  DeliverAdminEvents(ctx, std::span<const AdminEvent>(&event, 1), adminevents::Priority::kNormal);
}

void Dispatcher::DeliverAdminEvents(const Context&, std::span<const AdminEvent> events,
                                    adminevents::Priority priority) {
  // Without a store there are no integrations.
  if (store_ == nullptr || events.empty()) return;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    Queue& queue = priority == adminevents::Priority::kLow ? low_ : normal_;
    for (const AdminEvent& e : events) {
      if (wanted_ && !wanted_->contains(e.Type)) continue;
      const std::size_t bytes = store::footprint(e);
      if (queue.events.size() < kQueueSize && queue.bytes + bytes <= kQueueBytes) {
        queue.events.emplace_back(e, bytes);
        queue.bytes += bytes;
        wake = true;
        continue;
      }
      ++dropped_;
      // The first drop since the last line wakes the thread, which says it when it is due.
      wake = wake || unreported_.empty();
      if (auto at = unreported_.find(e.Type); at != unreported_.end()) {
        ++at->second;
      } else {
        unreported_.emplace(e.Type, 1);
      }
    }
    // Said here when due (at most once an interval), so that a delivery thread held up by a
    // dead webhook does not hold the line back; the delivery thread says what remains.
    if (!unreported_.empty() && std::chrono::steady_clock::now() >= reportAt_) {
      reportDrops(lock);
    }
  }
  if (wake) wake_.notify_one();
}

std::optional<AdminEvent> Dispatcher::next() {
  for (Queue* queue : {&normal_, &low_}) {
    if (queue->events.empty()) continue;
    Waiting& front = queue->events.front();
    AdminEvent e = std::move(front.event);
    queue->bytes -= front.bytes;
    queue->events.pop_front();
    return e;
  }
  return std::nullopt;
}

void Dispatcher::run(const Context& ctx) {
  // Wake the wait below when the context ends; the lock orders the wake-up after the wait has
  // begun, so it cannot be missed.
  auto stop = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!ctx.done()) {
    if (!unreported_.empty() && std::chrono::steady_clock::now() >= reportAt_) {
      reportDrops(lock);
      continue;
    }
    // The list the hand-over goes by is read again when it is due (or was invalidated), also
    // while no event comes, so that it is never older than the cache's lifetime.
    if (store_ != nullptr && options_.now() >= refreshAt_) {
      refreshAt_ = options_.now() + options_.settingsTTL;
      lock.unlock();
      // A read cut short by the end of the context (the process stopping) found no fault.
      if (auto list = settings(ctx, true); !list && !ctx.done()) {
        log_.warn("integration settings unavailable", {{"error", list.error()}});
      }
      lock.lock();
      continue;
    }
    if (auto event = next()) {
      lock.unlock();
      deliver(ctx, *event);
      lock.lock();
      continue;
    }
    auto wait =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.settingsTTL);
    if (store_ != nullptr) wait = std::min(wait, refreshAt_ - options_.now());
    if (!unreported_.empty()) wait = std::min(wait, reportAt_ - std::chrono::steady_clock::now());
    platform::BlockingRegion waiting;
    wake_.wait_for(lock, wait);
  }
}

void Dispatcher::reportDrops(std::unique_lock<std::mutex>& lock) {
  if (unreported_.empty()) return;
  std::vector<std::pair<std::string, std::int64_t>> byType(unreported_.begin(), unreported_.end());
  unreported_.clear();
  const std::int64_t total = dropped_;
  reportAt_ = std::chrono::steady_clock::now() + kDropReportEvery;
  lock.unlock();
  std::stable_sort(byType.begin(), byType.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string types;
  std::int64_t n = 0;
  for (const auto& [type, count] : byType) {
    if (!types.empty()) types += ',';
    types += type;
    n += count;
  }
  log_.warn("integration event dropped",
            {{"type", types}, {"dropped", n}, {"dropped_total", total}});
  lock.lock();
}

void Dispatcher::Invalidate() {
  {
    std::lock_guard lock(mu_);
    cachedAt_.reset();
    wanted_.reset();
    ++invalidations_;
    refreshAt_ = std::chrono::steady_clock::time_point::min();
  }
  wake_.notify_one();
}

std::int64_t Dispatcher::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

platform::Result<store::IntegrationSettings> Dispatcher::settings(const Context& ctx, bool fresh) {
  std::uint64_t invalidations = 0;
  {
    std::lock_guard lock(mu_);
    if (!fresh && cachedAt_ && options_.now() - *cachedAt_ < options_.settingsTTL) return cached_;
    invalidations = invalidations_;
  }
  if (store_ == nullptr) return store::IntegrationSettings{};
  const auto limit = ctx.withTimeout(kSettingsReadLimit);
  auto read = store_->Integrations(limit.ctx());
  if (!read) return platform::Fail(read.error());
  std::lock_guard lock(mu_);
  // A list read before the latest Invalidate may miss the change: the next read keeps it.
  if (invalidations == invalidations_) {
    cached_ = *read;
    cachedAt_ = options_.now();
    std::set<std::string, std::less<>> wanted;
    for (const store::Integration& i : read->Integrations)
      if (i.Enabled) wanted.insert(i.Events.begin(), i.Events.end());
    wanted_ = std::move(wanted);
  }
  return std::move(*read);
}

void Dispatcher::deliver(const Context& ctx, const AdminEvent& event) {
  auto list = settings(ctx, false);
  if (!list) {
    if (!ctx.done()) log_.warn("integration settings unavailable", {{"error", list.error()}});
    return;
  }
  for (const store::Integration& integration : list->Integrations) {
    if (!wants(integration, event.Type)) continue;
    if (auto st = post(ctx, integration, event); !st) {
      announceFailure(ctx, integration, event, st.error());
    }
  }
}

Status Dispatcher::post(const Context& ctx, const store::Integration& integration,
                        const AdminEvent& event) {
  const auto transport = transports_.find(integration.Kind);
  if (transport == transports_.end()) {
    return platform::Fail(fmt::format("no transport for {}", platform::quote(integration.Kind)));
  }
  const auto start = std::chrono::steady_clock::now();
  DeliveryOutcome outcome;
  if (auto allowed = options_.addressCheck(integration.URL); !allowed) {
    outcome.err = allowed;
  } else {
    // An attempt goes on when its caller goes away, for at most the attempt's own limit.
    auto attempt = ctx.withoutCancel().withTimeout(options_.attemptTimeout);
    outcome = transport->second->Deliver(attempt.ctx(), client_, integration, event);
  }
  const auto took = std::chrono::steady_clock::now() - start;

  if (store_ != nullptr) {
    store::IntegrationDelivery record;
    record.IntegrationID = integration.ID;
    record.EventType = event.Type;
    record.Success = outcome.err.has_value();
    record.StatusCode = outcome.status;
    record.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (!outcome.err) record.Error = outcome.err.error().message();
    if (auto st = store_->RecordIntegrationDelivery(ctx.withoutCancel(), record); !st) {
      log_.warn("delivery not recorded", {{"integration", integration.ID}, {"error", st.error()}});
    }
  }
  return outcome.err;
}

void Dispatcher::announceFailure(const Context& ctx, const store::Integration& integration,
                                 const AdminEvent& event, const platform::Error& err) {
  log_.warn("integration delivery failed", {{"integration", integration.ID},
                                            {"name", integration.Name},
                                            {"event", event.Type},
                                            {"error", err}});
  // A failure to deliver a failure announcement raises nothing further: no chains.
  if (event.Type == kFailureEventType) return;
  AdminEvent failure;
  failure.Type = std::string(kFailureEventType);
  failure.Severity = "warning";
  failure.Title = integration.Name + " could not be reached";
  failure.Summary = err.message();
  failure.Actor = "integrations";
  failure.Target = integration.Name;
  failure.Link = "/admin/integrations";
  failure.Metadata =
      adminevents::Meta({{"integrationId", integration.ID}, {"eventType", event.Type}});
  adminevents::Publish(bus_, ctx, std::move(failure));
}

Status Dispatcher::Test(const Context& ctx, std::string_view integrationId) {
  auto list = settings(ctx, true);
  if (!list) return platform::Fail(list.error());
  const auto found =
      std::find_if(list->Integrations.begin(), list->Integrations.end(),
                   [&](const store::Integration& i) { return i.ID == integrationId; });
  if (found == list->Integrations.end()) return platform::Fail("no such integration");
  if (platform::trimSpace(found->URL).empty()) {
    return platform::Fail("this integration has no webhook address");
  }
  AdminEvent test;
  test.Type = "integration.test";
  test.Severity = "info";
  test.Title = "Test message from Halvo";
  test.Summary = "If you can read this, " + found->Name + " is configured correctly.";
  test.Actor = "admin console";
  test.Target = found->Name;
  test.OccurredAt = platform::Time::now();
  return post(ctx, *found, test);
}

void Invalidate(Dispatcher* dispatcher) {
  if (dispatcher != nullptr) dispatcher->Invalidate();
}

std::int64_t Dropped(const Dispatcher* dispatcher) {
  return dispatcher == nullptr ? 0 : dispatcher->Dropped();
}

}  // namespace halvo::integrations
