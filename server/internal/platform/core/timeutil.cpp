#include "platform/core/timeutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/syserr.h"
#include "platform/core/text.h"

namespace halvo::platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// No zone is a day and two hours or more from UTC (RFC 8536 keeps offsets within that).
constexpr int kMaxOffset = 26 * 3600 - 1;
// The largest zone file the reference implementation can write is about 33 KiB; the host's are
// under 4 KiB.
constexpr size_t kMaxZoneFileSize = 64 * 1024;
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct YMD {
  int64_t year;
  int month;
  int day;
};
YMD civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Go's norm: moves whole multiples of base from lo into hi so that 0 <= lo < base.
void norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

// The first second of a year (UTC), held within the int64 range for the far years.
int64_t yearStart(int64_t year) {
  int64_t r;
  if (__builtin_mul_overflow(daysFromCivil(year, 1, 1), kSecondsPerDay, &r)) {
    return year > 0 ? kMaxInt64 : kMinInt64;
  }
  return r;
}

// --- The rule at the end of a zone file ---------------------------------------------------
//
// A TZif file (version 2 and later) ends with a POSIX TZ string, such as
// "NZST-12NZDT,M9.5.0,M4.1.0/3", that gives the zone's offsets after its last listed
// transition. It is applied exactly as Go's tzset does, but read strictly: a rule that does not
// parse to its end is no rule (Go would quietly keep the last listed offset for ever).

struct TzRule {
  enum class Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = Kind::kDayOfYear;
  int day = 0;
  int week = 0;
  int mon = 0;
  int time = 2 * 3600;  // seconds after local midnight
};

struct TzExtend {
  bool valid = false;
  bool hasDst = false;
  int stdOffset = 0;  // seconds east of UTC
  int dstOffset = 0;
  TzRule start, end;
};

bool tzsetName(std::string_view& s) {
  if (s.empty()) return false;
  if (s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  size_t i = 0;
  while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != ',' && s[i] != '-' &&
         s[i] != '+') {
    ++i;
  }
  if (i < 3) return false;
  s.remove_prefix(i);
  return true;
}

bool tzsetNum(std::string_view& s, int min, int max, int& num) {
  if (s.empty()) return false;
  num = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    num = num * 10 + (s[i] - '0');
    if (num > max) return false;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  return true;
}

// [+-]hh[:mm[:ss]], hours up to 167; the value as written (POSIX: west of UTC is positive).
bool tzsetOffset(std::string_view& s, int& off) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours = 0, mins = 0, secs = 0;
  if (!tzsetNum(s, 0, 24 * 7, hours)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!tzsetNum(s, 0, 59, mins)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!tzsetNum(s, 0, 59, secs)) return false;
    }
  }
  off = hours * 3600 + mins * 60 + secs;
  if (neg) off = -off;
  return true;
}

bool tzsetRule(std::string_view& s, TzRule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = TzRule::Kind::kJulian;
    if (!tzsetNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = TzRule::Kind::kMonthWeekDay;
    if (!tzsetNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!tzsetNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!tzsetNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = TzRule::Kind::kDayOfYear;
    if (!tzsetNum(s, 0, 365, r.day)) return false;
  }
  if (s.empty() || s[0] != '/') return true;
  s.remove_prefix(1);
  return tzsetOffset(s, r.time);
}

bool offsetInRange(int offset) { return offset >= -kMaxOffset && offset <= kMaxOffset; }

TzExtend parseExtendRule(std::string_view s) {
  TzExtend e;
  int off = 0;
  if (!tzsetName(s) || !tzsetOffset(s, off)) return e;
  e.stdOffset = -off;
  if (s.empty()) {
    e.valid = true;
    return e;
  }
  if (!tzsetName(s)) return e;
  if (s.empty() || s[0] == ',') {
    e.dstOffset = e.stdOffset + 3600;
  } else {
    if (!tzsetOffset(s, off)) return e;
    e.dstOffset = -off;
  }
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',' && rules[0] != ';') return e;
  rules.remove_prefix(1);
  if (!tzsetRule(rules, e.start) || rules.empty() || rules[0] != ',') return e;
  rules.remove_prefix(1);
  if (!tzsetRule(rules, e.end) || !rules.empty()) return e;
  e.valid = true;
  e.hasDst = true;
  return e;
}

TzExtend parseExtend(std::string_view s) {
  TzExtend e = parseExtendRule(s);
  if (e.valid && !(offsetInRange(e.stdOffset) && offsetInRange(e.dstOffset))) e.valid = false;
  return e;
}

