// The outgoing notification dispatcher: the admin event bus's one sink. Every published event
// is posted to each webhook integration that is switched on and subscribed to the event's type.
//
// The bus hands events over on the publisher's thread (request threads, the scheduler,
// book-keeping's writers, a whole batch at a time), so the hand-over never waits and writes no
// log line but a drop line that is due: an event no integration is subscribed to (as the
// dispatcher last read the list) is not queued at all; the others go into a queue of their priority
// (adminevents::Priority), each holding at most kQueueSize events and kQueueBytes. A full queue
// drops the event for the integrations (it is already in the activity feed) and counts it; the
// drops are said in one WARN "integration event dropped" per kDropReportEvery, with the types
// dropped, never a line per event. One delivery thread posts them one at a time, the normal queue
// before the low one (refused sign-ins wait behind a new device or an operator's action, and are
// the first to be dropped), each attempt limited to kAttemptTimeout; a dead webhook therefore
// delays only the integrations queued behind it. The thread runs until the dispatcher's context
// ends, however much was dropped. Each attempt leaves one delivery record; a failed one is logged
// and announced as an "integration.failed" event, except when the failed event was itself
// "integration.failed", so failures never chain.
//
// The integration list is read from the store at most once per kSettingsTTL while events flow
// and once per kSettingsTTL while they do not (so that the subscriptions the hand-over goes by
// are never older than that), and at once after Invalidate; until a first read, and after
// Invalidate until the next, every event is queued. A read that fails is said in one WARN
// "integration settings unavailable", unless the dispatcher's context ended under it (the
// process stopping), which is no fault.
//
// Webhook addresses are credentials: they appear in no log line, no error text and no record;
// no answer body of a receiver is read. Redirects are not followed. Only https addresses are
// posted to (AddressCheck), and only at public addresses: the HTTP client's AddressGuard checks
// the very address each post connects to, after the name lookup, so a name that resolves to
// loopback, a private or link-local network or the unspecified address gets nothing.
//
// Thread-safety: DeliverAdminEvent(s), Test, Invalidate and Dropped may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "adminevents/bus.h"
#include "integrations/webhook_address.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "store/service_documents.h"

namespace halvo::store {
class Store;
}

namespace halvo::integrations {

using store::AdminEvent;

// Room in each of the two delivery queues (one per priority): events, and their bytes
// (store::footprint). A whole batch of book-keeping's (1,000 events) fits.
inline constexpr std::size_t kQueueSize = 1024;
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// How often drops are said: the first at once, then at most one line per interval.
inline constexpr std::chrono::seconds kDropReportEvery{10};
// How long the integration list read from the store is used before it is read again.
inline constexpr std::chrono::seconds kSettingsTTL{15};
// Time limit of one post, connecting and the answer included.
inline constexpr std::chrono::seconds kAttemptTimeout{10};

// The event type raised when a webhook cannot be delivered to.
inline constexpr std::string_view kFailureEventType = "integration.failed";

// The outcome of one post: the HTTP status received (0 when no answer came) and the failure
// (none exactly when the post counts as delivered).
struct DeliveryOutcome {
  int status = 0;
  platform::Status err;
};

// Posts an event to one kind of integration. One per kind; shared by every thread that posts.
class Transport {
 public:
  virtual ~Transport() = default;
  // Posts one event to the integration's address with the given client and context.
  virtual DeliveryOutcome Deliver(const platform::Context& ctx, platform::http::Client& client,
                                  const store::Integration& integration,
                                  const AdminEvent& event) const = 0;
  // The integration kind it serves.
  virtual std::string_view Kind() const = 0;
};

// What the start-up wiring leaves at its defaults.
struct DispatcherOptions {
  platform::Duration attemptTimeout = kAttemptTimeout;
  platform::Duration settingsTTL = kSettingsTTL;
  // The clock of the settings cache.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Whether an address may be posted to, asked before every post, and where a post may
  // connect. Production always uses validateWebhookURL and a guard that allows no origin; the
  // tests, whose stand-in receivers listen on loopback over plain http, are the only callers
  // that put another check here and leave the guard out (null).
  AddressCheck addressCheck = validateWebhookURL;
  std::shared_ptr<const platform::http::AddressGuard> addressGuard =
      std::make_shared<const platform::http::AddressGuard>();
};

class Dispatcher final : public adminevents::Sink {
 public:
  // `store` may be null: there are then no integrations and no delivery records. `bus` may be
  // null: failures are then only logged. Both must outlive the dispatcher. Starts nothing.
  Dispatcher(store::Store* store, logging::Logger log, adminevents::Bus* bus,
             DispatcherOptions options = {});
  // Ends the delivery thread (queued events are not delivered) and waits for it.
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the one delivery thread; it ends when `ctx` ends or the dispatcher is destroyed.
  // Call once.
  void Start(const platform::Context& ctx);

