/*
 * Splits a multipart body into headers and body bytes while it streams in, and parses the media
 * type values that carry the boundary and the field names. One buffer with a read position lies
 * under it all: fill appends blocks from the source, readLine consumes delimiter and header lines,
 * and readBody hands out content up to the next delimiter, leaving the position on that delimiter
 * for nextPart. Callers alternate nextPart with read until nextPart gives nullopt. Whatever may be
 * a delimiter cut off by a block's end is kept back until more bytes decide it.
 */
#include "platform/http/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/core/text.h"

namespace halvo::platform::http {
namespace {

constexpr std::size_t kFillBlock = 64 * 1024;
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr int kMaxParts = 1000;
// Bytes held back while deciding whether a delimiter is one (white space after it may run on).
constexpr std::size_t kMaxLookahead = 1 << 20;

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Zero means no token starts here, which the callers treat as malformed input.
std::size_t tokenLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  return s;
}

// A token or a quoted string at the start of `v`: the value and the rest; nullopt when there
// is neither.
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view v) {
  // The returned rest is a view into the caller's text, while the value is a copy because
  // unquoting can change it.
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    const std::size_t n = tokenLength(v);
    if (n == 0) return std::nullopt;
    return std::pair{std::string(v.substr(0, n)), v.substr(n)};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return std::pair{std::move(out), v.substr(i + 1)};
    // A backslash quotes the next character, as browsers send "\"" for a quote in a name.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  const auto semi = value.find(';');
  MediaType mt;
  mt.type = toLower(trimSpace(value.substr(0, semi)));
  {
    std::string_view t = mt.type;
    const std::size_t major = tokenLength(t);
    if (major == 0) return Fail("mime: no media type");
    t.remove_prefix(major);
    if (!t.empty()) {
      // For "multipart/form-data" what remains is "/form-data": 9 token characters against a size
      // of 10 less 1. A lone "/" would pass that comparison with 0 against 0, hence the separate
      // size test. No slash at all is accepted, as dispositions have none.
      if (t.front() != '/' || tokenLength(t.substr(1)) != t.size() - 1 || t.size() == 1)
        return Fail("mime: expected token after slash");
    }
  }
  // Keeps the semicolon, so each round of the loop starts on one and text directly after a quoted
  // value is rejected.
  std::string_view v = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  while (true) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return Fail("mime: invalid media parameter");
    std::string_view rest = trimLeftSpace(v.substr(1));
    if (trimSpace(rest).empty()) break;  // a trailing ";"
    const std::size_t n = tokenLength(rest);
    if (n == 0) return Fail("mime: invalid media parameter");
    std::string name = toLower(rest.substr(0, n));
    rest = trimLeftSpace(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return Fail("mime: invalid media parameter");
    rest = trimLeftSpace(rest.substr(1));
    auto val = consumeValue(rest);
    if (!val) return Fail("mime: invalid media parameter");
    // Names are already lower case here, so "x=1; X=2" counts as a repeat.
    if (mt.params.contains(name)) return Fail("mime: duplicate parameter name");
    mt.params.emplace(std::move(name), std::move(val->first));
    v = val->second;
  }
  return mt;
}

Result<std::string> formDataBoundary(const Request& req) {
  std::string_view ct = req.header().get("Content-Type");
  if (ct.empty()) return Fail(ErrNotMultipart);
  auto mt = parseMediaType(ct);
  // A Content-Type that cannot be parsed gives the same error as one of another type.
  if (!mt || mt->type != "multipart/form-data") return Fail(ErrNotMultipart);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty())
    return Fail("no multipart boundary param in Content-Type");
  return it->second;
}

// --- the reader -------------------------------------------------------------------------------

struct MultipartReader::State {
  Source source;
  std::string dashBoundary;  // "--" boundary
  std::string nl = "\r\n";
  std::string buf;
  // Bytes of buf before pos are consumed; only those from pos on are still to be read.
  std::size_t pos = 0;
  bool eof = false;
  std::optional<Error> err;
  // Zero also means that no delimiter has been seen yet, so lines are still preamble and nl may
  // still change.
  int partsRead = 0;
  bool inPart = false;
  bool partDone = false;
  std::size_t partBytes = 0;  // of the current part's body handed out
  bool finished = false;

  std::string_view avail() const { return std::string_view(buf).substr(pos); }

  // Reads more of the body; false at its end.
  Status fill() {
    if (eof) return Ok();
    // Dropping the consumed front keeps the buffer from growing with the body, but shifts every
    // index and invalidates views from avail(), so callers search afresh after a fill.
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    const std::size_t old = buf.size();
    buf.resize(old + kFillBlock);
    auto n = source(std::span<char>(buf.data() + old, kFillBlock));
    if (!n) {
      // Takes back the room added for the read, so buf holds only bytes the source delivered.
      buf.resize(old);
      return Fail(n.error());
    }
    buf.resize(old + *n);
    // The end shows only in eof, as the result is Ok either way; callers loop and test eof
    // themselves.
    if (*n == 0) eof = true;
    return Ok();
  }

