// The text (logfmt) and JSON formats, for log collectors: attributes in binding order, groups
// as dotted keys (text) or nested objects (JSON).
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/render.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::logging {

namespace {

// Text values are quoted when empty, when they hold a space, "=" or a double quote, or when
// quoting would escape one of their characters (detail::holdsUnprintable). A U+FFFD that is
// there as itself is quoted as well: it reads like a byte that was lost.
bool needsQuoting(std::string_view s) {
  return s.empty() || s.find_first_of(" =\"") != std::string_view::npos ||
         detail::holdsUnprintable(s) || s.find("\uFFFD") != std::string_view::npos;
}

// A JSON string of the JSON format: Go's escaping without HTML escaping, and the controls JSON
// lets stand (DEL, C1) escaped as well (detail::appendJSONText).
void appendJSONText(std::string& out, std::string_view s) { detail::appendJSONText(out, s, false); }

// RFC 3339 with exactly three fraction digits, in the time's own zone.
std::string rfc3339Millis(const platform::Time& t) {
  std::string s = t.formatRFC3339();
  constexpr std::size_t kSecondsEnd = 19;  // "2006-01-02T15:04:05"
  if (s.size() <= kSecondsEnd || s[kSecondsEnd - 3] != ':') return t.formatRFC3339Nano();
  char frac[5];
  int ms = t.nanosecond() / 1'000'000;
  frac[0] = '.';
  frac[1] = static_cast<char>('0' + ms / 100);
  frac[2] = static_cast<char>('0' + ms / 10 % 10);
  frac[3] = static_cast<char>('0' + ms % 10);
  s.insert(kSecondsEnd, frac, 4);
  return s;
}

class StructuredHandler;

// The state of writing one line or one set of bound attributes.
class LineState {
 public:
  LineState(const StructuredHandler& h, std::string& buf) : h_(h), buf_(buf) {}

  void appendKey(std::string_view key);
  void appendString(std::string_view s);
  void appendValue(const Value& v);
  // Writes one attribute; false when it wrote nothing.
  bool appendAttr(const Attr& a);
  bool appendAttrs(std::span<const Attr> attrs) {
    bool any = false;
    for (const Attr& a : attrs) any = appendAttr(a) || any;
    return any;
  }
  // Opens the handler's groups from `from` on.
  void openGroups(std::size_t from);
  void openGroup(std::string_view name);
  void closeGroup(std::string_view name);

  std::string& buf() { return buf_; }
  std::string sep;
  std::string prefix;  // text: the group path of the next key, each name followed by "."

 private:
  const StructuredHandler& h_;
  std::string& buf_;
};

class StructuredHandler final : public Handler {
 public:
  StructuredHandler(std::shared_ptr<Writer> out, Level minLevel, bool json)
      : json_(json), mu_(std::make_shared<std::mutex>()), out_(std::move(out)), level_(minLevel) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(level_);
  }

  platform::Status Handle(const Record& r) const override {
    std::string buf;
    buf.reserve(128 + r.message.size() + preformatted_.size());
    LineState s(*this, buf);
    if (json_) buf.push_back('{');
    s.appendKey("time");
    s.appendString(r.time.utc().formatRFC3339());
    s.appendKey("level");
    s.appendString(levelName(r.level));
    s.appendKey("msg");
    s.appendString(r.message);

    if (!preformatted_.empty()) {
      buf += s.sep;
      buf += preformatted_;
      s.sep = attrSep();
      if (json_ && preformatted_.back() == '{') s.sep.clear();
    }
    // The record's own attributes sit inside every group opened by WithGroup; a record without
    // attributes opens none.
    std::size_t open = openGroups_;
    if (!r.attrs.empty()) {
      s.prefix = groupPrefix_;
      std::size_t pos = buf.size();
      s.openGroups(openGroups_);
      open = groups_.size();
      if (!s.appendAttrs(r.attrs)) {
        buf.resize(pos);
        open = openGroups_;
      }
    }
    if (json_) {
      buf.append(open, '}');
      buf.push_back('}');
    }
    buf.push_back('\n');

    std::lock_guard lock(*mu_);
    return out_->write(buf);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto next = std::make_shared<StructuredHandler>(*this);
    LineState s(*next, next->preformatted_);
    s.prefix = groupPrefix_;
    if (!preformatted_.empty()) {
      s.sep = attrSep();
      if (json_ && preformatted_.back() == '{') s.sep.clear();
    }
    std::size_t pos = next->preformatted_.size();
    s.openGroups(openGroups_);
    if (!s.appendAttrs(attrs)) {
      next->preformatted_.resize(pos);
    } else {
      next->groupPrefix_ = s.prefix;
      next->openGroups_ = groups_.size();
    }
    return next;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto next = std::make_shared<StructuredHandler>(*this);
    next->groups_.emplace_back(name);
    return next;
  }

  bool json() const { return json_; }
  const std::vector<std::string>& groups() const { return groups_; }
  std::string_view attrSep() const { return json_ ? "," : " "; }

 private:
  bool json_;
  std::shared_ptr<std::mutex> mu_;  // shared by every handler derived from the same root
  std::shared_ptr<Writer> out_;
  Level level_;
  std::string preformatted_;         // bound attributes, already written
  std::string groupPrefix_;          // text: key prefix of the groups opened in preformatted_
  std::vector<std::string> groups_;  // every group name in force
  std::size_t openGroups_ = 0;       // how many of groups_ preformatted_ has opened
};

void LineState::appendKey(std::string_view key) {
  buf_ += sep;
  if (h_.json()) {
    appendJSONText(buf_, key);
    buf_.push_back(':');
  } else {
    if (prefix.empty()) {
      appendString(key);
    } else {
      appendString(prefix + std::string(key));
    }
    buf_.push_back('=');
  }
  sep = h_.attrSep();
}

void LineState::appendString(std::string_view s) {
  if (h_.json()) {
    appendJSONText(buf_, s);
  } else if (needsQuoting(s)) {
    buf_ += platform::quote(s);
  } else {
    buf_ += s;
  }
}

void LineState::appendValue(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kString:
    case K::kError: {
      std::string text;
      detail::appendMasked(text, v.text());
      appendString(text);
      return;
    }
    case K::kFloat64:
      if (h_.json()) {
        if (auto st = platform::json::appendFloat64(buf_, v.float64()); !st) {
          appendString("!ERROR:" + st.error().message());
        }
      } else {
        buf_ += platform::formatFloat(v.float64());
      }
      return;
    case K::kDuration:
      if (h_.json()) {
        buf_ += std::to_string(v.int64());
      } else {
        buf_ += platform::formatDuration(v.duration());
      }
      return;
    case K::kTime:
      if (h_.json()) {
        appendString(v.time().formatRFC3339Nano());
      } else {
        appendString(rfc3339Millis(v.time()));
      }
      return;
    case K::kStrings:
      if (h_.json()) {
        buf_.push_back('[');
        std::string item;
        bool first = true;
        for (const std::string& s : v.strings()) {
          if (!first) buf_.push_back(',');
          first = false;
          item.clear();
          detail::appendMasked(item, s);
          appendJSONText(buf_, item);
        }
        buf_.push_back(']');
      } else {
        std::string text;
        detail::appendRendered(text, v);
        appendString(text);
      }
      return;
    case K::kEmpty:
      appendString("");
      return;
    default:
      detail::appendRendered(buf_, v);
      return;
  }
}

