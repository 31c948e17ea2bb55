#include "integrations/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "integrations/discord.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::integrations {

using platform::Context;
using platform::Status;

namespace {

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
}

void Dispatcher::Start(const Context& ctx) {
  scope_.emplace(ctx.withCancel());
  thread_ = std::jthread([this, c = scope_->ctx()] {
    while (auto event = queue_.receive(c)) deliver(c, *event);
  });
}

void Dispatcher::DeliverAdminEvent(const Context&, const AdminEvent& event) {
  if (queue_.offer(event)) return;
  std::int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    total = ++dropped_;
  }
  log_.warn("integration event dropped", {{"type", event.Type}, {"dropped_total", total}});
}

void Dispatcher::Invalidate() {
  std::lock_guard lock(mu_);
  cachedAt_.reset();
}

std::int64_t Dispatcher::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

platform::Result<store::IntegrationSettings> Dispatcher::settings(const Context& ctx, bool fresh) {
  {
    std::lock_guard lock(mu_);
    if (!fresh && cachedAt_ && options_.now() - *cachedAt_ < options_.settingsTTL) return cached_;
  }
  if (store_ == nullptr) return store::IntegrationSettings{};
  auto read = store_->Integrations(ctx);
  if (!read) return platform::Fail(read.error());
  std::lock_guard lock(mu_);
  cached_ = *read;
  cachedAt_ = options_.now();
  return std::move(*read);
}

void Dispatcher::deliver(const Context& ctx, const AdminEvent& event) {
  auto list = settings(ctx, false);
  if (!list) {
    log_.warn("integration settings unavailable", {{"error", list.error()}});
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
