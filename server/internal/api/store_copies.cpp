/*
 * Holds sessions in a table keyed by token hash, usable only while a database listener is current.
 * The listener's callbacks remove one entry or empty the table, and both move a generation counter
 * under the table's mutex. keep() compares that counter with the value its caller took before
 * reading the store, so a session that may have changed since is not stored.
 */
#include "api/store_copies.h"

#include "store/store.h"

namespace halvo::api {

StoreSessionCopies::~StoreSessionCopies() { stop(); }

// The callbacks hold `this`, so the object must outlive the listener. On failure listener_ is not
// set.
platform::Status StoreSessionCopies::watch(store::Store& store, const logging::Logger& log,
                                           platform::pg::Listener::Settings settings) {
  const logging::Logger lg = log.with({{"component", "session-announcements"}});
  store::Store::SessionChanges changes;
  changes.changed = [this](std::string_view tokenHash) { drop(tokenHash); };
  changes.reset = [this] { clear(); };
  // One line when they are lost and one when they are back, not one per attempt to dial.
  changes.note = [lg, down = std::make_shared<std::atomic<bool>>(false)](const std::string& what) {
    // exchange() returns the previous state: three failures followed by "up" log one warning and
    // one return, and an "up" with no loss before it logs nothing.
    if (what == "up") {
      if (down->exchange(false)) lg.info("session announcements back");
    } else if (!down->exchange(true)) {
      lg.warn("session announcements lost", {{"error", what}});
    }
  };
  auto l = store.WatchSessions(std::move(changes), settings);
  if (!l) return platform::Fail(l.error());
  listener_ = std::move(*l);
  return platform::Ok();
}

// The listener goes first: with it null, keep() adds nothing after the table is emptied.
void StoreSessionCopies::stop() {
  listener_.reset();
  clear();
}

bool StoreSessionCopies::current() const {
  return listener_ != nullptr && listener_->current(platform::Clock::now());
}

std::optional<store::Session> StoreSessionCopies::find(std::string_view tokenHash,
                                                       platform::Clock::time_point now) const {
  if (listener_ == nullptr || !listener_->current(now)) return std::nullopt;
  std::shared_ptr<const store::Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(tokenHash);
    // The expiry instant itself is already too late. An expired entry stays in the table until it
    // is replaced, dropped or swept by keep().
    if (it == entries_.end() || it->second.expiresAt <= now) return std::nullopt;
    // Sharing ownership lets the session be copied after the lock is released, even if its entry
    // is erased meanwhile.
    s = it->second.session;
  }
  return *s;
}

void StoreSessionCopies::keep(uint64_t generationBefore, const store::Session& session,
                              platform::Clock::time_point expiresAt) {
  if (!current()) return;
  auto copy = std::make_shared<const store::Session>(session);
  std::lock_guard lock(mu_);
  // Announcements and losses move the generation under this lock, so none slips in between.
  if (generation_.load(std::memory_order_relaxed) != generationBefore) return;
  // Replacing an entry needs no room. With 10,000 held and 40 expired, the sweep leaves 9,960 and
  // nothing live is evicted.
  if (entries_.size() >= kMaxEntries && entries_.find(session.TokenHash) == entries_.end()) {
    const auto now = platform::Clock::now();
    std::erase_if(entries_, [&](const auto& e) { return e.second.expiresAt <= now; });
    // Still full: one goes to make room (which one matters little; each is read again).
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(session.TokenHash, Entry{std::move(copy), expiresAt});
}

// The generation moves even when no copy is held, because a read under way may be about to keep
// one: taken at 7, it is refused at 8.
void StoreSessionCopies::drop(std::string_view tokenHash) {
  std::lock_guard lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (auto it = entries_.find(tokenHash); it != entries_.end()) entries_.erase(it);
}

// The swap leaves the old entries to be destroyed after the lock is released, so other threads
// don't wait for that.
void StoreSessionCopies::clear() {
  decltype(entries_) old;
  {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    old.swap(entries_);
  }
}

std::size_t StoreSessionCopies::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace halvo::api
