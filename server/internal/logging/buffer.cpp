#include "logging/buffer.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "logging/history.h"
#include "logging/render.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"

namespace halvo::logging {

namespace json = platform::json;
using platform::Ok;
using platform::Result;
using platform::Status;

// --- JSON forms -----------------------------------------------------------------------------

// The texts are written as the capture writes them into its history line (EventBuilder::end),
// so that a rewritten history holds the very bytes the capture wrote.
void writeJSON(json::Writer& w, const Event& e) {
  std::string text;
  w.beginObject();
  w.key("sequence").int64(e.Sequence);
  w.key("occurredAt");
  // Only a year beyond 9999 fails, which no clock gives; the line must stay whole regardless.
  if (!platform::writeTime(w, e.OccurredAt)) w.string(e.OccurredAt.formatRFC3339Nano());
  detail::appendJSONText(text, e.Level, true);
  w.key("level").raw(text);
  text.clear();
  detail::appendJSONText(text, e.Message, true);
  w.key("message").raw(text);
  if (!e.Attributes.empty()) {
    text.assign("{");
    bool first = true;
    for (const auto& [k, v] : e.Attributes) {
      if (!first) text.push_back(',');
      first = false;
      detail::appendJSONText(text, k, true);
      text.push_back(':');
      detail::appendJSONText(text, v, true);
    }
    text.push_back('}');
    w.key("attributes").raw(text);
  }
  w.endObject();
}

void writeJSON(json::Writer& w, const EventPage& page) {
  w.beginObject();
  w.key("events").beginArray();
  for (const Event& e : page.Events) writeJSON(w, e);
  w.endArray();
  w.key("next").int64(page.Next);
  w.key("oldest").int64(page.Oldest);
  w.key("latest").int64(page.Latest);
  w.key("dropped").int64(page.Dropped);
  w.key("hasMore").boolean(page.HasMore);
  w.endObject();
}

const json::Binding<Event>& jsonBinding(const Event*) {
  static const auto b = json::Binding<Event>("logging.Event")
                            .field("sequence", &Event::Sequence)
                            .field("occurredAt", &Event::OccurredAt)
                            .field("level", &Event::Level)
                            .field("message", &Event::Message)
                            .field("attributes", &Event::Attributes);
  return b;
}

Status decodeEvent(const json::Value& v, Event& out) { return json::decode(v, out); }

// --- ring -----------------------------------------------------------------------------------

namespace detail {

struct StoredEvent {
  struct Field {
    std::size_t key, keyLen, value, valueLen;  // places in `text`
  };
  int64_t sequence = 0;
  platform::Time occurredAt;
  std::string level;
  std::string message;
  std::string text;           // keys and values back to back
  std::vector<Field> fields;  // in ascending key order, each key once

  std::string_view key(const Field& f) const {
    return std::string_view(text).substr(f.key, f.keyLen);
  }
  std::string_view value(const Field& f) const {
    return std::string_view(text).substr(f.value, f.valueLen);
  }

  Event event() const {
    Event e;
    e.Sequence = sequence;
    e.OccurredAt = occurredAt;
    e.Level = level;
    e.Message = message;
    for (const Field& f : fields) e.Attributes.emplace_hint(e.Attributes.end(), key(f), value(f));
    return e;
  }

  // Takes `from`'s content into this slot's own storage.
  void assign(const StoredEvent& from) {
    sequence = from.sequence;
    occurredAt = from.occurredAt;
    level.assign(from.level);
    message.assign(from.message);
    text.assign(from.text);
    fields.assign(from.fields.begin(), from.fields.end());
  }

