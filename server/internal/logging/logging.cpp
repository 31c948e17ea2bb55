#include "logging/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "logging/batch_queue.h"
#include "logging/render.h"
#include "platform/core/text.h"

namespace halvo::logging {

using platform::Fail;
using platform::Ok;
using platform::Status;

std::string levelName(Level level) {
  auto named = [](const char* base, int distance) {
    return distance == 0 ? std::string(base) : fmt::format("{}{:+d}", base, distance);
  };
  int v = static_cast<int>(level);
  if (v < 0) return named("DEBUG", v + 4);
  if (v < 4) return named("INFO", v);
  if (v < 8) return named("WARN", v - 4);
  return named("ERROR", v - 8);
}

Level ParseLevel(std::string_view value) {
  std::string v = platform::toUpper(platform::trimSpace(value));
  if (v == "DEBUG") return Level::kDebug;
  if (v == "WARN" || v == "WARNING") return Level::kWarn;
  if (v == "ERROR") return Level::kError;
  return Level::kInfo;
}

Format ParseFormat(std::string_view value) {
  std::string v = platform::toUpper(platform::trimSpace(value));
  if (v == "JSON") return Format::kJSON;
  if (v == "TEXT" || v == "LOGFMT") return Format::kText;
  return Format::kConsole;
}

int64_t ParseCapacity(std::string_view value, int64_t fallback) {
  auto n = platform::parseInt64(platform::trimSpace(value));
  if (!n || *n < 0) return fallback;
  return *n;
}

// --- attributes -----------------------------------------------------------------------------

Value Value::groupOf(std::vector<Attr> members) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(members));
  return v;
}

Attr group(std::string_view key, std::initializer_list<Attr> members) {
  return Attr{key, Value::groupOf(std::vector<Attr>(members))};
}

// --- writers --------------------------------------------------------------------------------

namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write: {}", std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> standardOutput() {
  static const std::shared_ptr<Writer> out = std::make_shared<FdWriter>(STDOUT_FILENO);
  return out;
}

// --- the asynchronous writer ----------------------------------------------------------------

struct AsyncWriter::State {
  explicit State(std::shared_ptr<Writer> w, std::size_t maxQueued)
      : inner(std::move(w)), queue(maxQueued) {}

  void run() {
    detail::Batch batch;
    while (queue.take(batch)) {
      (void)inner->write(batch.text);
      queue.written();
    }
    queue.stopped();
  }

  std::shared_ptr<Writer> inner;
  detail::BatchQueue queue;
  std::mutex closeMu;  // serialises close() and the direct writes after it
  bool closed = false;
  std::thread thread;
};

AsyncWriter::AsyncWriter(std::shared_ptr<Writer> inner, std::size_t maxQueued)
    : state_(std::make_shared<State>(std::move(inner), maxQueued)) {
  state_->thread = detail::startWriterThread([s = state_.get()] { s->run(); });
}

AsyncWriter::~AsyncWriter() { close(); }

Status AsyncWriter::write(std::string_view bytes) {
  if (state_->queue.push(0, bytes)) return Ok();
  std::lock_guard lock(state_->closeMu);
  return state_->inner->write(bytes);
}

void AsyncWriter::flush() { state_->queue.flush(); }

void AsyncWriter::close() {
  std::lock_guard lock(state_->closeMu);
  if (state_->closed) return;
  state_->closed = true;
  state_->queue.close();
  if (state_->thread.joinable()) state_->thread.join();
}

Status StringWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  text_.append(bytes);
  return Ok();
}

std::string StringWriter::contents() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::shared_ptr<const Handler> newOutputHandler(std::shared_ptr<Writer> out, Level minLevel,
                                                Format format) {
  switch (format) {
    case Format::kText:
      return newTextHandler(std::move(out), minLevel);
    case Format::kJSON:
      return newJSONHandler(std::move(out), minLevel);
    case Format::kConsole:
      break;
  }
  return newConsoleHandler(std::move(out), minLevel);
}

// --- logger ---------------------------------------------------------------------------------

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!enabled(level)) return;
  // A failed write loses the line; logging never fails its caller.
  (void)handler_->Handle(Record{platform::Time::now(), level, msg, attrs});
}