  // The bus's hand-over: queues the events some integration may want, without waiting. What
  // finds its queue full is dropped and counted; the drops are said in one WARN "integration
  // event dropped" (type: the types dropped, most first; dropped: since the last line;
  // dropped_total) at most every kDropReportEvery, by the hand-over that finds the line due
  // (a delivery thread held up by a dead webhook does not hold it back), else by the delivery
  // thread. The context is not used.
  void DeliverAdminEvents(const platform::Context& ctx, std::span<const AdminEvent> events,
                          adminevents::Priority priority) override;
  // One event of normal priority.
  void DeliverAdminEvent(const platform::Context& ctx, const AdminEvent& event) override;

  // Sends the console's test message to one integration now, on the caller's thread, whether or
  // not it is switched on or subscribed, reading the list fresh from the store. The attempt is
  // recorded (event type "integration.test") but raises no failure event. Errors: the store's,
  // "no such integration", "this integration has no webhook address", or the post's.
  platform::Status Test(const platform::Context& ctx, std::string_view integrationId);

  // Forgets the cached list, so the next delivery reads the store; called after every change.
  void Invalidate();

  // Events not passed to integrations because their queue was full, since start.
  std::int64_t Dropped() const;

 private:
  // The delivery thread: events, the list's refreshes and the drop lines, until `ctx` ends.
  void run(const platform::Context& ctx);
  // Under mu_: the next event to post, normal ones first.
  std::optional<AdminEvent> next();
  // Says the drops counted since the last line, releasing the lock while it writes.
  void reportDrops(std::unique_lock<std::mutex>& lock);
  // Posts the event to every integration that wants it.
  void deliver(const platform::Context& ctx, const AdminEvent& event);
  // One attempt, recorded; the transport's failure, or one of its own.
  platform::Status post(const platform::Context& ctx, const store::Integration& integration,
                        const AdminEvent& event);
  void announceFailure(const platform::Context& ctx, const store::Integration& integration,
                       const AdminEvent& event, const platform::Error& err);
  // The integration list: the cached one while fresh, unless `fresh`.
  platform::Result<store::IntegrationSettings> settings(const platform::Context& ctx, bool fresh);

  store::Store* store_;
  logging::Logger log_;
  adminevents::Bus* bus_;
  DispatcherOptions options_;
  platform::http::Client client_;
  std::map<std::string, std::unique_ptr<Transport>, std::less<>> transports_;

  // Events waiting for the delivery thread, by priority, each with the weight it was counted
  // at: its copy's texts may hold less room than the event handed over, and what leaves the
  // queue must be what came in.
  struct Waiting {
    AdminEvent event;
    std::size_t bytes;
  };
  struct Queue {
    std::deque<Waiting> events;
    std::size_t bytes = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the delivery thread: an event, Invalidate, a drop to say
  Queue normal_;
  Queue low_;
  store::IntegrationSettings cached_;
  std::optional<std::chrono::steady_clock::time_point> cachedAt_;
  // The event types some switched-on integration wants, as of the last read of the list; none
  // known (every event is queued) before the first read and after Invalidate.
  std::optional<std::set<std::string, std::less<>>> wanted_;
  std::uint64_t invalidations_ = 0;  // a read begun before the latest Invalidate is not kept
  // When the delivery thread reads the list again (steady clock).
  std::chrono::steady_clock::time_point refreshAt_{};
  std::int64_t dropped_ = 0;
  // Drops since the last line, by type, and when the next line may be written.
  std::map<std::string, std::int64_t, std::less<>> unreported_;
  std::chrono::steady_clock::time_point reportAt_{};

  std::optional<platform::CancelScope> scope_;
  std::jthread thread_;
};

// Whether an integration receives events of this type: switched on and subscribed to exactly
// that type (compared case-sensitively). There is no wildcard.
bool wants(const store::Integration& integration, std::string_view eventType);

// For a caller that may hold no dispatcher (null): nothing, and 0.
void Invalidate(Dispatcher* dispatcher);
std::int64_t Dropped(const Dispatcher* dispatcher);

}  // namespace halvo::integrations
