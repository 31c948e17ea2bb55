/*
 * Takes an admin event from a publisher, records it when there is a store, and offers it to the
 * subscribers' bounded queues before calling the sinks. Publish and PublishAll differ in how they
 * record, then meet in deliver, which holds the bus's lock for the queues and drops it for the
 * sinks. Each queue has its own mutex and condition variable, so readers contend with publishers
 * only on their own queue. The free functions at the end stand in for a null bus.
 */
#include "adminevents/bus.h"

#include <utility>

#include "platform/core/blocking.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::adminevents {

using platform::Context;

// --- EventQueue ----------------------------------------------------------------------------------

bool EventQueue::offer(AdminEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (events_.size() >= capacity_) {
      // The mark means lack of room only; a closed queue refuses without it. No wake-up follows,
      // since a full queue with room for at least one event already satisfies the wait in receive.
      overran_ = true;
      return false;
    }
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

std::optional<AdminEvent> EventQueue::receive(const Context& ctx) {
  // Wake the wait below when the context ends; the lock orders the wake-up after the wait
  // has begun, so it cannot be missed.
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  platform::BlockingRegion waiting;
  // Declared after wake, so it is released first on return and a wake callback still running can
  // take mu_.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !events_.empty() || closed_ || overran_ || ctx.done(); });
  // An ended context wins even over waiting events, which stay queued. A closed or marked queue is
  // drained first, and only then gives nullopt.
  if (events_.empty() || ctx.done()) return std::nullopt;
  AdminEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<AdminEvent> EventQueue::tryReceive() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  AdminEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::takeOverrun() {
  std::lock_guard lock(mu_);
  // Read and cleared under one lock, so a refusal from a concurrent offer is either reported now
  // or kept for the next call.
  return std::exchange(overran_, false);
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// --- Meta ----------------------------------------------------------------------------------------

std::string Meta(const std::map<std::string, MetaValue>& values) {
  if (values.empty()) return "";
  std::string out;
  platform::json::Writer w(out);
  w.sortedObject(values, [](platform::json::Writer& w, const MetaValue& v) {
    std::visit(
        [&w](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.string(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.int64(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.float64(x);
          } else {
            // Only bool is left for this branch; a further type added to MetaValue would land here
            // too.
            w.boolean(x);
          }
        },
        v);
  });
  // The writer may have put part of the object into out before it failed, so the text is dropped
  // whole.
  if (!w.ok()) return "";
  return out;
}

// --- Bus -----------------------------------------------------------------------------------------

Bus::Bus(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}

void Bus::AddSink(Sink* sink) {
  if (sink == nullptr) return;
  std::unique_lock lock(mu_);
  sinks_.push_back(sink);
}

AdminEvent Bus::Publish(const Context& ctx, AdminEvent event) {
  if (event.Severity.empty()) event.Severity = "info";
  // The record and the deliveries outlive a request that has already gone away.
  Context detached = ctx.withoutCancel();
  if (store_ != nullptr) {
    auto limit = detached.withTimeout(kRecordTimeout);
    auto stored = store_->RecordAdminEvent(limit.ctx(), event);
    if (stored) {
      event = std::move(*stored);
    } else {
      log_.warn("admin event not recorded", {{"type", event.Type}, {"error", stored.error()}});
    }
  }
  if (event.OccurredAt.isZero()) event.OccurredAt = platform::Time::now();
  // The span points at this function's own event, so it is valid only until deliver returns.
  deliver(detached, std::span<const AdminEvent>(&event, 1), Priority::kNormal);
  return event;
}

platform::Status Bus::PublishAll(const Context& ctx, std::vector<AdminEvent>& events,
                                 Priority priority) {
  if (events.empty()) return platform::Ok();
  for (AdminEvent& e : events)
    if (e.Severity.empty()) e.Severity = "info";
  platform::Status recorded = platform::Ok();
  if (store_ != nullptr) {
    auto stored = store_->RecordAdminEvents(ctx, events, kBatchLockWait);
    if (stored) {
      events = std::move(*stored);
    } else if (stored.error().is(store::ErrAdminEventsBusy)) {
      // Leaves before any time is stamped or event delivered; the severities filled in above stay,
      // and a second call leaves them alone.
      return platform::Fail(stored.error());
    } else {
      recorded = platform::Fail(stored.error());
    }
  }
  const platform::Time now = platform::Time::now();
  for (AdminEvent& e : events)
    if (e.OccurredAt.isZero()) e.OccurredAt = now;
  deliver(ctx.withoutCancel(), events, priority);
  return recorded;
}

void Bus::deliver(const Context& detached, std::span<const AdminEvent> events, Priority priority) {
  std::vector<Sink*> sinks;
  {
    // Shared, so publishers can offer side by side, while AddSink, Subscribe and unsubscribe wait.
    // Going event by event keeps a batch's order in each queue.
    std::shared_lock lock(mu_);
    if (!subscribers_.empty())
      for (const AdminEvent& e : events)
        for (const auto& s : subscribers_) s->events->offer(e);
    // Copied so that no lock is held while sinks run; one that publishes comes back into this
    // function on the same thread.
    sinks = sinks_;
  }
  for (Sink* sink : sinks) sink->DeliverAdminEvents(detached, events, priority);
}

Subscription Bus::Subscribe() {
  auto sub = std::make_shared<Subscriber>();
  sub->events = std::make_shared<EventQueue>(kSubscriberQueueSize);
  {
    std::unique_lock lock(mu_);
    subscribers_.insert(sub);
  }
  // Weak, so that the set holds the lasting reference: once erased, lock() gives null and a
  // repeated unsubscribe returns early.
  std::weak_ptr<Subscriber> weak = sub;
  return Subscription{sub->events, [this, weak] {
                        auto s = weak.lock();
                        if (!s) return;
                        // Two racing calls may both get this far; the second erase finds nothing
                        // and changes nothing.
                        std::unique_lock lock(mu_);
                        subscribers_.erase(s);
                      }};
}

int Bus::Subscribers() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(subscribers_.size());
}

// --- an absent bus -------------------------------------------------------------------------------

AdminEvent Publish(Bus* bus, const Context& ctx, AdminEvent event) {
  if (bus == nullptr) return event;
  return bus->Publish(ctx, std::move(event));
}

Subscription Subscribe(Bus* bus) {
  if (bus != nullptr) return bus->Subscribe();
  // Closed at once, so receive returns nullopt immediately and a reading loop ends instead of
  // waiting.
  auto closed = std::make_shared<EventQueue>(0);
  closed->close();
  return Subscription{std::move(closed), [] {}};
}

int Subscribers(const Bus* bus) { return bus == nullptr ? 0 : bus->Subscribers(); }

void AddSink(Bus* bus, Sink* sink) {
  if (bus != nullptr) bus->AddSink(sink);
}

}  // namespace halvo::adminevents