  static StoredEvent of(const Event& e) {
    StoredEvent s;
    s.sequence = e.Sequence;
    s.occurredAt = e.OccurredAt;
    s.level = e.Level;
    s.message = e.Message;
    for (const auto& [k, v] : e.Attributes) {
      const std::size_t at = s.text.size();
      s.text += k;
      s.text += v;
      s.fields.push_back({at, k.size(), at + k.size(), v.size()});
    }
    return s;
  }
};

}  // namespace detail

Buffer::Buffer(int64_t capacity) : capacity_(capacity) {}

Buffer::~Buffer() = default;

void Buffer::append(const Event& e) {
  if (capacity_ <= 0) return;
  std::string line;
  if (history_) {
    Event unnumbered = e;
    unnumbered.Sequence = 0;
    json::Writer w(line);
    writeJSON(w, unnumbered);
    line.push_back('\n');
  }
  append(detail::StoredEvent::of(e), line);
}

void Buffer::append(const detail::StoredEvent& stored, std::string_view line) {
  if (capacity_ <= 0) return;
  std::unique_lock lock(mu_);
  const int64_t seq = ++next_;
  detail::StoredEvent* slot;
  if (static_cast<int64_t>(events_.size()) < capacity_) {
    slot = &events_.emplace_back();
  } else {
    slot = &events_[start_];
    start_ = (start_ + 1) % events_.size();
  }
  slot->assign(stored);
  slot->sequence = seq;
  // Queued under the lock, so the file receives the events in the order they were numbered.
  if (history_) history_->append(seq, line);
}

void Buffer::Flush() {
  if (history_) history_->flush();
}

EventPage Buffer::Events(int64_t after, int limit) const {
  if (limit <= 0) limit = 250;
  if (limit > 1000) limit = 1000;
  std::shared_lock lock(mu_);
  EventPage page;
  page.Latest = next_;
  page.Next = after;
  if (events_.empty()) return page;
  std::size_t n = events_.size();
  auto at = [&](std::size_t i) -> const detail::StoredEvent& { return events_[(start_ + i) % n]; };
  page.Oldest = at(0).sequence;
  if (after < page.Oldest - 1) {
    page.Dropped = page.Oldest - after - 1;
    after = page.Oldest - 1;
  }
  std::size_t i = 0;
  while (i < n && at(i).sequence <= after) ++i;
  for (; i < n && page.Events.size() < static_cast<std::size_t>(limit); ++i) {
    page.Events.push_back(at(i).event());
  }
  if (!page.Events.empty()) page.Next = page.Events.back().Sequence;
  page.HasMore = page.Next < page.Latest;
  return page;
}

Status Buffer::Close() {
  // The history stops on its own; the ring's lock is not needed.
  if (!history_) return Ok();
  return history_->close();
}

// --- capture --------------------------------------------------------------------------------

namespace {

// appendCapped for a text that holds more than ASCII or is too long, from `ascii`, the length
// of the run of ASCII it begins with.
void appendCappedSlowly(std::string& out, std::string_view s, std::size_t max, std::size_t ascii) {
  constexpr std::string_view kEllipsis = "\u2026";
  constexpr std::string_view kReplacement = "\uFFFD";
  const std::size_t limit = out.size() + max;          // nothing is written past it
  const std::size_t cutAt = limit - kEllipsis.size();  // where a cut text may end at most
  std::size_t cut = out.size();  // the last character boundary at or before cutAt
  // Writes `unit` (one character, or a run of ASCII of which every byte is one), false once
  // the text is cut.
  auto put = [&](std::string_view unit, bool isAscii) {
    const std::size_t before = out.size();
    out.append(unit.substr(0, std::min(unit.size(), limit + 1 - before)));
    if (out.size() <= cutAt) {
      cut = out.size();
    } else if (isAscii && before <= cutAt) {
      cut = cutAt;
    }
    if (out.size() <= limit) return true;
    out.resize(cut);
    out.append(kEllipsis);
    return false;
  };
  for (;;) {
    if (ascii > 0 && !put(s.substr(0, ascii), true)) return;
    s.remove_prefix(ascii);
    if (s.empty()) return;
    const platform::DecodedRune d = platform::decodeRune(s);
    const bool invalid = d.rune == platform::kRuneError && d.width == 1;
    if (!put(invalid ? kReplacement : s.substr(0, d.width), false)) return;
    s.remove_prefix(d.width);
    ascii = detail::asciiRun(s);
  }
}

// Appends `s` cut to at most `max` bytes at a character boundary, "…" marking the cut. Each
// byte that is not part of valid UTF-8 becomes U+FFFD, as the JSON of the event (the console's
// page, the history line) writes it: the ring holds what a restart reads back. One pass: the
// text is copied a run of ASCII at a time and each other character as it comes, and the cut is
// measured on what is written (a replaced byte counts for the three bytes of U+FFFD).
inline void appendCapped(std::string& out, std::string_view s, std::size_t max) {
  const std::size_t ascii = detail::asciiRun(s);
  if (ascii == s.size() && s.size() <= max) {
    out.append(s);
  } else {
    appendCappedSlowly(out, s, max, ascii);
  }
}

// The UTC time `t` as writeTime writes it between its quotes: RFC 3339 with the fraction of a
// second without trailing zeros. The text up to the second is made once per second on each
// thread: records come many to a second.
void appendOccurredAt(std::string& out, const platform::Time& t) {
  thread_local int64_t second = 0;
  thread_local std::string whole;  // "2006-01-02T15:04:05", or empty
  if (whole.empty() || second != t.unixSeconds()) {
    const platform::Time sec = platform::Time::unix(t.unixSeconds());
    if (const int64_t year = sec.year(); year < 0 || year > 9999) {
      // What writeTime cannot write goes in the fuller form (no clock gives such a year).
      whole.clear();
      out += t.formatRFC3339Nano();
      return;
    }
    whole = sec.formatRFC3339();
    whole.pop_back();  // the "Z", written after the fraction
    second = t.unixSeconds();
  }
  out += whole;
  if (int nanos = t.nanosecond(); nanos != 0) {
    char digits[10] = {'.'};
    for (int i = 9; i >= 1; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    std::size_t end = 10;
    while (digits[end - 1] == '0') --end;
    out.append(digits, end);
  }
  out.push_back('Z');
}

// The event one record makes, built in storage of the calling thread: attributes within the
// size limits of buffer.h, a later value of a key replacing the earlier one.
class EventBuilder {
 public:
  detail::StoredEvent& begin(const Record& r) {
    e_.sequence = 0;
    e_.occurredAt = r.time.utc();
    e_.level = levelName(r.level);
    e_.message.clear();
    appendCapped(e_.message, r.message, kMaxEventText);
    e_.text.clear();
    e_.fields.clear();
    bytes_ = 0;
    return e_;
  }

  void set(std::string_view key, std::string_view value) {
    const std::size_t mark = e_.text.size();
    appendCapped(e_.text, key, kMaxEventKey);
    const std::size_t keyLen = e_.text.size() - mark;
    appendCapped(e_.text, value, kMaxEventText);
    const std::size_t valueLen = e_.text.size() - mark - keyLen;
    const std::string_view k = std::string_view(e_.text).substr(mark, keyLen);
    detail::StoredEvent::Field* same = nullptr;
    for (auto& f : e_.fields) {
      if (e_.key(f) == k) {
        same = &f;
        break;
      }
    }
    const std::size_t old = same == nullptr ? 0 : same->keyLen + same->valueLen;
    if (bytes_ - old + keyLen + valueLen > kMaxEventAttributeBytes) {
      e_.text.resize(mark);
      return;
    }
    bytes_ = bytes_ - old + keyLen + valueLen;
    if (same != nullptr) {
      same->value = mark + keyLen;
      same->valueLen = valueLen;
    } else {
      e_.fields.push_back({mark, keyLen, mark + keyLen, valueLen});
    }
  }

  const detail::StoredEvent& event() const { return e_; }

  // Sorts the attributes by key (as the event's map holds them) and, when `line` is given,
  // writes the history line numbered 0 into it.
  void end(std::string* line) {
    std::sort(e_.fields.begin(), e_.fields.end(),
              [this](const auto& a, const auto& b) { return e_.key(a) < e_.key(b); });
    if (line == nullptr) return;
    // The bytes writeJSON(Event) writes, with the fixed member names in place.
    line->assign(R"({"sequence":0,"occurredAt":")");
    appendOccurredAt(*line, e_.occurredAt);
    line->append(R"(","level":)");
    detail::appendJSONText(*line, e_.level, true);
    line->append(R"(,"message":)");
    detail::appendJSONText(*line, e_.message, true);
    if (!e_.fields.empty()) {
      line->append(R"(,"attributes":{)");
      bool first = true;
      for (const auto& f : e_.fields) {
        if (!first) line->push_back(',');
        first = false;
        detail::appendJSONText(*line, e_.key(f), true);
        line->push_back(':');
        detail::appendJSONText(*line, e_.value(f), true);
      }
      line->push_back('}');
    }
    line->append("}\n");
  }

 private:
  detail::StoredEvent e_;
  std::size_t bytes_ = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class CaptureHandler final : public Handler {
 public:
  CaptureHandler(std::shared_ptr<const Handler> next, std::shared_ptr<Buffer> buffer,
                 Level minLevel)
      : next_(std::move(next)),
        flatNext_(dynamic_cast<const detail::FlatHandler*>(next_.get())),
        buffer_(std::move(buffer)),
        level_(minLevel),
        attrs_(std::make_shared<const Fields>()) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(level_) && next_->Enabled(level);
  }

  // Captures first, so the event is kept even when writing the line fails. The attributes
  // are rendered once, for the event and for the output line.
  Status Handle(const Record& r) const override {
    thread_local EventBuilder builder;
    thread_local std::string line;
    auto own = detail::flattenOnce(r.attrs, prefix_);
    builder.begin(r);
    for (const auto& [k, v] : *attrs_) builder.set(k, v);
    for (const auto& f : own) builder.set(f.key, f.value);
    const bool history = buffer_->keepsHistory();
    builder.end(history ? &line : nullptr);
    buffer_->append(builder.event(), history ? std::string_view(line) : std::string_view());
    return flatNext_ != nullptr ? flatNext_->handleFlat(r, own) : next_->Handle(r);
  }

  // Bound attributes are flattened under the groups in force when they are bound, as the
  // output line shows them.
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto next = std::make_shared<CaptureHandler>(*this);
    next->next_ = next_->WithAttrs(attrs);
    next->flatNext_ = dynamic_cast<const detail::FlatHandler*>(next->next_.get());
    auto bound = std::make_shared<Fields>(*attrs_);
    std::string path = prefix_;
    std::string value;
    detail::flatten(attrs, path, value, [&](std::string_view k, std::string_view v) {
      bound->emplace_back(std::string(k), std::string(v));
    });
    next->attrs_ = std::move(bound);
    return next;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto next = std::make_shared<CaptureHandler>(*this);
    next->next_ = next_->WithGroup(name);
    next->flatNext_ = dynamic_cast<const detail::FlatHandler*>(next->next_.get());
    next->prefix_.append(name);
    next->prefix_.push_back('.');
    return next;
  }

 private:
  std::shared_ptr<const Handler> next_;  // the output handler
  const detail::FlatHandler* flatNext_;  // next_, when it takes flattened records
  std::shared_ptr<Buffer> buffer_;
  Level level_;
  std::shared_ptr<const Fields> attrs_;  // bound attributes, flattened and rendered
  std::string prefix_;                   // group names in force, each followed by "."
};

}  // namespace

Buffered NewBuffered(std::shared_ptr<Writer> out, Level minLevel, int64_t capacity, Format format) {
  auto handler = newOutputHandler(std::move(out), minLevel, format);
  auto buffer = std::make_shared<Buffer>(capacity);
  if (capacity > 0) handler = std::make_shared<CaptureHandler>(handler, buffer, minLevel);
  return Buffered{Logger(std::move(handler)), std::move(buffer)};
}

uint64_t HistoryReadBound(int64_t capacity) {
  constexpr uint64_t kFloor = 4 * kMaxHistoryLine;
  const uint64_t perEvent = 2 * kHistoryLineAllowance;
  if (capacity <= 0) return kFloor;
  if (static_cast<uint64_t>(capacity) > std::numeric_limits<uint64_t>::max() / perEvent) {
    return std::numeric_limits<uint64_t>::max();
  }
  return std::max(kFloor, static_cast<uint64_t>(capacity) * perEvent);
}

Result<Buffered> NewPersistentBuffered(std::shared_ptr<Writer> out, Level minLevel,
                                       int64_t capacity, Format format, std::string_view path) {
  Buffered b = NewBuffered(std::move(out), minLevel, capacity, format);
  std::string_view trimmed = platform::trimSpace(path);
  if (capacity <= 0 || trimmed.empty()) return b;

  auto restored = detail::HistoryFile::open(std::string(trimmed), capacity);
  if (!restored) return std::unexpected(restored.error());
  {
    Buffer& buf = *b.buffer;
    std::unique_lock lock(buf.mu_);
    buf.history_ = std::move(restored->file);
    buf.events_.clear();
    for (const Event& e : restored->events) buf.events_.push_back(detail::StoredEvent::of(e));
    buf.start_ = 0;
    buf.next_ = buf.events_.empty() ? 0 : buf.events_.back().sequence;
  }
  if (const auto& unread = restored->unread) {
    b.logger.warn("log history too long, only its end read",
                  {{"path", trimmed}, {"bytes", unread->size}, {"read", unread->read}});
  }
  for (const detail::SkippedLine& s : restored->skipped) {
    b.logger.warn("log history line too long, skipped",
                  {{"path", trimmed}, {"line", s.line}, {"bytes", s.bytes}});
  }
  return b;
}

}  // namespace halvo::logging
