/*
 * Runs work away from the request that caused it, as single jobs on a thread pool and as rows that
 * writer threads store in batches. Each half keeps its counts and queues under one mutex and
 * releases it while a job, a write or a log call runs. A row passes admit() into its lane;
 * writerLoop() picks a lane through nextLane(), takes a batch, writes it and settles the counts.
 * Shutdown has two stages: finishing_ while waiting rows may still be written, then finished_,
 * when the writers end and are joined.
 */
#include "api/background.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

namespace halvo::api {

BackgroundTasks::BackgroundTasks(Options options)
    : queueLimit_(options.queueLimit),
      workers_(
          {.minThreads = 0, .maxThreads = options.workers, .idleTimeout = options.idleTimeout}) {}

bool BackgroundTasks::go(std::function<void()> job, std::function<void()> refused) {
  {
    std::unique_lock lock(mu_);
    if (queued_ >= queueLimit_) {
      ++refused_;
      // Released first, since `refused` is the caller's code and would deadlock if it called back
      // into this runner.
      lock.unlock();
      try {
        if (refused) refused();
      } catch (...) {  // the caller's own report; the request goes on either way
      }
      return false;
    }
    // Counted before post(), so wait() cannot miss a job on its way to the pool and the worker's
    // decrement cannot take the count below zero.
    ++queued_;
  }
  post(std::move(job));
  return true;
}

void BackgroundTasks::goAlways(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++queued_;
  }
  post(std::move(job));
}

void BackgroundTasks::post(std::function<void()> job) {
  workers_.post([this, job = std::move(job)]() mutable {
    {
      // Both counts change under one lock; otherwise wait() could see zero and zero just before
      // the job runs.
      std::lock_guard lock(mu_);
      --queued_;
      ++running_;
    }
    try {
      job();
    } catch (...) {  // a job's failure is its own to report; it must not end the process
    }
    job = nullptr;  // what the job captured goes before the owner hears it has ended
    std::lock_guard lock(mu_);
    if (--running_ == 0 && queued_ == 0) idle_.notify_all();
  });
}

void BackgroundTasks::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
}

BackgroundTasks::Stats BackgroundTasks::stats() const {
  const platform::TaskPool::Stats pool = workers_.stats();
  std::lock_guard lock(mu_);
  return {.threadsCreated = pool.threadsCreated,
          .threads = pool.threads,
          .queued = queued_,
          .refused = refused_};
}

// --- Bookkeeping ---------------------------------------------------------------------------------

using platform::Clock;

Bookkeeping::LaneBase::LaneBase(Bookkeeping& owner, LaneOptions options)
    : owner_(owner),
      kind_(std::move(options.kind)),
      limit_(options.rows),
      byteLimit_(options.bytes) {
  // A named group is made by the first lane that asks for it and stays in the runner's map, so
  // group_ remains valid when other lanes leave.
  if (options.group.empty()) {
    ownGroup_ = std::make_unique<Group>();
    group_ = ownGroup_.get();
    return;
  }
  std::lock_guard lock(owner_.mu_);
  auto& group = owner_.groups_[options.group];
  if (!group) group = std::make_unique<Group>();
  group_ = group.get();
}

Bookkeeping::LaneStats Bookkeeping::LaneBase::stats() const {
  std::lock_guard lock(owner_.mu_);
  return {.queued = size(), .queuedBytes = bytes_, .written = written_, .dropped = dropped_};
}

// With a byteLimit_ of 100 and 80 waiting, a row of 20 joins and one of 21 is dropped. A row
// heavier than byteLimit_ is refused even by an empty lane.
bool Bookkeeping::LaneBase::admit(std::size_t bytes) {
  if (!owner_.finished_ && size() < limit_ && bytes_ + bytes <= byteLimit_) return true;
  ++dropped_;
  ++unreported_;
  // A writer says it when the report is due.
  owner_.wake_.notify_one();
  return false;
}

void Bookkeeping::LaneBase::queued() { owner_.wake_.notify_one(); }

// Waits out writing_ even after the end, because a batch's functions point into the lane. It must
// run in the derived destructor, while size() can still be called.
void Bookkeeping::LaneBase::leave() {
  std::unique_lock lock(owner_.mu_);
  owner_.idle_.wait(lock, [&] { return !writing_ && (owner_.finished_ || size() == 0); });
  std::erase(owner_.lanes_, this);
  owner_.turn_ = 0;
}

Bookkeeping::Bookkeeping(logging::Logger log, Options options)
    : options_(options),
      log_(std::move(log)),
      life_(platform::Context::background().withCancel()),
      reportAt_(Clock::now()) {
  // Threads start in the body, once the members writerLoop() reads are initialised.
  writers_.reserve(options_.writers);
  for (std::size_t i = 0; i < options_.writers; ++i)
    writers_.emplace_back([this] { writerLoop(); });
}

Bookkeeping::~Bookkeeping() { finish(Clock::now() + options_.writeLimit); }

// Called from Lane's constructor body, when its rows and write function exist, as a writer may
// take from the lane at once.
void Bookkeeping::join(LaneBase& lane) {
  std::lock_guard lock(mu_);
  lanes_.push_back(&lane);
}

bool Bookkeeping::idle() const {
  // Rows in a batch have left their lane's size(), so writes in progress are counted separately.
  if (writing_ != 0) return false;
  for (const LaneBase* lane : lanes_)
    if (lane->size() != 0) return false;
  return true;
}

