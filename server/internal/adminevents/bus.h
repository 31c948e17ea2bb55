// The admin event bus: the one path by which any part of the gateway announces something to
// the operator. Publishing stores the event in the activity feed first, then offers the stored
// copy to every live subscriber (the console's live stream) and hands it to every sink (the
// outgoing notification dispatcher).
//
// One Bus is built at start-up and shared; every operation may be called from any thread.
// Publishing never blocks on a subscriber: a subscriber whose queue of 64 is full misses the
// event, and its queue keeps a mark of it (EventQueue::takeOverrun) so that the console's stream
// can take what it missed from the store. Events reach the subscribers in the order their
// publishers get there, which is not always the order of their ids (within one batch of
// PublishAll it is). Sinks run on the publisher's thread after the bus's lock is released, so a
// sink may itself publish; a batch of PublishAll reaches each sink in one hand-over, with its
// priority (a sink short of room gives way to kNormal events before kLow ones).
//
// Callers built without a bus hold a null Bus*; the free functions at the end of this file
// accept that and do the harmless thing.
#pragma once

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
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/timeutil.h"
#include "store/admin_events.h"

namespace halvo::store {
class Store;
}

namespace halvo::adminevents {

using store::AdminEvent;

// Room in each subscriber's queue.
inline constexpr std::size_t kSubscriberQueueSize = 64;

// Time the store is given to record one published event, whatever the caller's own limit.
inline constexpr platform::Duration kRecordTimeout = std::chrono::seconds(5);
// How long a batch of PublishAll waits for the feed's lock in the store before it is handed
// back to its caller (ErrAdminEventsBusy), which has other rows to write meanwhile.
inline constexpr platform::Duration kBatchLockWait = std::chrono::milliseconds(500);

// How an event fares where room runs short. kLow: events anyone can make at will (a refused
// sign-in); a sink short of room drops them first and hands the others on before them.
enum class Priority { kNormal, kLow };

// A receiver of every published event, called on the publisher's thread. It must not block
// (the dispatcher only enqueues). The context keeps the publisher's values but never ends.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void DeliverAdminEvent(const platform::Context& ctx, const AdminEvent& event) = 0;
  // The events of one publication (a batch of PublishAll, in id order; one event of
  // Publish), all of one priority. By default one DeliverAdminEvent each.
  virtual void DeliverAdminEvents(const platform::Context& ctx, std::span<const AdminEvent> events,
                                  Priority priority) {
    (void)priority;
    for (const AdminEvent& e : events) DeliverAdminEvent(ctx, e);
  }
};

// A bounded queue of events: the receiving end of one subscription. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds the event unless the queue is full or closed; never waits. True when added. An event
  // refused for want of room leaves a mark (overran), so that a receiver can tell it missed
  // something and look for it elsewhere (the stream reads the store).
  bool offer(AdminEvent event);
  // The oldest waiting event, waiting for one as long as `ctx` allows; nullopt when the
  // context ends first, when the queue is closed and empty, or when it is empty and marked
  // as having refused an event (see takeOverrun). The wait counts as blocking for the thread's
  // pool (platform/core/blocking.h).
  std::optional<AdminEvent> receive(const platform::Context& ctx);
  // Whether an event was refused for want of room since the last call; clears the mark.
  bool takeOverrun();
  // The oldest waiting event without waiting; nullopt when there is none.
  std::optional<AdminEvent> tryReceive();
  // Ends the queue: nothing more is added, and receivers wake once it is empty.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AdminEvent> events_;
  bool closed_ = false;
  bool overran_ = false;
};

// One live subscription: its queue and the operation that ends it. Unsubscribing stops
// feeding the queue without closing it; calling it again does nothing.
struct Subscription {
  std::shared_ptr<EventQueue> events;
  std::function<void()> unsubscribe;
};

// A value of an event's metadata.
using MetaValue = std::variant<std::string, std::int64_t, double, bool>;

// The metadata of an event: the map as one JSON object, its members in ascending byte order of
// their keys. Empty (no metadata) for an empty map or one that cannot be encoded (a NaN or an
// infinity).
std::string Meta(const std::map<std::string, MetaValue>& values);

class Bus {
 public:
  // `store` may be null (events are then only delivered, never recorded). Both must outlive
  // the bus.
  Bus(store::Store* store, logging::Logger log);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Appends a sink; a null sink is ignored. Sinks are added once, at start-up, before any
  // event is published; there is no removal. The sink must outlive the bus.
  void AddSink(Sink* sink);

  // Publishes an event and returns it as published. An empty severity becomes "info". With a
  // store, the event is recorded first on a context that keeps the caller's values but not
  // its cancellation, limited to kRecordTimeout, and the stored copy (its id, the database's
  // time, the store's defaults) is what goes out. When recording fails, WARN "admin event not
  // recorded" (type, error) is logged and the caller's event goes out with id 0 and, when it
  // had none, the current time. Subscribers get it without waiting; sinks are then called in
  // the order they were added. Never fails.
  AdminEvent Publish(const platform::Context& ctx, AdminEvent event);

  // Publishes events gathered by book-keeping (api::Gateway::announce) as one batch: recorded
  // with one statement (Store::RecordAdminEvents) under `ctx` as it is (the caller limits it),
  // then each offered to the subscribers and handed to the sinks, as one hand-over of
  // `priority`, in the order given, which is the order of their ids. A failed recording is
  // returned, not logged: the caller counts what it lost; the events still go out, with id 0
  // and the current time. When the feed's lock is held elsewhere beyond kBatchLockWait,
  // store::ErrAdminEventsBusy is returned at once: nothing was recorded or delivered, and
  // `events` are left for the caller to publish later. Otherwise they may be moved from.
  platform::Status PublishAll(const platform::Context& ctx, std::vector<AdminEvent>& events,
                              Priority priority = Priority::kNormal);

  // A new subscriber's queue of kSubscriberQueueSize. It receives only events published
  // after this call. The unsubscribe operation must not be called after the bus is gone.
  Subscription Subscribe();

  // The number of live subscriptions.
  int Subscribers() const;

 private:
  struct Subscriber {
    std::shared_ptr<EventQueue> events;
  };
  // Offers the published events to the subscribers, then hands them to the sinks.
  void deliver(const platform::Context& detached, std::span<const AdminEvent> events,
               Priority priority);

  store::Store* store_;
  logging::Logger log_;
  mutable std::shared_mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
  std::vector<Sink*> sinks_;
};

// The operations for a caller that may hold no bus (null): Publish returns the event
// unchanged, Subscribe an already-closed queue and an unsubscribe that does nothing,
// Subscribers 0, and AddSink does nothing.
AdminEvent Publish(Bus* bus, const platform::Context& ctx, AdminEvent event);
Subscription Subscribe(Bus* bus);
int Subscribers(const Bus* bus);
void AddSink(Bus* bus, Sink* sink);

}  // namespace halvo::adminevents