// Seconds from the start of `year` (UTC) to the rule's moment, for a zone at offset `off`.
int64_t tzruleTime(int64_t year, const TzRule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case TzRule::Kind::kJulian:
      s = int64_t{r.day - 1} * kSecondsPerDay;
      if (isLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case TzRule::Kind::kDayOfYear:
      s = int64_t{r.day} * kSecondsPerDay;
      break;
    case TzRule::Kind::kMonthWeekDay: {
      int64_t first = daysFromCivil(year, r.mon, 1);
      int dow = static_cast<int>(first + 4 - floorDiv(first + 4, 7) * 7);
      int d = r.day - dow;  // day of the month (from 0) of the first such weekday
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        if (d + 7 >= daysInMonth(year, r.mon)) break;
        d += 7;
      }
      s = (first + d - daysFromCivil(year, 1, 1)) * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

// --- Zone files ----------------------------------------------------------------------------

struct ZoneType {
  int offset;  // seconds east of UTC
  bool isDst;
};

struct ZoneTransition {
  int64_t when;  // unix seconds
  uint8_t type;  // index into the zone's types
};

struct ZoneData {
  std::vector<ZoneType> types;
  std::vector<ZoneTransition> tx;  // ascending; never empty
  uint8_t firstType = 0;           // the type in force before the first transition
  std::string rule;                // the closing rule as written in the file
  TzExtend extend;                 // ... and as read
};

class TzifReader {
 public:
  explicit TzifReader(std::string_view data) : rest_(data) {}
  bool ok() const { return ok_; }
  std::string_view take(size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  int64_t big(size_t width) {
    std::string_view b = take(width);
    if (!ok_) return 0;
    uint64_t v = 0;
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

const Error kLeapSeconds = Error::sentinel("counts leap seconds (PostgreSQL takes no such zone)");

// What is wrong with the zone file at `path`, given parseTzif's error.
std::string zoneFileProblem(const std::string& path, const Error& err) {
  if (err.is(kLeapSeconds)) return path + " " + err.message();
  return path + " is not a zone file: " + err.message();
}

// A TZif file (RFC 8536), read as Go's LoadLocationFromTZData reads it, but as outside input:
// the counts of a header must fit in the bytes that follow before anything is sized from them,
// the transitions must ascend, the offsets stay within a day and two hours, and a version 2 or
// later file must end with its closing rule, "\n<rule>\n", the rule empty or read to its end.
// A file that lists leap seconds is refused (kLeapSeconds).
Result<ZoneData> parseTzif(std::string_view data) {
  TzifReader r(data);
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
    // The bytes of the data block that follows, with times `width` bytes wide (no overflow:
    // each count is below 2^32).
    uint64_t blockSize(uint64_t width) const {
      return time * (width + 1) + type * 6 + chars + leap * (width + 4) + isstd + isut;
    }
  };
  const auto header = [&r](char& version) -> Result<Counts> {
    if (r.take(4) != "TZif") return Fail("no TZif header");
    std::string_view v = r.take(16);
    if (!r.ok()) return Fail("cut short in its header");
    version = v[0];
    const auto u32 = [&r] { return static_cast<uint64_t>(static_cast<uint32_t>(r.big(4))); };
    Counts c{};
    c.isut = u32();
    c.isstd = u32();
    c.leap = u32();
    c.time = u32();
    c.type = u32();
    c.chars = u32();
    if (!r.ok()) return Fail("cut short in its header");
    return c;
  };
  const auto tooShort = [&r](const Counts& c, uint64_t width) {
    return c.blockSize(width) > r.rest().size();
  };
  char version = 0;
  Result<Counts> c = header(version);
  if (!c) return Fail(c.error());
  if (tooShort(*c, 4)) return Fail("the counts in its header exceed its bytes");
  size_t width = 4;
  if (version >= '2') {
    // The first block keeps 32-bit times for old readers; the second repeats it with 64-bit ones.
    r.take(static_cast<size_t>(c->blockSize(4)));
    c = header(version);
    if (!c) return Fail(c.error());
    width = 8;
    if (tooShort(*c, 8)) return Fail("the counts in its header exceed its bytes");
  }
  // A "right/" zone counts the leap seconds in its transition times: read as a plain zone, its
  // days would begin 27 seconds late, and PostgreSQL refuses it as a session zone.
  if (c->leap != 0) return Fail(kLeapSeconds);
  if (c->type == 0 || c->type > 255) return Fail("no offsets, or more than 255");
  ZoneData z;
  std::vector<int64_t> when(static_cast<size_t>(c->time));
  for (int64_t& w : when) w = r.big(width);
  if (std::adjacent_find(when.begin(), when.end(), std::greater_equal<>()) != when.end()) {
    return Fail("its transitions are out of order");
  }
  std::string_view index = r.take(static_cast<size_t>(c->time));
  for (uint64_t i = 0; i < c->type; ++i) {
    const int64_t offset = r.big(4);
    std::string_view flags = r.take(2);
    if (!r.ok()) return Fail("cut short");
    if (offset < -kMaxOffset || offset > kMaxOffset) return Fail("an offset beyond a day");
    z.types.push_back({static_cast<int>(offset), flags[0] != 0});
  }
  r.take(static_cast<size_t>(c->chars + c->leap * (width + 4) + c->isstd + c->isut));
  if (!r.ok()) return Fail("cut short");
  z.tx.reserve(when.size() + 1);
  for (size_t i = 0; i < when.size(); ++i) {
    const auto type = static_cast<uint8_t>(index[i]);
    if (type >= z.types.size()) return Fail("a transition to an offset it does not list");
    z.tx.push_back({when[i], type});
  }
  if (z.tx.empty()) z.tx.push_back({kMinInt64, 0});
  // Before the first transition: Go's choice of the zone's first standard-time type.
  const bool firstUsed =
      std::any_of(z.tx.begin(), z.tx.end(), [](const ZoneTransition& t) { return t.type == 0; });
  if (firstUsed) {
    std::optional<size_t> pick;
    if (z.types[z.tx.front().type].isDst) {
      for (size_t i = z.tx.front().type; i-- > 0;) {
        if (!z.types[i].isDst) {
          pick = i;
          break;
        }
      }
    }
    for (size_t i = 0; !pick && i < z.types.size(); ++i) {
      if (!z.types[i].isDst) pick = i;
    }
    z.firstType = static_cast<uint8_t>(pick.value_or(0));
  }
  std::string_view footer = r.rest();
  if (version < '2') {
    if (!footer.empty()) return Fail("bytes after its data");
    return z;
  }
  // The closing rule: "\n<rule>\n" and nothing after it.
  if (footer.size() < 2 || footer.front() != '\n') return Fail("no closing rule");
  const size_t end = footer.find('\n', 1);
  if (end == std::string_view::npos) return Fail("its closing rule is cut short");
  if (end + 1 != footer.size()) return Fail("bytes after its closing rule");
  z.rule = std::string(footer.substr(1, end - 1));
  if (!z.rule.empty()) {
    z.extend = parseExtend(z.rule);
    if (!z.extend.valid) return Fail("its closing rule does not parse: " + quote(z.rule));
  }
  return z;
}

// A small file read whole, as long as it is a regular file of at most `limit` bytes: a FIFO
// or a device (a link to /dev/zero, say) is refused without a byte read, so it can neither
// hang nor flood the reader.
struct SmallFile {
  enum class State { kRead, kMissing, kFolder, kRefused } state = State::kRead;
  std::string data;
  std::string problem;  // kRefused: what is wrong, naming the path
};

SmallFile readSmallFile(const std::string& path, size_t limit) {
  SmallFile out;
  // Non-blocking, so that opening a FIFO returns at once; it has no effect on a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.state = SmallFile::State::kMissing;
    } else {
      out.state = SmallFile::State::kRefused;
      out.problem = pathError("open", path).message();
    }
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.state = SmallFile::State::kRefused;
    out.problem = pathError("stat", path).message();
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.state = SmallFile::State::kFolder;
    return out;
  }
  const auto refuse = [&out](std::string problem) {
    out.state = SmallFile::State::kRefused;
    out.problem = std::move(problem);
    out.data.clear();
    return out;
  };
  if (!S_ISREG(st.st_mode)) return refuse(path + " is not a regular file");
  const std::string tooLarge = path + " is larger than " + std::to_string(limit) + " bytes";
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return refuse(tooLarge);
  // Read to the end, never past the limit: the file may have grown since it was measured.
  out.data.resize(limit + 1);
  size_t got = 0;
  while (got < out.data.size()) {
    const ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(pathError("read", path).message());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return refuse(tooLarge);
  out.data.resize(got);
  return out;
}

// TZDIR as it was when the C library was pinned to UTC (Location::pinCLibraryToUTC takes it out
// of the environment); set once, before any other thread exists.
std::optional<std::string> pinnedZoneDirectory;

// The host's zone directory: TZDIR, as the C library reads it, else the usual place.
std::filesystem::path hostZoneDirectory() {
  const char* dir = pinnedZoneDirectory ? pinnedZoneDirectory->c_str() : std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::path("/usr/share/zoneinfo");
}

// A zone name as the database spells it (see Location::load).
bool validZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  bool partStart = true;
  for (const char c : name) {
    if (c == '/') {
      if (partStart) return false;  // an empty part: "//", or a "/" first or last
      partStart = true;
      continue;
    }
    if (partStart && c == '.') return false;  // ".", "..", or a hidden file
    partStart = false;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return !partStart;
}

Error invalidZoneName(std::string_view name) {
  return Error("time: invalid location name " + quote(name));
}

}  // namespace

namespace zonepack {
extern const unsigned char kPacked[];
extern const std::size_t kPackedSize;
extern const std::size_t kUnpackedSize;
}  // namespace zonepack

namespace {

// The zone files built into the gateway (see zonepack/zonepack.cpp for the layout), unpacked
// on first use: only a host without some zone ever needs them.
class BuiltInZones {
 public:
  static const BuiltInZones& get() {
    static const BuiltInZones zones;
    return zones;
  }
  std::optional<std::string_view> find(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // The name spelled as the pack spells it, letter case aside.
  std::optional<std::string_view> nameAnyCase(std::string_view name) const {
    for (const auto& [known, file] : files_) {
      if (equalFoldASCII(known, name)) return known;
    }
    return std::nullopt;
  }

 private:
  BuiltInZones() {
    data_.resize(zonepack::kUnpackedSize);
    uLongf size = static_cast<uLongf>(data_.size());
    if (uncompress(reinterpret_cast<Bytef*>(data_.data()), &size, zonepack::kPacked,
                   static_cast<uLong>(zonepack::kPackedSize)) != Z_OK ||
        size != data_.size()) {
      return;
    }
    // The pack's integers are big-endian, as a zone file's are, so the same reader takes both.
    TzifReader r(data_);
    const auto u32 = [&r] { return static_cast<uint32_t>(r.big(4)); };
    if (r.take(4) != "HZP1") return;
    const uint32_t count = u32();
    std::vector<std::tuple<std::string_view, uint32_t, uint32_t>> index;
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      std::string_view name = r.take(static_cast<size_t>(r.big(2)));
      const uint32_t offset = u32(), size = u32();
      index.emplace_back(name, offset, size);
    }
    if (!r.ok()) return;
    const std::string_view body = r.rest();
    for (const auto& [name, offset, size] : index) {
      if (offset > body.size() || size > body.size() - offset) return;
      files_.emplace(name, body.substr(offset, size));
    }
  }

  std::string data_;
  std::map<std::string_view, std::string_view, std::less<>> files_;
};

}  // namespace

struct Location::Zone {
  std::string name;  // the IANA name; empty for a host zone known only by its file
  ZoneData data;
  std::optional<std::string> hostProblem;  // why the host's file gave way to the built-in copy
};

std::optional<std::string> Location::spelledName(std::string_view name) {
  if (!validZoneName(name)) return std::nullopt;
  // The host's folder, one part at a time, as PostgreSQL's own lookup walks it.
  constexpr int kMaxEntries = 10000;  // a zone folder holds a few hundred
  std::filesystem::path dir = hostZoneDirectory();
  std::string spelled;
  bool found = true;
  for (std::size_t at = 0; found && at < name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    std::error_code ec;
    std::string match;
    if (std::filesystem::exists(dir / std::string(part), ec)) {
      match = part;
    } else {
      int seen = 0;
      for (auto it = std::filesystem::directory_iterator(dir, ec);
           !ec && it != std::filesystem::directory_iterator() && ++seen <= kMaxEntries;
           it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (equalFoldASCII(entry, part)) {
          match = entry;
          break;
        }
      }
    }
    if (match.empty()) found = false;
    dir /= match;
    if (!spelled.empty()) spelled += '/';
    spelled += match;
  }
  if (found) return spelled;
  if (auto known = BuiltInZones::get().nameAnyCase(name)) return std::string(*known);
  return std::nullopt;
}

Result<const Location::Zone*> Location::findZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const Zone>, std::less<>> zones;
  std::lock_guard lock(mu);
  if (auto it = zones.find(name); it != zones.end()) return it->second.get();
  // The host's copy first (the operating system keeps it current), else the built-in one.
  const std::string path = (hostZoneDirectory() / std::string(name)).string();
  std::optional<ZoneData> data;
  std::optional<std::string> hostProblem;
  SmallFile host = readSmallFile(path, kMaxZoneFileSize);
  switch (host.state) {
    case SmallFile::State::kRead:
      if (auto parsed = parseTzif(host.data)) {
        data = std::move(*parsed);
      } else {
        hostProblem = zoneFileProblem(path, parsed.error());
      }
      break;
    case SmallFile::State::kFolder:
      hostProblem = path + " is a folder";
      break;
    case SmallFile::State::kRefused:
      hostProblem = host.problem;
      break;
    case SmallFile::State::kMissing:
      break;
  }
  if (!data) {
    if (auto builtIn = BuiltInZones::get().find(name)) {
      if (auto parsed = parseTzif(*builtIn)) data = std::move(*parsed);
    }
  }
  if (!data) {
    std::string text = "unknown time zone " + std::string(name);
    if (hostProblem) text += ": " + *hostProblem;
    return Fail(std::move(text));
  }
  auto zone = std::make_unique<const Zone>(Zone{std::string(name), std::move(*data), hostProblem});
  return zones.emplace(std::string(name), std::move(zone)).first->second.get();
}

Result<const Location::Zone*> Location::zoneAtPath(const std::string& path) {
  // A link or a path into a zone folder names its zone, which then resolves from the built-in
  // copy too when the host's folder is gone.
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(path, ec).generic_string();
  if (ec) target = path;
  constexpr std::string_view kDir = "zoneinfo/";
  if (auto at = target.rfind(kDir); at != std::string::npos) {
    const std::string_view name = std::string_view(target).substr(at + kDir.size());
    if (validZoneName(name)) return findZone(name);
  }
  // A zone file of its own: its rules without a name.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const Zone>, std::less<>> files;
  std::lock_guard lock(mu);
  if (auto it = files.find(path); it != files.end()) return it->second.get();
  SmallFile file = readSmallFile(path, kMaxZoneFileSize);
  switch (file.state) {
    case SmallFile::State::kRead:
      break;
    case SmallFile::State::kMissing:
      return Fail(Error::make<PathError>("open", path, ENOENT));
    case SmallFile::State::kFolder:
      return Fail(path + " is a folder");
    case SmallFile::State::kRefused:
      return Fail(file.problem);
  }
  auto data = parseTzif(file.data);
  if (!data) return Fail(zoneFileProblem(path, data.error()));
  auto zone = std::make_unique<const Zone>(Zone{std::string(), std::move(*data), std::nullopt});
  return files.emplace(path, std::move(zone)).first->second.get();
}

namespace {

void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

// --- Location ----------------------------------------------------------------------------

struct Location::Host {
  const Zone* zone = nullptr;  // nullptr: UTC
  LocalOrigin origin;
};

const Location::Host& Location::host() {
  static const Host host = [] {
    Host h;
    const auto use = [&h](const Result<const Zone*>& zone) {
      if (zone) {
        h.zone = *zone;
      } else {
        h.origin.problem = zone.error().message();
      }
      return h;
    };
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
      h.origin.from = "TZ";
      h.origin.setting = tz;
      std::string_view name(tz);
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.empty() || name == "UTC") return h;
      if (name.starts_with('/')) return use(zoneAtPath(std::string(name)));
      if (!validZoneName(name)) return use(Fail(invalidZoneName(name)));
      return use(findZone(name));
    }
    // /etc/localtime is normally a link into the zone directory, whose path names the zone;
    // Debian also keeps the name in /etc/timezone, which names a copied file's zone too.
    std::error_code ec;
    std::optional<Error> named;  // why /etc/timezone could not be used
    if (!std::filesystem::is_symlink("/etc/localtime", ec)) {
      SmallFile text = readSmallFile("/etc/timezone", 4096);
      const std::string_view name =
          trimSpace(std::string_view(text.data).substr(0, text.data.find('\n')));
      if (text.state == SmallFile::State::kRead && validZoneName(name)) {
        auto zone = findZone(name);
        if (zone) {
          h.origin.from = "/etc/timezone";
          return use(zone);
        }
        named = Error("/etc/timezone: " + zone.error().message());
      } else if (text.state == SmallFile::State::kRead) {
        named = Error("/etc/timezone: " + invalidZoneName(name).message());
      } else if (text.state != SmallFile::State::kMissing) {
        named = Error(text.state == SmallFile::State::kFolder ? "/etc/timezone is a folder"
                                                              : text.problem);
      }
    }
    auto zone = zoneAtPath("/etc/localtime");
    if (!zone && isNotExist(zone.error())) {
      if (!named) return h;  // the host names no zone: UTC
      h.origin.from = "/etc/timezone";
      return use(Fail(*named));
    }
    h.origin.from = "/etc/localtime";
    return use(zone);
  }();
  return host;
}