void Bookkeeping::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return finished_ || idle(); });
}

// Round robin: with three lanes, turn_ at 1 and lane 1 empty, lane 2 is taken and turn_ becomes 0,
// so a busy lane cannot starve the others.
Bookkeeping::LaneBase* Bookkeeping::nextLane(Clock::time_point now) {
  const std::size_t n = lanes_.size();
  for (std::size_t i = 0; i < n; ++i) {
    LaneBase* lane = lanes_[(turn_ + i) % n];
    if (lane->size() == 0 || lane->group_->writing || lane->group_->restUntil > now) continue;
    turn_ = (turn_ + i + 1) % n;
    return lane;
  }
  return nullptr;
}

// Groups being written are skipped: their writer looks for work again itself when it is done.
Clock::time_point Bookkeeping::restEnds() const {
  auto first = Clock::time_point::max();
  for (const LaneBase* lane : lanes_)
    if (lane->size() != 0 && !lane->group_->writing)
      first = std::min(first, lane->group_->restUntil);
  return first;
}

void Bookkeeping::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // While finishing, what is dropped goes into finish()'s one line.
    if (!finishing_) report(lock, "book-keeping dropped", true);
    // Read after report(), which may have released the lock.
    if (finished_) return;
    LaneBase* lane = nextLane(Clock::now());
    if (lane == nullptr) {
      bool unreported = false;
      for (const LaneBase* l : lanes_) unreported = unreported || l->unreported_ != 0;
      auto until = restEnds();
      // Wakes a writer to report drops even if no row arrives. Not while finishing: reportAt_ no
      // longer moves then, and a past time would make the loop spin.
      if (unreported && !finishing_) until = std::min(until, reportAt_);
      if (until == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
      continue;
    }
    lane->writing_ = true;
    lane->group_->writing = true;
    ++writing_;
    LaneBase::Batch batch = lane->take(options_.batchLimit, options_.batchBytes);
    auto until = Clock::now() + options_.writeLimit;
    // With a five-second limit and a deadline two seconds away, the write gets two.
    if (deadline_) until = std::min(until, *deadline_);
    lock.unlock();
    platform::Status written = platform::Ok();
    try {
      const platform::CancelScope limit = life_.ctx().withDeadline(until);
      written = batch.write(limit.ctx());
    } catch (const std::exception& e) {
      written = platform::Fail(std::string("book-keeping write failed: ") + e.what());
    } catch (...) {
      written = platform::Fail("book-keeping write failed");
    }
    const bool busy = !written && written.error().is(ErrLaneBusy);
    const std::size_t rows = batch.rows;
    // What the write captured goes before the lane may leave (unless it goes back).
    if (!busy) batch = {};
    lock.lock();
    lane->writing_ = false;
    lane->group_->writing = false;
    --writing_;
    if (written) {
      lane->written_ += rows;
    } else if (busy) {
      // Nothing was written: the rows wait at the head of their lane, and their group rests
      // while the writers take the other lanes.
      batch.putBack();
      // Emptied before the lock is released, since the lane may be destroyed after that.
      batch = {};
      lane->group_->restUntil = Clock::now() + options_.busyRest;
    } else {
      lane->dropped_ += rows;
      lane->unreported_ += rows;
      lastError_ = written.error();
    }
    // All are woken because flush(), finish() and leave() wait here for different conditions.
    idle_.notify_all();
  }
}

void Bookkeeping::report(std::unique_lock<std::mutex>& lock, std::string_view message, bool due) {
  const auto now = Clock::now();
  if (due && now < reportAt_) return;
  // Kinds are copied and counts zeroed under the lock: a lane may leave during logging, and
  // another writer must not report the same drops.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (LaneBase* lane : lanes_) {
    if (lane->unreported_ == 0) continue;
    counts.emplace_back(lane->kind_, static_cast<std::int64_t>(lane->unreported_));
    lane->unreported_ = 0;
  }
  if (counts.empty()) return;
  reportAt_ = now + options_.reportEvery;
  std::optional<platform::Error> error = std::exchange(lastError_, std::nullopt);
  lock.unlock();
  std::vector<logging::Attr> attrs;
  attrs.reserve(counts.size() + 1);
  for (const auto& [kind, n] : counts) attrs.push_back({kind, n});
  if (error) attrs.push_back({"error", *error});
  log_.log(logging::Level::kWarn, message, std::span<const logging::Attr>(attrs));
  lock.lock();
}

void Bookkeeping::finish(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (finishing_) return;
  finishing_ = true;
  deadline_ = deadline;
  idle_.wait_until(lock, deadline, [&] { return idle(); });
  finished_ = true;
  wake_.notify_all();
  lock.unlock();
  life_.cancel();  // the writes still running end now
  // Joined without the lock, which each writer needs to settle its last batch.
  for (std::thread& w : writers_) w.join();
  lock.lock();
  // What is left, with what was dropped since the last report, in one line.
  for (LaneBase* lane : lanes_) {
    // Includes rows put back by a busy write, as no writer is left to take them.
    const std::size_t left = lane->discard();
    lane->dropped_ += left;
    lane->unreported_ += left;
  }
  report(lock, "book-keeping not written", false);
  idle_.notify_all();
}

}  // namespace halvo::api
