// The captured log: every record that passes the minimum level is kept, before it is written
// out, as a numbered Event in a fixed-size ring (the Buffer) that the admin console pages
// through, and appended as one JSON line to a history file that is read back at the next start,
// so the numbering and the recent events survive restarts.
//
// The history file holds one Event JSON object per line. It is rewritten to hold exactly the
// ring's events at start and whenever `capacity` events have been numbered since the last
// rewrite, so it never holds more than twice the ring. A thread of its own writes it a moment
// after the events are captured; Buffer::Flush waits for it, Buffer::Close writes what is left.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
class Value;
}  // namespace halvo::platform::json

namespace halvo::logging {

// What one captured event may hold, so that every history line stays far below the 1 MiB a
// restore reads per line: the message and each attribute value are cut to kMaxEventText bytes
// (at a character boundary, "…" appended), a key to kMaxEventKey bytes, and attributes beyond
// kMaxEventAttributeBytes of keys and values together are left out of the event. The output
// line is not cut. Texts are held as valid UTF-8: each byte that is not part of it becomes
// U+FFFD, as the event's JSON writes it, so the ring holds what the history gives back.
inline constexpr std::size_t kMaxEventText = 8 * 1024;
inline constexpr std::size_t kMaxEventKey = 256;
inline constexpr std::size_t kMaxEventAttributeBytes = 64 * 1024;

// The longest history line a restore reads (line feed included); longer ones are skipped.
inline constexpr std::size_t kMaxHistoryLine = 1024 * 1024;

// The most of a history file a restore reads: a file holds at most twice the ring (2 x capacity
// - 1 lines), and a line of ours takes a few hundred bytes (about 300 for a request's line), so
// 4 KiB a line, and never less than four of the longest lines a restore reads: 40 MiB for the
// default 5000 events. Only the end of a longer file is read (where its newest events are).
inline constexpr uint64_t kHistoryLineAllowance = 4 * 1024;
uint64_t HistoryReadBound(int64_t capacity);

struct Event {
  int64_t Sequence = 0;                           // from 1; continues across restarts
  platform::Time OccurredAt;                      // the record's time, in UTC
  std::string Level;                              // "DEBUG", "INFO", "WARN", "ERROR"
  std::string Message;                            // as given
  std::map<std::string, std::string> Attributes;  // flattened dotted keys, rendered values
  bool operator==(const Event&) const = default;
};

// {"sequence":..,"occurredAt":"<RFC 3339, nanoseconds, trailing zeros dropped>","level":..,
//  "message":..,"attributes":{sorted keys}} with "attributes" left out when empty. Texts are
// escaped as Go escapes them by default (< > & included), and DEL and the C1 controls as
// \u007f and \u0080-\u009f besides, whatever the writer's options: the history file holds
// these very bytes, and no control character raw.
void writeJSON(platform::json::Writer& w, const Event& e);

// Decodes one history line's object as Go would decode it into an Event: member names in any
// letter case, unknown members ignored, missing ones zero; a member of the wrong type, or an
// "occurredAt" that is not RFC 3339, fails.
platform::Status decodeEvent(const platform::json::Value& v, Event& out);

struct EventPage {
  std::vector<Event> Events;  // oldest first; empty, never absent
  int64_t Next = 0;           // the cursor to pass next time
  int64_t Oldest = 0;         // sequence of the oldest event held; 0 when the ring is empty
  int64_t Latest = 0;         // the last sequence issued
  int64_t Dropped = 0;        // events between the caller's cursor and the oldest held, lost
  bool HasMore = false;
};

// {"events":[...],"next":..,"oldest":..,"latest":..,"dropped":..,"hasMore":..}
void writeJSON(platform::json::Writer& w, const EventPage& page);

namespace detail {
class HistoryFile;
struct StoredEvent;  // an event as the ring keeps it (buffer.cpp)
}  // namespace detail

struct Buffered;

// The ring of captured events. Thread-safe: appends take the write lock for numbering, storing
// and queueing the event's history line (so the ring, the file and the numbers agree in order);
// the file itself is written and compacted by the history's own thread, outside the lock.
// Events takes the read lock.
class Buffer {
 public:
  // `capacity` 0 captures nothing.
  explicit Buffer(int64_t capacity);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // The events numbered above `after`, oldest first, at most `limit` (0 or less: 250; at most
  // 1000). A cursor older than the oldest event held is not refused: the page starts at the
  // oldest and Dropped counts the events missed.
  EventPage Events(int64_t after, int limit) const;