Location Location::local() {
  static const Location loc = [] {
    Location l;
    l.kind_ = Kind::kLocal;
    l.zone_ = host().zone;
    return l;
  }();
  return loc;
}

const Location::LocalOrigin& Location::localOrigin() { return host().origin; }

void Location::pinCLibraryToUTC() {
  (void)host();
  // glibc looks for a file named after TZ in TZDIR first, then reads the rule. Its own folder
  // holds no "UTC0"; a TZDIR from the host could hold one that is a FIFO, so the C library is
  // left its own folder while the gateway's reader keeps the one it was given.
  if (!pinnedZoneDirectory) {
    const char* dir = std::getenv("TZDIR");
    pinnedZoneDirectory = dir != nullptr ? dir : "";
  }
  ::unsetenv("TZDIR");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
}

Location Location::fixed(int offsetSeconds) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.offset_ = offsetSeconds;
  return l;
}

Result<Location> Location::load(std::string_view name) {
  if (name.empty() || name == "UTC") return utc();
  if (name == "Local") return local();
  if (!validZoneName(name)) return Fail(invalidZoneName(name));
  auto z = findZone(name);
  if (!z) return Fail(z.error());
  Location l;
  l.kind_ = Kind::kZone;
  l.zone_ = *z;
  return l;
}