Logger Logger::with(std::span<const Attr> attrs) const {
  if (attrs.empty() || !handler_) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::withGroup(std::string_view name) const {
  if (name.empty() || !handler_) return *this;
  return Logger(handler_->WithGroup(name));
}

// --- rendering ------------------------------------------------------------------------------

namespace detail {

void appendMasked(std::string& out, std::string_view text) {
  constexpr std::string_view kMask = "xxxxx";
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    // As libpq reads a URL: the user part ends at the first "@" before any "/" (or white
    // space, which ends the URL inside a sentence), and the password follows its first ":".
    std::size_t authority = at + 3;
    std::size_t stop = text.find_first_of("@/ \t\r\n", authority);
    if (stop == std::string_view::npos || text[stop] != '@') continue;
    std::size_t colon = text.find(':', authority);
    if (colon == std::string_view::npos || colon > stop) continue;
    out.append(text.substr(done, colon + 1 - done));
    out.append(kMask);
    done = stop;
  }
  out.append(text.substr(done));
}

bool holdsUnprintable(std::string_view text) noexcept {
  for (;;) {
    text.remove_prefix(printableRun(text));
    if (text.empty()) return false;
    if (static_cast<unsigned char>(text[0]) < 0x80) return true;
    const platform::DecodedRune d = platform::decodeRune(text);
    if ((d.rune == platform::kRuneError && d.width == 1) || !platform::isPrint(d.rune)) return true;
    text.remove_prefix(d.width);
  }
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether appendJSONText writes a byte other than as itself: a double quote, a backslash and
// the controls (DEL included), with HTML escaping < > & as well, and from 0x80 the first byte
// of a character to be read. Looked up one byte at a time: a field is a few bytes, shorter than
// a wider test pays for.
constexpr auto kJSONStops = [] {
  std::array<std::array<bool, 256>, 2> t{};  // [escapeHTML][byte]
  for (int c = 0; c < 256; ++c) {
    const bool stop = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
    t[0][c] = stop;
    t[1][c] = stop || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// The letter of a byte's two-character escape (n for a line feed), or 0 for one written \u00XX.
constexpr auto kShortEscapes = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// \uXXXX, for a character of the Basic Multilingual Plane.
void appendUnicodeEscape(std::string& out, char32_t r) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
}

template <class T>
void appendInteger(std::string& out, T v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

void appendRendered(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
    case Value::Kind::kGroup:
      return;
    case Value::Kind::kString:
    case Value::Kind::kError:
      appendMasked(out, v.text());
      return;
    case Value::Kind::kInt64:
      appendInteger(out, v.int64());
      return;
    case Value::Kind::kUint64:
      appendInteger(out, v.uint64());
      return;
    case Value::Kind::kFloat64:
      out += platform::formatFloat(v.float64());
      return;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Value::Kind::kDuration:
      out += platform::formatDuration(v.duration());
      return;
    case Value::Kind::kTime:
      out += v.time().utc().formatRFC3339();
      return;
    case Value::Kind::kStrings: {
      // The default text form of a list: items are not quoted, so an item's own spaces look
      // like separators; the JSON format keeps them apart.
      out.push_back('[');
      bool first = true;
      for (const std::string& item : v.strings()) {
        if (!first) out.push_back(' ');
        first = false;
        appendMasked(out, item);
      }
      out.push_back(']');
      return;
    }
  }
}

void appendJSONText(std::string& out, std::string_view s, bool escapeHTML) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const std::array<bool, 256>& stops = kJSONStops[escapeHTML ? 1 : 0];
  out.push_back('"');
  std::size_t start = 0;  // the first byte not yet written
  std::size_t i = 0;
  for (;;) {
    while (i < n && !stops[static_cast<unsigned char>(p[i])]) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const platform::DecodedRune d = platform::decodeRune(s.substr(i));
      const bool invalid = d.rune == platform::kRuneError && d.width == 1;
      if (!invalid && d.rune >= 0xA0 && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.width;
        continue;
      }
      out.append(p + start, i - start);
      appendUnicodeEscape(out, invalid ? platform::kRuneError : d.rune);
      i += d.width;
      start = i;
      continue;
    }
    out.append(p + start, i - start);
    if (const char letter = kShortEscapes[c]; letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      appendUnicodeEscape(out, c);
    }
    start = ++i;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

std::span<const FlatField> flattenOnce(std::span<const Attr> attrs, std::string_view prefix) {
  struct Place {
    std::size_t key, keyLen, value, valueLen;
  };
  thread_local std::string text, path, value;
  thread_local std::vector<Place> places;
  thread_local std::vector<FlatField> fields;
  text.clear();
  places.clear();
  fields.clear();
  path.assign(prefix);
  flatten(attrs, path, value, [&](std::string_view k, std::string_view v) {
    const std::size_t at = text.size();
    text.append(k);
    text.append(v);
    places.push_back({at, k.size(), at + k.size(), v.size()});
  });
  // The views are taken once every text is in place (appending may move it).
  for (const Place& p : places) {
    fields.push_back({std::string_view(text).substr(p.key, p.keyLen),
                      std::string_view(text).substr(p.value, p.valueLen)});
  }
  return fields;
}

}  // namespace detail

}  // namespace halvo::logging
