// The gateway's structured logger: a short lower-case message with typed key/value attributes,
// written by one of three output handlers (console, text, JSON) and, in front of them, captured
// into the event ring of buffer.h.
//
//   log.info("gateway ready", {{"listen", cfg.ListenAddr}, {"sync_every", cfg.SyncInterval}});
//   auto jobs = log.with({{"component", "scheduler"}});
//   jobs.warn("scheduled task failed", {{"task", id}, {"error", err}});
//
// An Attr is a view, like std::string_view: its key and text values point at the caller's
// strings (and a list value at the caller's vector), so build attributes inside the logging call
// (temporaries live until the call returns). with() copies what it keeps. Building attributes
// allocates nothing except for group values, so a call below the minimum level costs a level
// comparison.
//
// Loggers are cheap to copy (they share their handler), immutable, and safe to use from any
// thread. A default-constructed Logger discards everything.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::logging {

// --- Levels and settings ------------------------------------------------------------------

// A signed number compared numerically; values between the named ones are allowed.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a value between them is named after the level below it
// with the distance ("INFO+2", "DEBUG-1").
std::string levelName(Level level);

// HALVO_LOG_LEVEL: trimmed and upper-cased, "DEBUG", "WARN" or "WARNING", "ERROR"; anything
// else (empty, "INFO", "VERBOSE") is INFO.
Level ParseLevel(std::string_view value);

enum class Format : int { kConsole = 0, kText = 1, kJSON = 2 };

// HALVO_LOG_FORMAT: trimmed and upper-cased, "JSON", "TEXT" or "LOGFMT"; anything else is the
// console format.
Format ParseFormat(std::string_view value);

// HALVO_LOG_BUFFER_CAPACITY: a trimmed base-10 integer (sign allowed); a text that does not
// parse, or a negative number, gives `fallback`; 0 is kept.
int64_t ParseCapacity(std::string_view value, int64_t fallback);

// --- Attributes ---------------------------------------------------------------------------

struct Attr;

// One typed attribute value. Texts are views (see the top of this file).
class Value {
 public:
  enum class Kind : uint8_t {
    kEmpty,  // no value (an Attr with an empty key and no value is skipped)
    kString,
    kInt64,
    kUint64,
    kFloat64,
    kBool,
    kDuration,
    kTime,
    kGroup,    // an ordered list of attributes; see group()
    kError,    // an error, shown as its message
    kStrings,  // a list of texts: "[a b]" as text, an array of strings in JSON
  };

  Value() = default;
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Value(const char* s) : kind_(Kind::kString), text_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), text_(s) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
      Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt64;
      num_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint64;
      num_.u = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : kind_(Kind::kFloat64) { num_.d = v; }
  Value(bool v) : kind_(Kind::kBool) { num_.b = v; }
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::kDuration) {
    num_.i = std::chrono::duration_cast<platform::Duration>(d).count();
  }
  Value(const platform::Time& t) : kind_(Kind::kTime), time_(t) {}
  Value(const platform::Error& e) : kind_(Kind::kError), text_(e.message()) {}
  Value(std::span<const std::string> items) : kind_(Kind::kStrings), items_(items) {}
  Value(const std::vector<std::string>& items) : kind_(Kind::kStrings), items_(items) {}

  // A group value; prefer the group() helper below.
  static Value groupOf(std::vector<Attr> members);

  Kind kind() const noexcept { return kind_; }
  // kString and kError: the text.
  std::string_view text() const noexcept { return text_; }
  int64_t int64() const noexcept { return num_.i; }
  uint64_t uint64() const noexcept { return num_.u; }
  double float64() const noexcept { return num_.d; }
  bool boolean() const noexcept { return num_.b; }
  platform::Duration duration() const noexcept { return platform::Duration(num_.i); }
  const platform::Time& time() const noexcept { return time_; }
  std::span<const Attr> members() const noexcept;
  // kStrings: the texts, in order.
  std::span<const std::string> strings() const noexcept { return items_; }

 private:
  Kind kind_ = Kind::kEmpty;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  } num_{.i = 0};
  std::string_view text_;
  std::span<const std::string> items_;
  platform::Time time_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// An attribute whose value is a group: its members' keys are shown as "key.member".
Attr group(std::string_view key, std::initializer_list<Attr> members);

inline std::span<const Attr> Value::members() const noexcept {
  if (!group_) return {};
  return std::span<const Attr>(*group_);
}