std::optional<std::string> Location::hostFileProblem() const {
  if (zone_ == nullptr) return std::nullopt;
  return zone_->hostProblem;
}

std::string Location::name() const {
  switch (kind_) {
    case Kind::kUtc:
      return "UTC";
    case Kind::kLocal:
      return "Local";
    case Kind::kFixed:
      return "";
    case Kind::kZone:
      return zone_->name;
  }
  return "";
}

namespace {

// "<+0530>-5:30", "<-03>3": a POSIX rule of a fixed offset, written as the zone files write
// theirs (POSIX counts west of UTC as positive).
std::string posixFixedRule(int offsetSeconds) {
  const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  std::string out = offsetSeconds < 0 ? "<-" : "<+";
  appendPadded(out, a / 3600, 2);
  if (a % 3600 != 0) appendPadded(out, a / 60 % 60, 2);
  if (a % 60 != 0) appendPadded(out, a % 60, 2);
  out += '>';
  if (offsetSeconds > 0) out += '-';
  out += std::to_string(a / 3600);
  if (a % 3600 != 0) {
    out += ':';
    appendPadded(out, a / 60 % 60, 2);
    if (a % 60 != 0) {
      out += ':';
      appendPadded(out, a % 60, 2);
    }
  }
  return out;
}

}  // namespace

