// The history file behind the Buffer: appends one JSON line per event, rewrites itself from
// the ring every `capacity` events, and restores the ring at start. Internal to the logging
// package.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "logging/buffer.h"
#include "platform/core/error.h"

namespace halvo::logging::detail {

// The ring's content in order: `first` then `second` (the part that wrapped around).
struct RingView {
  std::span<const Event> first;
  std::span<const Event> second;
};

// A line restore left out because it is too long to read.
struct SkippedLine {
  int64_t line = 0;    // 1-based line number
  uint64_t bytes = 0;  // its length without the line feed
};

class HistoryFile;

struct Restored {
  std::unique_ptr<HistoryFile> file;
  std::vector<Event> events;  // the last `capacity` good events, in file order
  std::vector<SkippedLine> skipped;
};

class HistoryFile {
 public:
  // Creates the folder (0750) and the file (0640) as needed, reads the events back, and
  // rewrites the file to hold exactly the events returned.
  static platform::Result<Restored> open(std::string path, int64_t capacity);

  ~HistoryFile();

  // Writes `e` (the newest event, already in `ring`) as one line, or rewrites the file from
  // `ring` once `capacity` events have been numbered since the last rewrite. Failures leave
  // the file as it is; a failed rewrite is tried again with the next event.
  void append(const Event& e, const RingView& ring);

  // Closes the file; later appends and rewrites fail quietly.
  platform::Status close();

 private:
  HistoryFile(std::string path, int64_t capacity) : path_(std::move(path)), capacity_(capacity) {}
  // Replaces the file's content with `ring`'s events and reopens it for appending. Needs mu_.
  platform::Status rewrite(const RingView& ring);

  std::mutex mu_;
  std::string path_;
  int64_t capacity_;
  int fd_ = -1;                // open for appending, or -1
  bool closed_ = false;        // close() was called
  int64_t lastCompacted_ = 0;  // sequence of the newest event the last rewrite wrote
};

}  // namespace halvo::logging::detail