// --- Records, handlers, writers -----------------------------------------------------------

// One logging call as handlers receive it; valid only during Handle.
struct Record {
  platform::Time time;  // when the call was made
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Where records go. Handlers are immutable once built: WithAttrs and WithGroup return new
// handlers that share the original's writer and lock. Any thread may call any operation.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be handled; below the minimum it is never rendered.
  virtual bool Enabled(Level level) const = 0;
  // Handles one record; returns the writer's error (the Logger ignores it).
  virtual platform::Status Handle(const Record& record) const = 0;
  // A handler whose records carry these attributes first (they are copied).
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler whose later attribute keys are qualified by `name`.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// The destination of finished lines. Handlers serialise their writes; a Writer is called with
// one whole line at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::Status write(std::string_view bytes) = 0;
};

// Standard output, written with write(2) (no stdio buffering), every byte of each line.
std::shared_ptr<Writer> standardOutput();

// Hands every line to a thread of its own, which writes whatever has gathered in one call to
// `inner`: threads that log never wait on each other's writes (a slow terminal or pipe included),
// and lines reach `inner` whole and in the order they were given. Up to `maxQueued` bytes may
// wait; beyond that a caller waits for the writer, so nothing is dropped. Errors of `inner` are
// not reported (as for a line written directly, logging never fails its caller).
class AsyncWriter final : public Writer {
 public:
  explicit AsyncWriter(std::shared_ptr<Writer> inner, std::size_t maxQueued = 8 << 20);
  // Writes what is queued, then stops the thread.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  platform::Status write(std::string_view bytes) override;
  // Returns once every line given before the call has been written to `inner`.
  void flush();
  // Writes what is queued and stops the thread; later lines go straight to `inner`.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Collects everything written, for tests and tools. Safe to read while others write.
class StringWriter final : public Writer {
 public:
  platform::Status write(std::string_view bytes) override;
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The output handlers of the three formats, each writing one line per record at or above
// `minLevel`:
//   console  "2026-03-01 09:15:02 INFO  <message padded to 30 bytes> key=value ...": UTC time,
//            fields ordered by a fixed rank (component, user, device, client, protocol, method,
//            path, status, duration first; version and error last; the rest as given), values
//            quoted only when they hold a space, tab, double quote, "=", a control byte, a
//            byte that is not UTF-8 or a character that is not printable (the "%q" escapes:
//            \x00, \x1b, \x7f, \xff, \u0085); the message and keys as they are, quoted only
//            for what would be escaped;
//   text     time=... level=INFO msg=... key=value ... in binding order (logfmt), texts quoted
//            when empty or holding a space, "=", a double quote or what "%q" escapes;
//   JSON     {"time":...,"level":"INFO","msg":...,...} in binding order, groups as objects;
//            texts escaped as Go's JSON does (an invalid byte as \ufffd), and DEL and the C1
//            controls as \u007f and \u0080-\u009f.
// Every line is one line of valid UTF-8 without a raw control byte, whatever the texts held.
// The record's time (and any other time attribute keyed "time") is written in UTC as RFC 3339
// with whole seconds. A list of texts is written "[a b]" (console and text, then quoted by the
// format's rule) or as a JSON array. The password of a URL inside a text, error or list item is
// shown as "xxxxx".
std::shared_ptr<const Handler> newConsoleHandler(std::shared_ptr<Writer> out, Level minLevel);
std::shared_ptr<const Handler> newTextHandler(std::shared_ptr<Writer> out, Level minLevel);
std::shared_ptr<const Handler> newJSONHandler(std::shared_ptr<Writer> out, Level minLevel);
std::shared_ptr<const Handler> newOutputHandler(std::shared_ptr<Writer> out, Level minLevel,
                                                Format format);

// --- Logger -------------------------------------------------------------------------------

class Logger {
 public:
  // Discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  bool enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kDebug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::kError, msg, attrs);
  }

  // A logger whose records carry these attributes; without attributes, this logger.
  Logger with(std::initializer_list<Attr> attrs) const {
    return with(std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  Logger with(std::span<const Attr> attrs) const;
  // A logger whose later attribute keys are qualified by `name`; an empty name gives this
  // logger.
  Logger withGroup(std::string_view name) const;

  // Null for a discarding logger.
  const std::shared_ptr<const Handler>& handler() const noexcept { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
};

}  // namespace halvo::logging