std::string Location::tzName() const {
  switch (kind_) {
    case Kind::kUtc:
      return "UTC";
    case Kind::kFixed:
      return posixFixedRule(offset_);
    case Kind::kLocal:
    case Kind::kZone:
      if (zone_ == nullptr) return "UTC";
      if (!zone_->name.empty()) return zone_->name;
      if (zone_->data.extend.valid) return zone_->data.rule;
      return posixFixedRule(offsetAt(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));
  }
  return "UTC";
}

Location::Period Location::lookup(int64_t unixSeconds) const {
  if (kind_ == Kind::kFixed) return {offset_, kMinInt64, kMaxInt64};
  if (zone_ == nullptr) return {0, kMinInt64, kMaxInt64};
  const ZoneData& z = zone_->data;
  const std::vector<ZoneTransition>& tx = z.tx;
  if (unixSeconds < tx.front().when) {
    return {z.types[z.firstType].offset, kMinInt64, tx.front().when};
  }
  // The last transition at or before the instant.
  auto next = std::upper_bound(tx.begin(), tx.end(), unixSeconds,
                               [](int64_t sec, const ZoneTransition& t) { return sec < t.when; });
  const ZoneTransition& at = *std::prev(next);
  Period p{z.types[at.type].offset, at.when, next == tx.end() ? kMaxInt64 : next->when};
  const TzExtend& e = z.extend;
  if (next != tx.end() || !e.valid) return p;

  // Past the last listed transition: the file's closing rule decides.
  if (!e.hasDst) return {e.stdOffset, p.start, kMaxInt64};
  const int64_t year = civilFromDays(floorDiv(unixSeconds, kSecondsPerDay)).year;
  const int64_t ystart = yearStart(year);
  const int64_t nextYear = yearStart(year + 1);
  int64_t ysec = unixSeconds - ystart;
  int64_t startSec = tzruleTime(year, e.start, e.stdOffset);
  int64_t endSec = tzruleTime(year, e.end, e.dstOffset);
  int stdOffset = e.stdOffset, dstOffset = e.dstOffset;
  if (endSec < startSec) {  // southern hemisphere: the year starts in daylight saving time
    std::swap(startSec, endSec);
    std::swap(stdOffset, dstOffset);
  }
  // The rule is worked out per year (of UTC), so a period ends at the latest with the year,
  // and begins no earlier than the year and the last listed transition.
  Period r;
  if (ysec < startSec) {
    r = {stdOffset, ystart, saturatingAdd(ystart, startSec)};
  } else if (ysec >= endSec) {
    r = {stdOffset, saturatingAdd(ystart, endSec), nextYear};
  } else {
    r = {dstOffset, saturatingAdd(ystart, startSec), saturatingAdd(ystart, endSec)};
  }
  r.start = std::max({r.start, ystart, p.start});
  r.end = std::min(r.end, nextYear);
  return r;
}