bool LineState::appendAttr(const Attr& a) {
  // A "time" attribute holding a time is written as the record's own time is.
  if (a.key == "time" && a.value.kind() == Value::Kind::kTime) {
    appendKey(a.key);
    appendString(a.value.time().utc().formatRFC3339());
    return true;
  }
  if (detail::isEmptyAttr(a)) return false;
  if (a.value.kind() != Value::Kind::kGroup) {
    appendKey(a.key);
    appendValue(a.value);
    return true;
  }
  auto members = a.value.members();
  if (members.empty()) return false;
  std::size_t pos = buf_.size();
  // A group without a key adds its members in place.
  if (!a.key.empty()) openGroup(a.key);
  if (!appendAttrs(members)) {
    buf_.resize(pos);
    return false;
  }
  if (!a.key.empty()) closeGroup(a.key);
  return true;
}

void LineState::openGroups(std::size_t from) {
  const auto& groups = h_.groups();
  for (std::size_t i = from; i < groups.size(); ++i) openGroup(groups[i]);
}

void LineState::openGroup(std::string_view name) {
  if (h_.json()) {
    appendKey(name);
    buf_.push_back('{');
    sep.clear();
  } else {
    prefix.append(name);
    prefix.push_back('.');
  }
}

void LineState::closeGroup(std::string_view name) {
  if (h_.json()) {
    buf_.push_back('}');
  } else {
    prefix.resize(prefix.size() - name.size() - 1);
  }
  sep = h_.attrSep();
}

}  // namespace

std::shared_ptr<const Handler> newTextHandler(std::shared_ptr<Writer> out, Level minLevel) {
  return std::make_shared<StructuredHandler>(std::move(out), minLevel, false);
}

std::shared_ptr<const Handler> newJSONHandler(std::shared_ptr<Writer> out, Level minLevel) {
  return std::make_shared<StructuredHandler>(std::move(out), minLevel, true);
}

}  // namespace halvo::logging
