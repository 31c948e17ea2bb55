// The work handlers start and do not wait for, on two runners.
//
// BackgroundTasks: short jobs (a shelf rebuilt, an operator's sync) on a few worker threads kept
// between jobs, so a request starts no thread, and the owner waits for all of them before it
// goes, so no job outlives the store or logger it uses. Both the workers and the jobs waiting
// for them are bounded. A store that stops answering holds every worker for its jobs' time
// limits; the jobs behind them wait, up to Options::queueLimit. Beyond that a job is refused
// rather than kept without end or run on the request's thread (which would hold the request for
// the job's whole limit): go() then runs the job's `refused` step instead, on the caller's
// thread, which undoes the caller's marks of a job in flight. Jobs an operator started (a sync,
// a task run) are few and announced as started, so they are never refused (goAlways).
//
// Bookkeeping: the rows a request writes beside its answer (a sign-in record, an admin event, a
// search remembered, a For You mark, a rating reference). Rows of one kind wait in a lane of
// their own (Bookkeeping::Lane), bounded on its own in rows and in bytes, so that a flood of one
// kind (wrong passwords) never takes the room of another (a member's sign-in, an operator's
// action), and long texts cost no more memory than short ones in number. A few writer threads
// take the lanes in turn and write up to Options::batchLimit waiting rows (at most
// Options::batchBytes) of one lane in one statement (group commit): they keep up with the rate
// of batches, not of rows, and hold no more pool connections than there are writers, so the
// rest of the pool stays with the requests whatever the rows' rate. Lanes whose statements wait
// for the same thing in the store (the activity feed's lock) form a group that one writer at a
// time writes, so whatever holds that statement up holds one writer, and the other lanes go on.
// A write that finds the store busy (ErrLaneBusy: the feed's lock held elsewhere) leaves its
// rows at the head of their lane and the group rests a moment, rather than holding a writer.
//
// What book-keeping drops: a row that finds its lane full, and the rows of a statement that
// failed (a store that is down or stopped answering for Options::writeLimit). Both are counted
// by kind and said in one WARN "book-keeping dropped" per Options::reportEvery, never one line
// per row. At shutdown finish() writes what it can until its deadline, then says what is left in
// one WARN "book-keeping not written" with the counts by kind.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"

namespace halvo::api {

class BackgroundTasks {
 public:
  struct Options {
    // The most jobs running at once; a worker is started only when no idle one can take a job.
    std::size_t workers = 16;
    // The most jobs waiting for a worker before go() refuses.
    std::size_t queueLimit = 4096;
    // A worker left without a job this long ends (started again when needed).
    std::chrono::milliseconds idleTimeout{60'000};
  };
  struct Stats {
    std::uint64_t threadsCreated = 0;  // since the runner was made
    std::size_t threads = 0;           // alive now
    std::size_t queued = 0;            // waiting for a worker now
    std::uint64_t refused = 0;         // since the runner was made
  };

  BackgroundTasks() : BackgroundTasks(Options{}) {}
  explicit BackgroundTasks(Options options);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every job queued or running, then stops the workers.
  ~BackgroundTasks() { wait(); }

  // Queues `job` for a worker and returns true at once. With queueLimit jobs already waiting
  // the job is dropped, `refused` runs on the calling thread (it must be quick and must not
  // block), and the result is false. A job must bound its own running time; what it throws is
  // dropped.
  bool go(std::function<void()> job, std::function<void()> refused);
  // Queues `job` whatever the queue holds. Only for rare jobs whose start was promised (an
  // operator's): their number is bounded by whoever starts them, not here.
  void goAlways(std::function<void()> job);
  // Blocks until no job is queued or running.
  void wait();

  Stats stats() const;