int Location::offsetAt(int64_t unixSeconds) const { return lookup(unixSeconds).offset; }

// --- Time --------------------------------------------------------------------------------

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

Time Time::now() { return fromSys(std::chrono::system_clock::now()).in(Location::local()); }

Time Time::unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1'000'000'000) {
    int64_t n = nsec / 1'000'000'000;
    sec += n;
    nsec -= n * 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
  }
  return Time(sec, static_cast<int32_t>(nsec), Location::utc());
}

Time Time::unixMilli(int64_t ms) { return unix(ms / 1000, (ms % 1000) * 1'000'000); }
Time Time::unixMicro(int64_t us) { return unix(us / 1'000'000, (us % 1'000'000) * 1000); }

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return unix(0, ns);
}

Time Time::date(int64_t year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond, const Location& loc) {
  int64_t m = static_cast<int64_t>(month) - 1;
  norm(year, m, 12);
  int64_t d = day, h = hour, mi = minute, s = second, ns = nanosecond;
  norm(s, ns, 1'000'000'000);
  norm(mi, s, 60);
  norm(h, mi, 60);
  norm(d, h, 24);

  int64_t days = daysFromCivil(year, static_cast<int>(m) + 1, 1) + (d - 1);
  const int64_t wall = days * kSecondsPerDay + h * 3600 + mi * 60 + s;

  // The first instant at which the clock shows `wall` or later (see the header): in the first
  // period whose last wall-clock second is not before `wall`, `wall` itself when the period
  // shows it, else (a gap before the period) the period's first instant.
  Location::Period p = loc.lookup(wall);
  if (const int64_t guess = saturatingAdd(wall, -static_cast<int64_t>(p.offset));
      guess < p.start || guess >= p.end) {
    p = loc.lookup(guess);
  }
  // Periods are months long and offsets within a day of UTC, so a handful of steps at most;
  // the bound keeps a strange zone file from turning this into a long walk.
  for (int step = 0; step < 16; ++step) {
    const int64_t at = saturatingAdd(wall, -static_cast<int64_t>(p.offset));  // read with p's
    // Only a period that began less than two days' worth of offsets before can have a previous
    // one still showing `wall` (saves a lookup in the usual case).
    if (p.start != kMinInt64 && saturatingAdd(at, -p.start) < 2 * 26 * 3600) {
      const Location::Period prev = loc.lookup(p.start - 1);
      if (wall < saturatingAdd(p.start, prev.offset)) {
        p = prev;
        continue;
      }
    }
    if (p.end != kMaxInt64 && wall >= saturatingAdd(p.end, p.offset)) {
      p = loc.lookup(p.end);
      continue;
    }
    break;
  }
  if (wall < saturatingAdd(p.start, p.offset)) return Time(p.start, 0, loc);
  return Time(saturatingAdd(wall, -static_cast<int64_t>(p.offset)), static_cast<int32_t>(ns), loc);
}

Time Time::dayStart(int64_t year, int month, int day, const Location& loc) {
  return date(year, month, day, 0, 0, 0, 0, loc);
}

bool Time::isZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::unixMilli() const noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1'000'000));
}
int64_t Time::unixMicro() const noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000u +
                              static_cast<uint64_t>(nsec_ / 1000));
}
int64_t Time::unixNano() const noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000'000u +
                              static_cast<uint64_t>(nsec_));
}

