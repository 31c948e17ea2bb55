// The console's live activity stream: GET /admin/api/notifications/stream.
//
// The bus subscription brings the events, but it is not the record: publishers offer their
// events in whatever order their threads get there (two publishers' events can arrive higher
// id first), and a subscription's queue that is full refuses an event rather than hold its
// publisher up. The store is the record, and it makes ids visible in their order: events are
// stored a batch at a time under one lock, each batch drawing its ids once the one before has
// been committed (Store::RecordAdminEvents). So a stream sends events in id order, each once,
// and turns to the store whenever the subscription cannot say what comes next:
//   - an event whose id is not the next after the last one sent waits while the store is read
//     up to it (what lies between is an event still on its way through the bus, one the queue
//     refused, or nothing at all: an id drawn for an insert that failed);
//   - a queue that refused events sends the stream to the store for everything newer than the
//     last event sent;
//   - a subscription quiet for kQuietRead does the same: events recorded by another gateway on
//     the same database never come through this gateway's bus, and would otherwise wait for the
//     next event of its own to show the gap.
// The backlog (the newest events before the stream began) is read before subscribing, and the
// store is read again for what came since once the subscription is in place: read after
// subscribing, a backlog of "the newest 50" would pass over the older of the events published
// in between, which belong to the stream.
// A store read that fails is tried again every second (the events after it wait for it);
// keep-alives go on meanwhile.
//
// A stream keeps its thread for as long as the console stays, but no handler slot: it takes a
// stream slot of the engine instead (ResponseWriter::beginStream), so open consoles never make
// requests wait or be refused. Past the engine's limit of streams the console is told 503.
#include <algorithm>
#include <limits>
#include <optional>

#include "adminevents/bus.h"
#include "api/activity/activity_area.h"
#include "api/respond.h"
#include "store/store.h"

namespace halvo::api {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
// Events taken from the store in one catch-up read.
constexpr int kCatchUpPage = 200;
// Time between attempts to read the store after a catch-up read failed.
constexpr platform::Duration kCatchUpRetry = std::chrono::seconds(1);
// Time without a live event after which the store is read for events of other gateways.
constexpr platform::Duration kQuietRead = std::chrono::seconds(1);
// What a console refused a stream is told to wait before it asks again.
constexpr std::string_view kStreamRetryAfter = "30";

// One stream's sending side: the events it sends and the high-water mark `after`, the highest
// id it has sent (or that the console says it has seen).
class LiveStream {
 public:
  LiveStream(ResponseWriter& w, store::Store* store, const Context& ctx, logging::Logger log,
             std::int64_t after)
      : w_(w), store_(store), ctx_(ctx), log_(std::move(log)), after_(after) {}

  // The newest events of the feed above `after` (at most kStreamBacklog), oldest first; then
  // every event stored since is owed (read once the subscription is in place). When the store
  // cannot be read there is no backlog; the first live event then sets the mark, as the stream
  // cannot tell what between it and the console's mark is new.
  void backlog() {
    if (store_ == nullptr) return;
    auto events = store_->AdminEventsAfter(storeCall(), after_, kNoLimit, kStreamBacklog, true);
    if (!events) {
      known_ = false;
      return;
    }
    for (const auto& e : *events) send(e);
    known_ = true;
    readOn_ = true;
  }

  // One event from the subscription.
  void take(store::AdminEvent e) {
    // An event the store could not record (id 0) has no place in the order: always sent.
    if (e.ID == 0) return send(e);
    if (e.ID <= after_) return;  // sent already (from the backlog or the store)
    if (!known_) {
      known_ = true;
      after_ = e.ID - 1;
    }
    if (e.ID == after_ + 1 || store_ == nullptr) return send(e);
    held_ = std::move(e);
  }

  // The subscription's queue refused events: the store has them.
  void missed() {
    if (store_ != nullptr && known_) readOn_ = true;
  }

  // Nothing came through the subscription for a while: what other gateways recorded meanwhile
  // is in the store. A stream whose backlog could not be read tries that again instead.
  void quiet() {
    if (store_ == nullptr) return;
    if (known_) {
      readOn_ = true;
    } else {
      backlog();
    }
  }

  // Whether the store must be read before the subscription's next event.
  bool owed() const { return held_.has_value() || readOn_; }

