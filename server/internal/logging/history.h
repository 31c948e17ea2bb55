// The history file behind the Buffer: appends one JSON line per event, rewrites itself to the
// last `capacity` events every `capacity` events, and restores the ring at start. The file is
// written by a thread of its own, so neither appends nor rewrites hold up the threads that log
// (or the ring's lock). Internal to the logging package.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "logging/batch_queue.h"
#include "logging/buffer.h"
#include "platform/core/error.h"

namespace halvo::logging::detail {

// A line restore left out because it is too long to read.
struct SkippedLine {
  int64_t line = 0;    // 1-based line number
  uint64_t bytes = 0;  // its length without the line feed
};

class HistoryFile;

// A file longer than HistoryReadBound, of which only the end was read.
struct UnreadStart {
  uint64_t size = 0;  // the file's length
  uint64_t read = 0;  // the bytes read from its end
};

struct Restored {
  std::unique_ptr<HistoryFile> file;
  std::vector<Event> events;  // the last `capacity` good events, in file order
  std::vector<SkippedLine> skipped;
  std::optional<UnreadStart> unread;
};

class HistoryFile {
 public:
  // Creates the folder (0750) and the file (0640) as needed, reads the events back (from the
  // last HistoryReadBound(capacity) bytes of a longer file), rewrites the file to hold exactly
  // the events returned, and starts the file's writer thread. Refuses anything but a file that
  // takes lines, or /dev/null (NewPersistentBuffered says what).
  static platform::Result<Restored> open(std::string path, int64_t capacity);

  // Stops the writer after it has written what is queued.
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Queues the line of event `seq` (its JSON line, line feed included, written with sequence 0:
  // the writer puts `seq` in). Call in sequence order. The writer appends lines in batches and,
  // once `capacity` events have been numbered since the last rewrite, rewrites the file from
  // the last `capacity` lines it has seen. Failures leave the file as it is; a failed rewrite
  // is tried again with the next event. Nothing is queued after close().
  void append(int64_t seq, std::string_view line);

  // Returns once every line queued before the call is in the file (or has failed to get there).
  void flush();

  // Writes what is queued, stops the writer and closes the file; later appends are dropped.
  platform::Status close();

 private:
  HistoryFile(std::string path, int64_t capacity);
  void run();
  // Replaces the file's content with `mirror_` and reopens it for appending.
  platform::Status rewrite();

  std::string path_;
  int64_t capacity_;
  BatchQueue queue_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::thread writer_;
  // Touched by open() before the writer starts, then by the writer only, then by close() after
  // it has stopped.
  int fd_ = -1;                // open for appending, or -1
  int64_t lastCompacted_ = 0;  // sequence of the newest event the last rewrite wrote
  // The last `capacity` lines, as a rewrite writes them: a ring from mirrorStart_ whose
  // strings are reused for newer lines.
  std::vector<std::string> mirror_;
  std::size_t mirrorStart_ = 0;
  // The slot for the next line (the oldest once the ring is full).
  std::string& mirrorNext();
};

}  // namespace halvo::logging::detail