Time Time::in(const Location& loc) const { return Time(sec_, nsec_, loc); }

CivilTime Time::civil() const {
  CivilTime c{};
  c.offset = offsetSeconds();
  int64_t local = saturatingAdd(sec_, c.offset);
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secOfDay = local - days * kSecondsPerDay;
  YMD ymd = civilFromDays(days);
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01: Thursday
  c.yearDay = static_cast<int>(days - daysFromCivil(ymd.year, 1, 1) + 1);
  return c;
}

Time Time::add(Duration d) const {
  int64_t n = d.count();
  int64_t dsec = n / 1'000'000'000;
  int64_t nsec = nsec_ + n % 1'000'000'000;
  if (nsec >= 1'000'000'000) {
    ++dsec;
    nsec -= 1'000'000'000;
  } else if (nsec < 0) {
    --dsec;
    nsec += 1'000'000'000;
  }
  return Time(saturatingAdd(sec_, dsec), static_cast<int32_t>(nsec), loc_);
}

Duration Time::sub(const Time& u) const {
  __int128 d = static_cast<__int128>(sec_ - static_cast<__int128>(u.sec_)) * 1'000'000'000 +
               (nsec_ - u.nsec_);
  if (d > kMaxInt64) return Duration(kMaxInt64);
  if (d < kMinInt64) return Duration(kMinInt64);
  return Duration(static_cast<int64_t>(d));
}

Time Time::addDate(int years, int months, int days) const {
  CivilTime c = civil();
  return date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
              c.nanosecond, loc_);
}

Time Time::startOfDay(int days) const {
  const CivilTime c = civil();
  return dayStart(c.year, c.month, static_cast<int>(c.day + static_cast<int64_t>(days)), loc_);
}