 private:
  void post(std::function<void()> job);

  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // wait(): nothing queued or running
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  std::uint64_t refused_ = 0;
  // Last: destroyed first, once wait() has seen every job end.
  platform::TaskPool workers_;
};

// What a lane's write returns when the store could not take the batch yet and nothing of it was
// written (the activity feed's lock held elsewhere): the rows must be left as they were given.
inline const platform::Error ErrLaneBusy = platform::Error::sentinel("book-keeping: store busy");

// The heap a text holds beyond the string itself (none while it fits inside): what a lane's
// Weigh adds up for its rows.
inline std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

class Bookkeeping {
 public:
  struct Options {
    // Writer threads. Each holds at most one pool connection at a time, so this is the most
    // book-keeping ever takes of the pool.
    std::size_t writers = 2;
    // The most rows of one lane written in one statement.
    std::size_t batchLimit = 1000;
    // The most bytes (as the lane weighs them) of one statement's rows; a first row is taken
    // whatever it weighs.
    std::size_t batchBytes = std::size_t{1} << 20;
    // The time one statement may take.
    platform::Duration writeLimit = std::chrono::seconds(5);
    // How often drops are said (one line, and only when something was dropped).
    platform::Duration reportEvery = std::chrono::seconds(10);
    // How long a group whose write found the store busy (ErrLaneBusy) waits before it is
    // written again; meanwhile the writers take the other lanes.
    platform::Duration busyRest = std::chrono::seconds(1);
  };

  // Writes one batch of a lane's rows, in the order they were queued, with one statement; the
  // rows may be moved from. Whatever it returns or throws, the rows are not tried again (a
  // failure counts them as dropped), except after ErrLaneBusy: nothing was written, the rows
  // are as given, and they go back to the head of their lane.
  template <class Row>
  using Write = std::function<platform::Status(const platform::Context&, std::vector<Row>&)>;
  // The bytes a row holds: sizeof(Row) and its texts' heap (heapBytes).
  template <class Row>
  using Weigh = std::function<std::size_t(const Row&)>;

  // What a lane is called and how much of it may wait.
  struct LaneOptions {
    // Names the lane in the drop lines ("failed_logins").
    std::string kind;
    // The most rows, and the most bytes (as the lane's Weigh counts them), waiting.
    std::size_t rows = 0;
    std::size_t bytes = 0;
    // Lanes whose statements wait for the same thing in the store (the activity feed's lock)
    // name one group: one writer at a time writes a batch of the group, so that a statement
    // held up there holds one writer, never all of them. Empty: the lane is a group of its own.
    std::string group;
  };

  // One lane's figures.
  struct LaneStats {
    std::size_t queued = 0;       // rows waiting now
    std::size_t queuedBytes = 0;  // what they weigh
    std::uint64_t written = 0;    // since the lane was made
    std::uint64_t dropped = 0;    // since the lane was made: refused when full, or failed
  };

  // What every lane is to the runner.
  class LaneBase {
   public:
    LaneBase(const LaneBase&) = delete;
    LaneBase& operator=(const LaneBase&) = delete;
    LaneStats stats() const;

   protected:
    // One batch taken out of the lane: its size, its write, and (under the runner's lock) the
    // way back to the head of the lane when the store was busy.
    struct Batch {
      std::size_t rows = 0;
      std::function<platform::Status(const platform::Context&)> write;
      std::function<void()> putBack;
    };
    LaneBase(Bookkeeping& owner, LaneOptions options);
    ~LaneBase() = default;
    // Under the runner's lock: whether a row of `bytes` may join (counting it dropped when
    // not); the caller then adds it and calls queued() after releasing the lock.
    bool admit(std::size_t bytes);
    void queued();
    // Under the runner's lock.
    virtual std::size_t size() const = 0;
    virtual Batch take(std::size_t most, std::size_t mostBytes) = 0;
    virtual std::size_t discard() = 0;
    // Leaves the runner once no batch of the lane is being written (and, while the runner
    // runs, once the lane is empty). Called by the derived destructor.
    void leave();

    Bookkeeping& owner_;
    std::size_t bytes_ = 0;  // what the waiting rows weigh; under the runner's lock

   private:
    friend class Bookkeeping;
    // Lanes writing to the same place: one batch of them at a time, and a rest when busy.
    struct Group {
      bool writing = false;
      platform::Clock::time_point restUntil{};
    };
    const std::string kind_;
    const std::size_t limit_;
    const std::size_t byteLimit_;
    Group* group_;
    std::unique_ptr<Group> ownGroup_;  // a lane without a group's name
    bool writing_ = false;             // a writer has a batch of it
    std::uint64_t unreported_ = 0;     // dropped since the last report
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
  };

