/*
 * Answers a request with a file's or another source's content, honouring HTTP preconditions and
 * byte ranges, and converts HTTP dates to and from Unix seconds. serveFile opens the file and
 * passes its time, size and a reader to serveContent, which settles the answer in a fixed order:
 * preconditions, range, header, then body. The response header is input as well as output: an
 * Etag, Content-Type or Content-Encoding set beforehand steers the result. The condition checks
 * share a three-way answer in which "none" means the request header is absent or unusable, so that
 * the next check decides.
 */
#include "platform/http/servefile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <expected>
#include <chrono>
#include <vector>

#include "platform/core/crypto.h"
#include "platform/core/syserr.h"

namespace halvo::platform::http {
namespace {

// Upper bound of the copy buffer; a smaller answer gets a buffer of its own size.
constexpr std::size_t kBlock = 256 * 1024;
// Sunday comes first because formatHTTPDate indexes this with weekday::c_encoding(), where Sunday
// is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Zero-based, whereas calendar months start at 1: the formatter subtracts 1 and the parser adds it
// back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// textproto.TrimString: spaces and tabs (and line ends) around a value.
std::string_view trimOWS(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// --- dates ----------------------------------------------------------------------------------

class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner. A failed number() may already have
  // consumed characters, which is why each date format starts again with a fresh Scanner.
  explicit Scanner(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits, or 1 to `width` when `exact` is false (a space may lead, as "_2").
  bool number(int width, int& out, bool exact = true) {
    // The space takes up one of the two columns, leaving room for one digit: " 2" gives 2, while "
    // 12" reads 1 and leaves "2" for the next literal to reject.
    if (!exact && !s_.empty() && s_.front() == ' ') {
      s_.remove_prefix(1);
      width = 1;
    }
    int n = 0, got = 0;
    while (got < width && !s_.empty() && s_.front() >= '0' && s_.front() <= '9') {
      n = n * 10 + (s_.front() - '0');
      s_.remove_prefix(1);
      ++got;
    }
    if (got == 0 || (exact && got != width)) return false;
    out = n;
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int* index = nullptr) {
    // No name in these tables is a prefix of another, so the order of the search does not affect
    // the result.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Takes a month from 1 to 12 and UTC fields; gives nothing for a date the calendar lacks, such as
// 30 February, or for a seconds value of 60.
std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // Whole days since 1970 plus the time of day: 2 January 1970 01:00:00 is 1 * 86400 + 3600 =
  // 90000.
  return sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * 3600 + m * 60 + s;
}

// --- conditions -----------------------------------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// One entity tag at the start of `s` ("text" or W/"text") and what follows; empty when none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  // Index of the opening quote. The returned tag keeps its W/ prefix and quotes, since the strong
  // comparison tells weak tags by them.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A comma is allowed inside the quotes, so "a,b" is one tag; splitting the list at commas
    // first would break it. A space or control character makes the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Demanding a leading quote rules out weak tags even when both sides are identical: W/"a" does not
// match W/"a" here.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: `match` decides each; "*" answers `star`.
template <class Match>
Cond scanList(std::string_view list, Cond star, Cond matched, Cond otherwise, Match match) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, so empty entries such as in "a",,"b" do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return star;
    auto [tag, rest] = scanETag(list);
    // A malformed entry ends the walk: tags before it have had their chance to match, and whatever
    // follows is ignored.
    if (tag.empty()) break;
    if (match(tag)) return matched;
    list = rest;
  }
  return otherwise;
}

// The Unix epoch counts as "time unknown" too, so such content gets no Last-Modified and its date
// conditions are skipped.
bool isZeroTime(const Time& t) { return t.isZero() || t.unixSeconds() == 0; }

Cond checkIfMatch(const ResponseWriter& w, const Request& r, std::string_view etag) {
  (void)w;
  std::string_view im = r.header().get("If-Match");
  if (im.empty()) return Cond::kNone;
  // With no Etag on the response no listed tag can match, so the condition fails; "*" holds
  // regardless.
  return scanList(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                  [&](std::string_view t) { return etagStrongMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, const Time& modtime) {
  std::string_view ius = r.header().get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // Compared in seconds because an HTTP date carries no fraction; a finer comparison would make a
  // file look newer than its own Last-Modified.
  return modtime.unixSeconds() <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.header().get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // The outcome is inverted: a matching tag or "*" gives kFalse, meaning that the client already
  // holds this content. Weak comparison is enough, as no bytes are being spliced together.
  return scanList(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                  [&](std::string_view t) { return etagWeakMatch(t, etag); });
}

bool getOrHead(const Request& r) { return r.method() == "GET" || r.method() == "HEAD"; }

Cond checkIfModifiedSince(const Request& r, const Time& modtime) {
  if (!getOrHead(r)) return Cond::kNone;
  std::string_view ims = r.header().get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return Cond::kNone;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return modtime.unixSeconds() <= *t ? Cond::kFalse : Cond::kTrue;
}

// kFalse makes serveContent ignore the Range header and send everything. A value that is neither a
// tag nor a readable date also gives kFalse, unlike the other date checks, which ignore a bad
// date.
Cond checkIfRange(const Request& r, const Time& modtime, std::string_view etag) {
  if (!getOrHead(r)) return Cond::kNone;
  std::string_view ir = r.header().get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
    return etagStrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime.isZero()) return Cond::kFalse;
  auto t = parseHTTPDate(ir);
  // The date must be equal, not merely no earlier: a part may be joined to the client's copy only
  // if both come from the same version.
  return t && *t == modtime.unixSeconds() ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // The tag is the stronger validator, so the date is left in only when there is no tag.
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.WriteHeader(304);
}

// http.Error after clearing what was meant for a successful answer.
void serveError(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.header();
  // These fields describe the file, not the error text. Content-Range is left alone because the
  // 416 answer sets it just before calling here.
  for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"})
    h.del(name);
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.write(std::string(text) + "\n");
}

// --- ranges ---------------------------------------------------------------------------------

struct Range {
  std::uint64_t start;
  std::uint64_t length;
  // The end position is inclusive: start 2 and length 3 of 10 bytes give "bytes 2-4/10".
  std::string contentRange(std::uint64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// noOverlap separates well-formed ranges that all start past the end from a malformed header. Both
// answer 416, but only the former reports the content's size.
struct RangeError {
  bool noOverlap = false;
};

std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be digits: for "12x" the conversion stops at the x and the value is
  // refused.
  if (ec != std::errc() || end != s.data() + s.size() ||
      n > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return n;
}

// An empty result means "send the whole content". For 10 bytes, "bytes=0-3,-4" yields start 0
// length 4 and start 6 length 4, in the order asked; ranges are neither sorted nor merged.
std::expected<std::vector<Range>, RangeError> parseRange(std::string_view s, std::uint64_t size) {
  std::vector<Range> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return std::unexpected(RangeError{});
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    const auto comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError{});
      std::string_view start = trimOWS(ra.substr(0, dash));
      std::string_view end = trimOWS(ra.substr(dash + 1));
      Range r{};
      if (start.empty()) {
        auto n = parseCount(end);
        if (!n) return std::unexpected(RangeError{});
        // A suffix longer than the content means all of it: "-500" of 10 bytes starts at 0.
        const std::uint64_t suffix = std::min(*n, size);
        r.start = size - suffix;
        r.length = size - r.start;
        out.push_back(r);
      } else {
        auto first = parseCount(start);
        if (!first) return std::unexpected(RangeError{});
        // A range starting past the end is dropped without failing the others, so
        // "bytes=20-30,0-1" of 10 bytes still serves the first two.
        if (*first >= size) {
          noOverlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = parseCount(end);
            if (!last || r.start > *last) return std::unexpected(RangeError{});
            // The end is clamped to the last byte: "8-20" of 10 bytes gives min(20, 9) - 8 + 1 =
            // 2. size - 1 cannot wrap, since first < size.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return std::unexpected(RangeError{.noOverlap = true});
  return out;
}

// Copies [start, start+length) of the content to the answer; false when the client or the
// source failed (the answer is then short).
bool copyRange(ResponseWriter& w, ContentSource& content, std::uint64_t start, std::uint64_t length,
               std::vector<char>& buf) {
  while (length > 0) {
    // The buffer must not be empty: a zero-byte read is taken below as a failure.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    auto n = content.readAt(start, std::span<char>(buf.data(), want));
    // Reading nothing before the range is complete means the source is shorter than announced, for
    // instance a file truncated meanwhile; going on would loop forever.
    if (!n || *n == 0) return false;
    if (!w.write(std::string_view(buf.data(), *n))) return false;
    start += *n;
    length -= *n;
  }
  return true;
}

// Borrows both the descriptor and the path string, so each must outlive it. Reads carry their own
// offset and leave the descriptor's position untouched.
class FileSource final : public ContentSource {
 public:
  FileSource(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is simply tried again.
      if (errno != EINTR) return Fail(pathError("read", path_));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string formatHTTPDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{unixSeconds}};
  // floor rounds towards the past, so times before 1970 keep a positive time of day: -1 becomes
  // Wed, 31 Dec 1969 23:59:59 GMT.
  const auto dp = floor<days>(tp);
  const year_month_day ymd{dp};
  const hh_mm_ss hms{tp - dp};
  const weekday wd{dp};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Tries the three HTTP date forms in turn. Each form must match to the last character and sets all
// six fields, so values left by a failed attempt do not leak through. The weekday must be a known
// name but is not compared with the date.
std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Scanner sc(text);
    if (sc.name(kDays) && sc.literal(", ") && sc.number(2, day) && sc.literal(" ") &&
        sc.name(kMonths, &month) && sc.literal(" ") && sc.number(4, year) && sc.literal(" ") &&
        sc.number(2, h) && sc.literal(":") && sc.number(2, m) && sc.literal(":") &&
        sc.number(2, s) && sc.literal(" GMT") && sc.done())
      return toUnix(year, month + 1, day, h, m, s);
  }
  {  // Monday, 02-Jan-06 15:04:05 GMT
    Scanner sc(text);
    // Two-digit years pivot at 69: 69 becomes 1969 and 68 becomes 2068.
    if (sc.name(kLongDays) && sc.literal(", ") && sc.number(2, day) && sc.literal("-") &&
        sc.name(kMonths, &month) && sc.literal("-") && sc.number(2, year) && sc.literal(" ") &&
        sc.number(2, h) && sc.literal(":") && sc.number(2, m) && sc.literal(":") &&
        sc.number(2, s) && sc.literal(" GMT") && sc.done())
      return toUnix(year + (year >= 69 ? 1900 : 2000), month + 1, day, h, m, s);
  }
  {  // Mon Jan _2 15:04:05 2006
    Scanner sc(text);
    if (sc.name(kDays) && sc.literal(" ") && sc.name(kMonths, &month) && sc.literal(" ") &&
        sc.number(2, day, false) && sc.literal(" ") && sc.number(2, h) && sc.literal(":") &&
        sc.number(2, m) && sc.literal(":") && sc.number(2, s) && sc.literal(" ") &&
        sc.number(4, year) && sc.done())
      return toUnix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

// The caller sets Etag, Content-Type and Content-Encoding before the call. Nothing is returned:
// once the header is out, a failing source or client can only leave the body short.
void serveContent(ResponseWriter& w, const Request& req, const Time& modtime, std::uint64_t size,
                  ContentSource& content) {
  Header& h = w.header();
  if (!isZeroTime(modtime)) h.set("Last-Modified", formatHTTPDate(modtime.unixSeconds()));
  const std::string etag(h.get("Etag"));

  // Preconditions.
  Cond ch = checkIfMatch(w, req, etag);
  // The date is consulted only when If-Match is absent; a tag condition that was met is not
  // overruled by it.
  if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(req, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  switch (checkIfNoneMatch(req, etag)) {
    case Cond::kFalse:
      if (getOrHead(req)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    // If-Modified-Since counts only without If-None-Match. A file rewritten within one second
    // keeps its date but may have a new tag, and the tag must then win.
    case Cond::kNone:
      if (checkIfModifiedSince(req, modtime) == Cond::kFalse) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string_view rangeHeader = req.header().get("Range");
  if (!rangeHeader.empty() && checkIfRange(req, modtime, etag) == Cond::kFalse) rangeHeader = {};

  // Kept apart from the header because a multipart answer replaces Content-Type there, while each
  // part still names the original type.
  std::string ctype(h.get("Content-Type"));
  if (ctype.empty()) {
    ctype = "application/octet-stream";
    h.set("Content-Type", ctype);
  }

  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().noOverlap) {
      h.set("Content-Range", fmt::format("bytes */{}", size));
      serveError(w, "invalid range: failed to overlap", 416);
    } else {
      serveError(w, "invalid range", 416);
    }
    return;
  }
  // Overlapping ranges can add up to more than the content: "0-5,2-9" of 10 bytes asks for 6 + 8 =
  // 14, so the whole is sent with 200 instead.
  std::uint64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  if (sum > size) ranges->clear();  // more than the whole: a confused client or an attack

  int code = 200;
  std::uint64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges->size() == 1) {
    code = 206;
    sendSize = ranges->front().length;
    h.set("Content-Range", ranges->front().contentRange(size));
  } else if (ranges->size() > 1) {
    code = 206;
    // Random, so that the delimiter is practically certain not to occur in the content.
    boundary = hexEncode(randomBytes(30));
    sendSize = 0;
    // The part headers are built in advance because Content-Length must be known before the first
    // byte goes out. The leading line break from the second part on ends the previous part's data.
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const Range& r = (*ranges)[i];
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                      i == 0 ? "" : "\r\n", boundary, r.contentRange(size), ctype));
      sendSize += partHeads.back().size() + r.length;
    }
    // Four bytes on each side of the boundary; this must stay in step with the closing delimiter
    // written at the end.
    sendSize += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  // sendSize counts the source's bytes and the part headers, which need not be what a writer
  // applying the encoding sends, so no length is declared then.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD leaves here with the same status and header as GET, including 206 for a range.
  if (req.method() == "HEAD") return;

  // At least one byte, so that copyRange always has room to read into, and no more than the answer
  // needs.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, std::max<std::uint64_t>(sendSize, 1))));
  if (ranges->size() <= 1) {
    const std::uint64_t start = ranges->empty() ? 0 : ranges->front().start;
    copyRange(w, content, start, sendSize, buf);
    return;
  }
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    if (!w.write(partHeads[i])) return;
    // Stopping here omits the closing delimiter, so a cut-off answer does not pass for a complete
    // one.
    if (!copyRange(w, content, (*ranges)[i].start, (*ranges)[i].length, buf)) return;
  }
  (void)w.write("\r\n--" + boundary + "--\r\n");
}

// Fails only before anything is written to the response, so the caller can still answer in its own
// way. Ok means the answer was begun, not that every byte reached the client.
Status serveFile(ResponseWriter& w, const Request& req, const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Fail(pathError("open", path));
  // Asks the open descriptor rather than the path, so size and time belong to the file being read
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(pathError("stat", path));
  if (S_ISDIR(st.st_mode)) {
    // Opening a directory for reading succeeds, so no system call has set an error; it is supplied
    // by hand for pathError.
    errno = EISDIR;
    return Fail(pathError("read", path));
  }
  FileSource source(f.fd, path);
  serveContent(w, req, Time::unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
               static_cast<std::uint64_t>(st.st_size), source);
  return Ok();
}

}  // namespace halvo::platform::http
