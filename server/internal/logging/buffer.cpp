#include "logging/buffer.h"

#include <mutex>

#include "logging/history.h"
#include "logging/render.h"
#include "platform/json/json.h"
#include "platform/json/decode.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"

namespace halvo::logging {

namespace json = platform::json;
using platform::Ok;
using platform::Result;
using platform::Status;

// --- JSON forms -----------------------------------------------------------------------------

void writeJSON(json::Writer& w, const Event& e) {
  w.beginObject();
  w.key("sequence").int64(e.Sequence);
  w.key("occurredAt");
  // Only a year beyond 9999 fails, which no clock gives; the line must stay whole regardless.
  if (!platform::writeTime(w, e.OccurredAt)) w.string(e.OccurredAt.formatRFC3339Nano());
  w.key("level").string(e.Level);
  w.key("message").string(e.Message);
  if (!e.Attributes.empty()) w.key("attributes").stringMap(e.Attributes);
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

Buffer::Buffer(int64_t capacity) : capacity_(capacity) {}

Buffer::~Buffer() = default;

void Buffer::append(Event e) {
  if (capacity_ <= 0) return;
  // The history line is made before the lock is taken (numbered "0"; the history's writer puts
  // the real number in), so the lock covers only numbering, storing and queueing.
  std::string line;
  if (history_) {
    e.Sequence = 0;
    json::Writer w(line);
    writeJSON(w, e);
    line.push_back('\n');
  }
  std::unique_lock lock(mu_);
  e.Sequence = ++next_;
  const int64_t seq = e.Sequence;
  if (static_cast<int64_t>(events_.size()) < capacity_) {
    events_.push_back(std::move(e));
  } else {
    events_[start_] = std::move(e);
    start_ = (start_ + 1) % events_.size();
  }
  // Queued under the lock, so the file receives the events in the order they were numbered.
  if (history_) history_->append(seq, std::move(line));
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
  auto at = [&](std::size_t i) -> const Event& { return events_[(start_ + i) % n]; };
  page.Oldest = at(0).Sequence;
  if (after < page.Oldest - 1) {
    page.Dropped = page.Oldest - after - 1;
    after = page.Oldest - 1;
  }
  std::size_t i = 0;
  while (i < n && at(i).Sequence <= after) ++i;
  for (; i < n && page.Events.size() < static_cast<std::size_t>(limit); ++i) {
    page.Events.push_back(at(i));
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

// `s` cut to at most `max` bytes at a character boundary, "…" marking the cut.
std::string capped(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  constexpr std::string_view kEllipsis = "\u2026";
  std::size_t end = max - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string out(s.substr(0, end));
  out += kEllipsis;
  return out;
}

// The attributes of one event, within the size limits of buffer.h.
class AttributeMap {
 public:
  void set(std::string_view key, std::string_view value) {
    std::string k = capped(key, kMaxEventKey);
    std::string v = capped(value, kMaxEventText);
    auto it = map_.find(k);
    std::size_t old = it == map_.end() ? 0 : it->first.size() + it->second.size();
    if (bytes_ - old + k.size() + v.size() > kMaxEventAttributeBytes) return;
    bytes_ = bytes_ - old + k.size() + v.size();
    map_.insert_or_assign(std::move(k), std::move(v));
  }
  std::map<std::string, std::string>& map() { return map_; }

 private:
  std::map<std::string, std::string> map_;
  std::size_t bytes_ = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class CaptureHandler final : public Handler {
 public:
  CaptureHandler(std::shared_ptr<const Handler> next, std::shared_ptr<Buffer> buffer,
                 Level minLevel)
      : next_(std::move(next)),
        buffer_(std::move(buffer)),
        level_(minLevel),
        attrs_(std::make_shared<const Fields>()) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(level_) && next_->Enabled(level);
  }

  // Captures first, so the event is kept even when writing the line fails.
  Status Handle(const Record& r) const override {
    AttributeMap attrs;
    for (const auto& [k, v] : *attrs_) attrs.set(k, v);
    std::string path = prefix_;
    std::string value;
    detail::flatten(r.attrs, path, value,
                    [&](std::string_view k, std::string_view v) { attrs.set(k, v); });
    Event e;
    e.OccurredAt = r.time.utc();
    e.Level = levelName(r.level);
    e.Message = capped(r.message, kMaxEventText);
    e.Attributes = std::move(attrs.map());
    buffer_->append(std::move(e));
    return next_->Handle(r);
  }

  // Bound attributes are flattened under the groups in force when they are bound, as the
  // output line shows them.
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto next = std::make_shared<CaptureHandler>(*this);
    next->next_ = next_->WithAttrs(attrs);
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
    next->prefix_.append(name);
    next->prefix_.push_back('.');
    return next;
  }

 private:
  std::shared_ptr<const Handler> next_;  // the output handler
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
    buf.events_ = std::move(restored->events);
    buf.start_ = 0;
    buf.next_ = buf.events_.empty() ? 0 : buf.events_.back().Sequence;
  }
  for (const detail::SkippedLine& s : restored->skipped) {
    b.logger.warn("log history line too long, skipped",
                  {{"path", trimmed}, {"line", s.line}, {"bytes", s.bytes}});
  }
  return b;
}

}  // namespace halvo::logging