  // Records the error that nextPart and read return from then on. The other helpers only pass
  // errors up, so those two must route each failure through here.
  std::unexpected<Error> fail(const Error& e) {
    err = e;
    return Fail(e);
  }

  // One line including its "\n" (or what is left at the end of the body).
  Result<std::string> readLine() {
    for (;;) {
      const auto nlAt = avail().find('\n');
      if (nlAt != std::string_view::npos) {
        std::string line(avail().substr(0, nlAt + 1));
        pos += nlAt + 1;
        return line;
      }
      // Tested only while no line end is buffered, to stop the buffer growing without bound in
      // search of one.
      if (avail().size() > kMaxLine) return Fail("multipart: line too long");
      if (eof) {
        // An empty string comes back only here, when the body has ended and nothing is left.
        std::string line(avail());
        pos = buf.size();
        return line;
      }
      if (auto st = fill(); !st) return Fail(st.error());
    }
  }

  static std::string_view skipLWSP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }

  bool isBoundaryLine(std::string_view line) {
    if (!line.starts_with(dashBoundary)) return false;
    // Blanks may follow the boundary: "--XyZ  \r\n" leaves "\r\n" and matches, while "--XyZ--\r\n"
    // leaves "--\r\n" and does not.
    std::string_view rest = skipLWSP(line.substr(dashBoundary.size()));
    // The first boundary line tells whether the body ends its lines with "\n" alone.
    if (partsRead == 0 && rest == "\n") nl = "\n";
    return rest == nl;
  }

  bool isFinalBoundary(std::string_view line) const {
    if (!line.starts_with(dashBoundary) || !line.substr(dashBoundary.size()).starts_with("--"))
      return false;
    std::string_view rest = skipLWSP(line.substr(dashBoundary.size() + 2));
    // The closing line may be the last bytes of the body, without a line end.
    return rest.empty() || rest == nl;
  }

  // What follows a candidate delimiter at `at`: 1 it is one, -1 it is content, 0 more bytes
  // are needed to tell.
  int matchAfter(std::size_t at) const {
    std::string_view rest = std::string_view(buf).substr(at);
    // Enough to end the part; nextPart then checks the whole line with isFinalBoundary.
    if (rest.starts_with("--")) return 1;
    if (rest.size() < 2 && std::string_view("--").starts_with(rest)) return eof ? -1 : 0;
    rest = skipLWSP(rest);
    if (rest.empty()) return eof ? -1 : 0;
    if (rest.starts_with(nl)) return 1;
    // A lone "\r" at the end of the buffer may be the first half of "\r\n". Once the body has
    // ended nothing can complete it, so it is content.
    if (rest.size() < nl.size() && std::string_view(nl).starts_with(rest)) return eof ? -1 : 0;
    return -1;
  }

  Result<std::size_t> readBody(std::span<char> out) {
    // An empty buffer also yields 0, which reads like the end of the part, so callers need to pass
    // room for at least one byte.
    if (partDone || out.empty()) return std::size_t{0};
    const std::string delim = nl + dashBoundary;
    for (;;) {
      // An empty part: the line end before the delimiter was the one ending the header.
      if (partBytes == 0) {
        std::string_view a = avail();
        if (a.starts_with(dashBoundary)) {
          const int m = matchAfter(pos + dashBoundary.size());
          if (m == 1) {
            // The position stays on the dashes, where nextPart expects to read the delimiter line.
            partDone = true;
            return std::size_t{0};
          }
          if (m == 0) {
            if (auto st = fill(); !st) return Fail(st.error());
            continue;
          }
        } else if (!eof && std::string_view(dashBoundary).starts_with(a)) {
          if (auto st = fill(); !st) return Fail(st.error());
          continue;
        }
      }
      // Bytes from pos up to safe are known to be content and may be handed out.
      std::size_t safe = buf.size();
      bool atBoundary = false;
      std::size_t idx = buf.find(delim, pos);
      // A part may be empty: the delimiter's line end is then the one ending the header.
      while (idx != std::string::npos) {
        const int m = matchAfter(idx + delim.size());
        if (m == 1) {
          safe = idx;
          atBoundary = true;
          break;
        }
        if (m == 0) {
          // Undecided: the content before the candidate can go out now, and the candidate is
          // looked at again once more bytes are in.
          safe = idx;
          break;
        }
        idx = buf.find(delim, idx + 1);
      }
      if (idx == std::string::npos) {
        // Bytes at the end may be the start of a delimiter.
        const std::size_t hold = delim.size() - 1;
        // With boundary "XyZ" the delimiter "\r\n--XyZ" has 7 bytes, so the last 6 are held back:
        // of 10 unread bytes, 4 go out. At the end of the body nothing can follow, and the tail
        // goes out too.
        safe = buf.size() > hold ? std::max(pos, buf.size() - hold) : pos;
        if (eof) safe = buf.size();
      }
      if (safe > pos) {
        // Returns as soon as there is something to give, so a short count does not mean the part
        // is over.
        const std::size_t n = std::min(out.size(), safe - pos);
        std::copy_n(buf.data() + pos, n, out.data());
        pos += n;
        partBytes += n;
        return n;
      }
      if (atBoundary) {
        partDone = true;
        // The line end before the dashes belongs to the delimiter, not to the content, and is
        // skipped.
        pos = idx + nl.size();  // at "--boundary"
        return std::size_t{0};
      }
      // Reached once the remaining bytes have been handed out, so a truncated part yields its
      // content first and the error on the following call.
      if (eof) return Fail("multipart: NextPart: unexpected EOF");
      if (avail().size() > kMaxLookahead) return Fail("multipart: boundary line too long");
      if (auto st = fill(); !st) return Fail(st.error());
    }
  }

  Result<Header> readHeader() {
    Header h;
    std::size_t total = 0;
    std::string last;
    for (;;) {
      auto line = readLine();
      if (!line) return Fail(line.error());
      total += line->size();
      if (total > kMaxHeaderBlock) return Fail("multipart: message too large");
      // A header has to close with an empty line; a last line without "\n" means the body broke
      // off inside it.
      if (line->empty() || line->back() != '\n') return Fail("multipart: NextPart: unexpected EOF");
      std::string_view l = *line;
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return h;
      if (l.front() == ' ' || l.front() == '\t') {
        if (last.empty()) return Fail("multipart: malformed MIME header");
        auto vals = h.values(last);
        // A line starting with a blank continues the latest field: its text is joined to that
        // field's last value with one space.
        std::string joined = std::string(vals.back()) + " " + std::string(trimSpace(l));
        h.del(last);
        for (std::size_t i = 0; i + 1 < vals.size(); ++i) h.add(last, std::string(vals[i]));
        h.add(last, std::move(joined));
        continue;
      }
      const auto colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0 || !validHeaderFieldName(l.substr(0, colon)))
        return Fail(fmt::format("multipart: malformed MIME header line: {}", std::string(l)));
      last = canonicalHeaderKey(l.substr(0, colon));
      h.add(last, std::string(trimSpace(l.substr(colon + 1))));
    }
  }
};