  // A lane of rows of one kind. Made (and destroyed) by whoever owns what its write uses, after
  // (before) the runner; destroying it waits for its rows to be written while the runner runs.
  template <class Row>
  class Lane final : public LaneBase {
   public:
    Lane(Bookkeeping& owner, LaneOptions options, Write<Row> write, Weigh<Row> weigh)
        : LaneBase(owner, std::move(options)), write_(std::move(write)), weigh_(std::move(weigh)) {
      owner_.join(*this);
    }
    ~Lane() { leave(); }

    // Queues the row and returns at once; false when the lane is full, in rows or in bytes (or
    // the runner has finished): the row is dropped and counted.
    bool push(Row row) {
      const std::size_t bytes = weigh_(row);
      {
        std::lock_guard lock(owner_.mu_);
        if (!admit(bytes)) return false;
        rows_.push_back({std::move(row), bytes});
        bytes_ += bytes;
      }
      queued();
      return true;
    }

   private:
    struct Waiting {
      Row row;
      std::size_t bytes;
    };
    struct Taken {
      std::vector<Row> rows;
      std::vector<std::size_t> bytes;
    };
    std::size_t size() const override { return rows_.size(); }
    Batch take(std::size_t most, std::size_t mostBytes) override {
      auto taken = std::make_shared<Taken>();
      std::size_t weight = 0;
      while (!rows_.empty() && taken->rows.size() < most) {
        Waiting& next = rows_.front();
        if (!taken->rows.empty() && weight + next.bytes > mostBytes) break;
        weight += next.bytes;
        taken->rows.push_back(std::move(next.row));
        taken->bytes.push_back(next.bytes);
        rows_.pop_front();
      }
      bytes_ -= weight;
      return {taken->rows.size(),
              [this, taken](const platform::Context& ctx) { return write_(ctx, taken->rows); },
              [this, taken, weight] {
                for (std::size_t i = taken->rows.size(); i-- > 0;)
                  rows_.push_front({std::move(taken->rows[i]), taken->bytes[i]});
                bytes_ += weight;
              }};
    }
    std::size_t discard() override {
      const std::size_t n = rows_.size();
      rows_.clear();
      bytes_ = 0;
      return n;
    }

    Write<Row> write_;
    Weigh<Row> weigh_;
    std::deque<Waiting> rows_;
  };

  Bookkeeping(logging::Logger log, Options options);
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;
  // finish() with one write limit from now, unless it was called.
  ~Bookkeeping();

  // Blocks until every lane is empty and no batch is being written (at once once finished).
  void flush();
  // Writes what waits until every lane is empty or `deadline` comes, whichever is first; then
  // ends the writes still running, stops the writers and logs one WARN "book-keeping not
  // written" with the rows left (and dropped since the last report) by kind, when there are
  // any. Rows offered later are dropped. Only the first call does anything.
  void finish(platform::Clock::time_point deadline);

 private:
  void join(LaneBase& lane);
  void writerLoop();
  // The lane whose turn it is among those with rows whose group is neither being written nor
  // resting at `now`; null if none.
  LaneBase* nextLane(platform::Clock::time_point now);
  // When the first resting group with rows waiting may be written again; max() if none.
  platform::Clock::time_point restEnds() const;
  // Logs the drops since the last report when they are due (or `now`, at the end), releasing
  // the lock while it writes the line.
  void report(std::unique_lock<std::mutex>& lock, std::string_view message, bool due);
  bool idle() const;

  const Options options_;
  logging::Logger log_;
  const platform::CancelScope life_;  // ends the writes still running at the deadline
  mutable std::mutex mu_;
  std::condition_variable wake_;  // writers: a row, a report due, the end
  std::condition_variable idle_;  // flush, finish and leaving lanes: a batch written
  std::vector<LaneBase*> lanes_;
  std::map<std::string, std::unique_ptr<LaneBase::Group>, std::less<>> groups_;
  std::size_t turn_ = 0;
  std::size_t writing_ = 0;
  bool finishing_ = false;
  bool finished_ = false;
  std::optional<platform::Clock::time_point> deadline_;
  std::optional<platform::Error> lastError_;  // of a failed write since the last report
  platform::Clock::time_point reportAt_;
  std::vector<std::thread> writers_;
};

}  // namespace halvo::api
