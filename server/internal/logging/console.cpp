// The console format: one human-readable line per record with a fixed field order.
#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "logging/render.h"
#include "platform/core/text.h"

namespace halvo::logging {

namespace {

constexpr std::size_t kLevelWidth = 5;
constexpr std::size_t kMessageWidth = 30;
constexpr int kUnranked = 100;

// The fields a reader looks for first lead the line; the version and the error close it.
int fieldRank(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, int>, 11> kRanks{{
      {"component", 1},
      {"user", 2},
      {"device", 3},
      {"client", 4},
      {"protocol", 5},
      {"method", 6},
      {"path", 7},
      {"status", 8},
      {"duration", 9},
      {"version", 900},
      {"error", 1000},
  }};
  for (const auto& [k, rank] : kRanks) {
    if (k == key) return rank;
  }
  return kUnranked;
}

// A flattened, rendered attribute (not yet quoted).
struct Field {
  std::string key;
  std::string value;
};

// Whether a value is quoted: when it holds a space, tab, double quote, "=" or line feed, and
// when it holds anything quoting escapes (detail::holdsUnprintable: a control byte, a byte that
// is not UTF-8, a character that is not printable). One pass with a table over the bytes; only a
// value with a byte above 0x7F is decoded.
bool needsQuotes(std::string_view v) {
  static constexpr auto kQuoted = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(" \"=")) t[c] = true;
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7F] = true;
    return t;
  }();
  bool high = false;
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (kQuoted[b]) return true;
    high = high || b >= 0x80;
  }
  return high && detail::holdsUnprintable(v);
}

// Values are quoted only when a reader could not tell where they end, or could not see what
// they hold.
void appendQuoted(std::string& out, std::string_view v) {
  if (v.empty()) {
    out += "\"\"";
  } else if (!needsQuotes(v)) {
    out += v;
  } else {
    out += platform::quote(v);
  }
}

// The message and keys are the program's own texts, written as they are; one that holds what
// quoting escapes is written quoted rather than put a raw control byte or broken UTF-8 into the
// line. They are nearly always printable ASCII, which a look at a word at a time settles.
void appendPlain(std::string& out, std::string_view s) {
  if (detail::printableRun(s) == s.size() || !detail::holdsUnprintable(s)) {
    out += s;
  } else {
    out += platform::quote(s);
  }
}

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "2006-01-02 15:04:05" in UTC.
void formatConsoleTime(std::string& out, const platform::Time& t) {
  platform::CivilTime c = t.utc().civil();
  int64_t year = c.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, year).ptr;
  const auto len = static_cast<std::size_t>(end - digits);
  if (len < 4) out.append(4 - len, '0');
  out.append(digits, len);
  out.push_back('-');
  appendTwoDigits(out, c.month);
  out.push_back('-');
  appendTwoDigits(out, c.day);
  out.push_back(' ');
  appendTwoDigits(out, c.hour);
  out.push_back(':');
  appendTwoDigits(out, c.minute);
  out.push_back(':');
  appendTwoDigits(out, c.second);
}

// The same, made once per second on each thread: records come many to a second.
void appendConsoleTime(std::string& out, const platform::Time& t) {
  thread_local int64_t second = 0;
  thread_local std::string text;
  if (text.empty() || second != t.unixSeconds()) {
    text.clear();
    formatConsoleTime(text, t);
    second = t.unixSeconds();
  }
  out += text;
}

void appendPadded(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t from = out.size();
  appendPlain(out, s);
  const std::size_t written = out.size() - from;
  if (written < width) out.append(width - written, ' ');
}

class ConsoleHandler final : public Handler, public detail::FlatHandler {
 public:
  ConsoleHandler(std::shared_ptr<Writer> out, Level minLevel)
      : mu_(std::make_shared<std::mutex>()),
        out_(std::move(out)),
        level_(minLevel),
        attrs_(std::make_shared<const std::vector<Field>>()) {}

  bool Enabled(Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(level_);
  }

  platform::Status Handle(const Record& r) const override {
    return handleFlat(r, detail::flattenOnce(r.attrs, prefix_));
  }

  // The line is made in storage of the calling thread, so that a record costs no allocation
  // once the thread has logged a few.
  platform::Status handleFlat(const Record& r,
                              std::span<const detail::FlatField> own) const override {
    struct Ref {
      std::string_view key;
      std::string_view value;
      int rank;
    };
    thread_local std::vector<Ref> fields;
    thread_local std::string line;
    fields.clear();
    for (const Field& f : *attrs_) fields.push_back({f.key, f.value, fieldRank(f.key)});
    for (const detail::FlatField& f : own) fields.push_back({f.key, f.value, fieldRank(f.key)});
    // A stable insertion sort: a line holds a few fields, and std::stable_sort would allocate.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      Ref moving = fields[i];
      std::size_t j = i;
      for (; j > 0 && fields[j - 1].rank > moving.rank; --j) fields[j] = fields[j - 1];
      fields[j] = moving;
    }

    line.clear();
    appendConsoleTime(line, r.time);
    line.push_back(' ');
    appendPadded(line, levelName(r.level), kLevelWidth);
    line.push_back(' ');
    appendPadded(line, r.message, kMessageWidth);
    for (const Ref& ref : fields) {
      line.push_back(' ');
      appendPlain(line, ref.key);
      line.push_back('=');
      appendQuoted(line, ref.value);
    }
    line.push_back('\n');
    platform::Status st;
    {
      std::lock_guard lock(*mu_);
      st = out_->write(line);
    }
    // A huge line's storage is not kept.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
    return st;
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto next = std::make_shared<ConsoleHandler>(*this);
    auto bound = std::make_shared<std::vector<Field>>(*attrs_);
    std::string path = prefix_;
    std::string value;
    detail::flatten(attrs, path, value, [&](std::string_view k, std::string_view v) {
      bound->push_back(Field{std::string(k), std::string(v)});
    });
    next->attrs_ = std::move(bound);
    return next;
  }

  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    auto next = std::make_shared<ConsoleHandler>(*this);
    next->prefix_.append(name);
    next->prefix_.push_back('.');
    return next;
  }

 private:
  std::shared_ptr<std::mutex> mu_;  // shared by every handler derived from the same root
  std::shared_ptr<Writer> out_;
  Level level_;
  std::shared_ptr<const std::vector<Field>> attrs_;  // bound, flattened and rendered once
  std::string prefix_;                               // group names in force, each followed by "."
};

}  // namespace

std::shared_ptr<const Handler> newConsoleHandler(std::shared_ptr<Writer> out, Level minLevel) {
  return std::make_shared<ConsoleHandler>(std::move(out), minLevel);
}

}  // namespace halvo::logging