MultipartReader::MultipartReader(Source source, std::string boundary)
    : s_(std::make_unique<State>()) {
  s_->source = std::move(source);
  s_->dashBoundary = "--" + boundary;
}

MultipartReader::~MultipartReader() = default;

Result<std::optional<MultipartReader::Part>> MultipartReader::nextPart() {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  if (s.finished) return std::optional<Part>{};
  // The unread rest has to be consumed first, or its content would be taken for delimiter lines.
  if (s.inPart) {
    std::array<char, 16384> scratch;
    for (;;) {
      auto n = s.readBody(scratch);
      if (!n) return s.fail(Error::wrap("multipart: NextPart", n.error()));
      if (*n == 0) break;
    }
    s.inPart = false;
  }
  bool expectNewPart = false;
  for (;;) {
    auto line = s.readLine();
    if (!line) return s.fail(Error::wrap("multipart: NextPart", line.error()));
    if (line->empty()) {
      if (s.eof) return s.fail(Error("multipart: NextPart: EOF"));
      continue;
    }
    if (s.isBoundaryLine(*line)) {
      if (++s.partsRead > kMaxParts) return s.fail(Error("multipart: message too large"));
      auto header = s.readHeader();
      if (!header) return s.fail(header.error());
      Part p;
      p.header = std::move(*header);
      // A missing or unparsable disposition is no error: the part is returned with both names
      // empty.
      if (auto cd = p.header.get("Content-Disposition"); !cd.empty()) {
        if (auto mt = parseMediaType(cd); mt && mt->type == "form-data") {
          if (auto it = mt->params.find("name"); it != mt->params.end()) p.formName = it->second;
          if (auto it = mt->params.find("filename"); it != mt->params.end()) p.fileName = it->second;
        }
      }
      s.inPart = true;
      // readBody relies on this reset: partBytes at zero lets it recognise a delimiter directly
      // after the header.
      s.partDone = false;
      s.partBytes = 0;
      return std::optional<Part>(std::move(p));
    }
    if (s.isFinalBoundary(*line)) {
      // Whatever follows the closing line is left unread, in the buffer or in the source.
      s.finished = true;
      return std::optional<Part>{};
    }
    if (expectNewPart)
      return s.fail(Error(fmt::format("multipart: expecting a new Part; got line {}", quote(*line))));
    if (s.partsRead == 0) continue;  // the preamble
    if (*line == s.nl) {
      expectNewPart = true;
      continue;
    }
    return s.fail(Error(fmt::format("multipart: unexpected line in Next(): {}", quote(*line))));
  }
}

Result<std::size_t> MultipartReader::read(std::span<char> buf) {
  State& s = *s_;
  if (s.err) return Fail(*s.err);
  // Before the first part and after the closing boundary there is no body, which reads as 0 bytes.
  if (!s.inPart) return std::size_t{0};
  auto n = s.readBody(buf);
  if (!n) return s.fail(n.error());
  return n;
}

}  // namespace halvo::platform::http