std::string Time::format(bool nanos) const {
  CivilTime c = civil();
  std::string out;
  out.reserve(35);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  if (nanos && c.nanosecond != 0) {
    std::string frac = std::to_string(c.nanosecond);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (c.offset == 0) {
    out += 'Z';
    return out;
  }
  int zone = c.offset / 60;  // minutes; seconds of the offset are not shown
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  appendPadded(out, zone / 60, 2);
  out += ':';
  appendPadded(out, zone % 60, 2);
  return out;
}

std::string Time::formatRFC3339() const { return format(false); }
std::string Time::formatRFC3339Nano() const { return format(true); }

// Go's general layout parser, specialised to the RFC 3339 layout, so that both its acceptance
// (one-digit hours, "," before a fraction, offsets up to +24:60) and its error texts match.
Result<Time> Time::parseRFC3339(std::string_view value) {
  const std::string_view whole = value;
  auto isDigitAt = [](std::string_view s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  };
  // Reads one or two digits (exactly two when `fixed`); false when there are none.
  auto getnum = [&](std::string_view& s, bool fixed, int& out) {
    if (!isDigitAt(s, 0)) return false;
    if (!isDigitAt(s, 1)) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  };
  auto cannotParse = [&](std::string_view valueElem, std::string_view layoutElem) {
    return Fail("parsing time " + quoteTimeText(whole) + " as " + quoteTimeText(kLayoutRFC3339) +
                ": cannot parse " + quoteTimeText(valueElem) + " as " + quoteTimeText(layoutElem));
  };
  auto outOfRange = [&](std::string_view what) {
    return Fail("parsing time " + quoteTimeText(whole) + ": " + std::string(what) +
                " out of range");
  };
  auto skip = [&](std::string_view& s, char lit) {
    if (s.empty() || s[0] != lit) return false;
    s.remove_prefix(1);
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;

  // A failing element reports the input left where that element began.
  if (value.size() < 4 || !isDigitAt(value, 0) || !isDigitAt(value, 1) || !isDigitAt(value, 2) ||
      !isDigitAt(value, 3)) {
    return cannotParse(value, "2006");
  }
  year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);

  if (!skip(value, '-')) return cannotParse(value, "-");
  if (!getnum(value, true, month)) return cannotParse(value, "01");
  if (month <= 0 || month > 12) return outOfRange("month");

  if (!skip(value, '-')) return cannotParse(value, "-");
  if (!getnum(value, true, day)) return cannotParse(value, "02");

  if (!skip(value, 'T')) return cannotParse(value, "T");
  if (!getnum(value, false, hour)) return cannotParse(value, "15");
  if (hour >= 24) return outOfRange("hour");

  if (!skip(value, ':')) return cannotParse(value, ":");
  if (!getnum(value, true, minute)) return cannotParse(value, "04");
  if (minute >= 60) return outOfRange("minute");

  if (!skip(value, ':')) return cannotParse(value, ":");
  if (!getnum(value, true, second)) return cannotParse(value, "05");
  if (second >= 60) return outOfRange("second");

  // A fraction of the second, though the layout has none, is accepted when parsing.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
    size_t n = 2;
    while (isDigitAt(value, n)) ++n;
    size_t used = n > 10 ? 10 : n;  // nanosecond precision; later digits are dropped
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    value.remove_prefix(n);
  }

  bool utc = false;
  int zoneOffset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    utc = true;
  } else {
    if (value.size() < 6 || value[3] != ':') return cannotParse(value, "Z07:00");
    const std::string_view zone = value;
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    int hr = 0, mn = 0;
    bool ok = getnum(hh, true, hr) && getnum(mm, true, mn);
    // Offsets of 24 hours or 60 minutes are written by some producers and accepted. A range
    // error is reported before a malformed part, as Go does.
    if (mn > 60) return outOfRange("time zone offset minute");
    if (hr > 24) return outOfRange("time zone offset hour");
    if (!ok || (sign != '+' && sign != '-')) return cannotParse(zone, "Z07:00");
    zoneOffset = (hr * 60 + mn) * 60;
    if (sign == '-') zoneOffset = -zoneOffset;
  }
  if (!value.empty()) {
    return Fail("parsing time " + quoteTimeText(whole) + ": extra text: " + quoteTimeText(value));
  }
  if (day < 1 || day > daysInMonth(year, month)) return outOfRange("day");

  Time t = date(year, month, day, hour, minute, second, nsec, Location::utc());
  if (utc) return t;
  t.sec_ -= zoneOffset;
  Location local = Location::local();
  if (local.offsetAt(t.sec_) == zoneOffset) {
    t.loc_ = local;
  } else {
    t.loc_ = Location::fixed(zoneOffset);
  }
  return t;
}

}  // namespace halvo::platform