  // Reads what is owed from the store and sends it, then the held event. False when the store
  // could not be read (nothing is lost: it is owed still).
  bool settle() {
    const std::int64_t through = readOn_ ? kNoLimit : held_->ID;
    while (after_ < through && !broken_) {
      auto events = store_->AdminEventsAfter(storeCall(), after_, through, kCatchUpPage);
      if (!events) {
        if (!failing_) log_.warn("activity stream catch-up failed", {{"error", events.error()}});
        failing_ = true;
        return false;
      }
      for (const auto& e : *events) send(e);
      if (events->size() < static_cast<std::size_t>(kCatchUpPage)) break;
    }
    failing_ = false;
    if (held_ && held_->ID > after_) send(*held_);
    held_.reset();
    readOn_ = false;
    return true;
  }

  void keepAlive() { write(": keep-alive\n\n"); }

  // Whether a write to the console failed: the connection is gone or stalled, and the stream
  // ends rather than hold its slot for a console that takes nothing.
  bool broken() const { return broken_; }

 private:
  void send(const store::AdminEvent& e) {
    const std::string frame = sseFrame(e);
    if (!frame.empty()) write(frame);
    if (e.ID > after_) after_ = e.ID;
  }
  void write(std::string_view bytes) {
    if (!w_.write(bytes)) {
      broken_ = true;
      return;
    }
    w_.Flush();
  }
  // A store read of its own time limit: a stream outlives any limit set for its request.
  Context storeCall() const { return store::WithCallLimit(ctx_, Gateway::kStoreBudget); }

  ResponseWriter& w_;
  store::Store* store_;
  const Context& ctx_;
  logging::Logger log_;
  std::int64_t after_;
  bool known_ = true;  // whether `after_` stands where the store stood when the stream began
  std::optional<store::AdminEvent> held_;  // a live event waiting for the store's reply
  bool readOn_ = false;                    // every stored event above the mark is owed
  bool failing_ = false;  // the last store read failed (logged once until one succeeds)
  bool broken_ = false;
};

}  // namespace

void ActivityArea::handleStream(ResponseWriter& w, Request& req) {
  if (!w.beginStream()) {
    w.header().set("Retry-After", std::string(kStreamRetryAfter));
    return writeError(w, 503, "too many live streams are open");
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  w.Flush();

  // The stream ends with the request (the console left) or with the start of the shutdown.
  const platform::CancelScope stream = req.ctx().withCancel();
  const auto shutdownReg = req.shutdownContext().onDone([&stream] { stream.cancel(); });
  const Context& ctx = stream.ctx();

  // The backlog first, then the subscription, then (in the loop) the store again for what was
  // stored in between; the high-water mark keeps an event that also comes through the
  // subscription from being sent twice.
  LiveStream live(w, store_, ctx, gateway_.loggerFor(req.ctx()), lastEventID(req));
  live.backlog();
  adminevents::Subscription sub = adminevents::Subscribe(bus_);
  struct Unsubscribe {
    adminevents::Subscription& s;
    ~Unsubscribe() { s.unsubscribe(); }
  } unsubscribe{sub};

  auto nextKeepAlive = platform::Clock::now() + keepAlive_;
  auto nextLook = platform::Clock::now() + kQuietRead;
  auto retryAt = platform::Clock::time_point::min();
  while (!ctx.done() && !live.broken()) {
    const auto now = platform::Clock::now();
    if (now >= nextKeepAlive) {
      live.keepAlive();
      nextKeepAlive = now + keepAlive_;
      continue;
    }
    if (now >= nextLook) {
      live.quiet();
      nextLook = now + kQuietRead;
    }
    if (live.owed()) {
      if (now >= retryAt && !live.settle()) retryAt = now + kCatchUpRetry;
      if (live.owed()) (void)ctx.waitUntil(std::min(retryAt, nextKeepAlive));
      continue;
    }
    std::optional<store::AdminEvent> event;
    {
      const auto wait = ctx.withDeadline(std::min(nextKeepAlive, nextLook));
      event = sub.events->receive(wait.ctx());
    }
    if (event) {
      live.take(std::move(*event));
      nextLook = platform::Clock::now() + kQuietRead;
    } else if (sub.events->takeOverrun()) {
      live.missed();
    } else if (sub.events->closed()) {
      break;
    }
  }
}

}  // namespace halvo::api