  // Closes the history file, if any, after writing every event captured before the call, and
  // returns the close error. Capture goes on in memory; nothing more reaches the file.
  platform::Status Close();

  // Returns once every event captured before the call has been handed to the history file (a
  // thread of its own writes it, in batches). Without history it returns at once.
  void Flush();

  int64_t capacity() const noexcept { return capacity_; }

  // Numbers `e` (its Sequence is set here), stores it, and hands it to the history file.
  void append(const Event& e);

  // The capture's way in: numbers and stores the event in `stored` (whose sequence is set
  // here) and hands `line`, its history line numbered 0, to the history file.
  void append(const detail::StoredEvent& stored, std::string_view line);
  bool keepsHistory() const { return history_ != nullptr; }

 private:
  friend platform::Result<Buffered> NewPersistentBuffered(std::shared_ptr<Writer>, Level, int64_t,
                                                          Format, std::string_view);
  mutable std::shared_mutex mu_;
  int64_t capacity_;
  // At most capacity_; a slot overwritten by a newer event keeps its memory.
  std::vector<detail::StoredEvent> events_;
  std::size_t start_ = 0;  // index of the oldest event once the ring is full
  int64_t next_ = 0;       // the last sequence issued
  std::unique_ptr<detail::HistoryFile> history_;
};

struct Buffered {
  Logger logger;
  std::shared_ptr<Buffer> buffer;  // exists, empty, even when capacity is 0
};

// The logger of the process: the output handler of `format` writing to `out` at `minLevel`,
// wrapped, when `capacity` is above 0, in the capture handler that keeps every record it lets
// through in the returned Buffer before writing it out.
Buffered NewBuffered(std::shared_ptr<Writer> out, Level minLevel, int64_t capacity, Format format);

// NewBuffered, then, when `capacity` is above 0 and `path` (trimmed) is not empty, the history
// file: its folder is created (mode 0750) as needed, the file (mode 0640) is read back into the
// ring (the last `capacity` events that decode and carry a sequence above 0) and rewritten to
// hold exactly them, and numbering continues after the last one. A line of kMaxHistoryLine
// bytes or more is skipped and reported by one WARN "log history line too long, skipped"
// ("path", "line", "bytes") per line through the returned logger; a file longer than
// HistoryReadBound(capacity) is read from its last that many bytes, said in one WARN "log
// history too long, only its end read" ("path", "bytes", "read"). Fails when the folder or file
// cannot be made, opened, read, rewritten or written to ("write <path>: input/output error" for
// a file of /proc), or the path names no file: "open <path>: is a named pipe" (which would be
// waited on for ever), "... is a character device" (/dev/zero never ends; /dev/null, which
// keeps nothing, is taken), "... is a block device", "... is a directory".
platform::Result<Buffered> NewPersistentBuffered(std::shared_ptr<Writer> out, Level minLevel,
                                                 int64_t capacity, Format format,
                                                 std::string_view path);

// What NewPersistentBuffered would meet opening the history file at `path`, found
// without making, opening for good or changing anything, and said in its words: a path on the
// way that is no folder ("mkdir <dir>: not a directory"), a folder it could not make ("mkdir
// <dir>: permission denied"), a file it could not make, open for reading and rewriting ("open
// <path>: permission denied"; through a link that points at nothing yet, in the folder the link
// leads to, "open <path>: no such file or directory" when that is missing) or that takes no
// line ("write <path>: input/output error"), and anything in the file's place that is no file
// ("open <path>: is a directory", "... is a named pipe", "... is a character device" but
// /dev/null, "... is a block device", "... no such device or address" for a socket).
platform::Status CheckHistoryPath(const std::string& path);

}  // namespace halvo::logging
