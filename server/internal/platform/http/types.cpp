/*
 * Parses request targets, queries and escapes into values, hands out a request's body under a byte
 * cap, and writes responses. Request::make splits a target, decodes its path and passes the query
 * to parseQuery, which fills a Values. Header keeps its fields in one list and matches names
 * without regard to ASCII case. Body reads go through readBody, which carries the remaining
 * allowance from one call to the next. On the response side a status is committed before any body
 * bytes, so sendFrom and the recorder commit 200 themselves when none was given. The heldBytes
 * methods estimate the heap memory these values occupy.
 */
#include "platform/http/types.h"

#include <algorithm>
#include <array>
#include <bit>

namespace halvo::platform::http {
namespace {

// RFC 7230 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases. The
  // neighbours stay out: '@' becomes 0x60 and '[' becomes 0x7B, each just outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The -1 for a non-digit lets unescape validate both digits before it does arithmetic with them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and does not look again at what it produced: "%2541" gives "%41", not "A".
// The first bad escape fails the whole string.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test must come first, as it keeps the two digit lookups in range. For "%2" at i
      // = 0, 0 + 2 >= 2 holds and the escape is rejected.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      // "%41" gives 4 * 16 + 1 = 65, 'A'. Any byte can come out, including NUL and '/'.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The views refer to string literals, so they stay valid for the life of the program. A code not
// listed gives an empty view, which the caller has to allow for.
std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Folds only A-Z, whatever the locale; bytes above 0x7F must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool validHeaderFieldName(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the others:
// "content-TYPE" becomes "Content-Type". A name with any non-token character is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The two differ only in '+': a query reads it as a space, a path keeps it literally.
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// `keep` is asked first, so a character it accepts is never escaped, not even a space.
template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex. 0xE9
  // becomes "%E9".
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

// A literal '+' is not unreserved and becomes "%2B", which keeps it distinct from the '+' written
// for a space; queryUnescape restores both.
std::string queryEscape(std::string_view s) { return escape(s, true, unreserved); }

// '/' is escaped too, so the result fits within a single path segment: "a/b c" becomes
// "a%2Fb%20c".
std::string pathEscape(std::string_view s) {
  return escape(s, false, [](unsigned char c) {
    return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

// ---- Header ----

std::string_view Header::get(std::string_view name) const {
  // The first match wins. A missing field and an empty one both give an empty view; has() tells
  // them apart. The view points into the stored field, so it must not outlive a change to that
  // field.
  for (const auto& f : fields_) {
    if (asciiEqualFold(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (asciiEqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return asciiEqualFold(f.name, name); });
}

// Leaves exactly one field of this name. The first match keeps its place and its stored spelling
// and takes the new value; later duplicates are removed.
void Header::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return asciiEqualFold(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back(Field{canonicalHeaderKey(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  // Starting at it + 1 spares the field just updated, which would match the name as well.
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const Field& f) { return asciiEqualFold(f.name, name); }),
                fields_.end());
}

// Does not look for an existing field, so repeated names build up in order of arrival, as values()
// returns them.
void Header::add(std::string_view name, std::string value) {
  fields_.push_back(Field{canonicalHeaderKey(name), std::move(value)});
}

void Header::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return asciiEqualFold(f.name, name); }),
                fields_.end());
}

// ---- Values ----

std::string_view Values::get(std::string_view key) const {
  auto it = m_.find(key);
  // The emptiness test guards front(), which is undefined on an empty vector.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

// The span refers to the map's own vector, so adding to or deleting this key can invalidate it.
std::span<const std::string> Values::values(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

bool Values::has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::add(std::string key, std::string value) {
  m_[std::move(key)].push_back(std::move(value));
}

void Values::set(std::string key, std::string value) {
  auto& v = m_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Values of one key stay in the order they were added: "a" with "1" and "x y" gives "a=1&a=x+y". A
// key without values writes nothing.
std::string Values::encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = queryEscape(key);
    for (const auto& v : values) {
      // Every pair writes at least "=", so an empty `out` can only mean that no pair has been
      // written yet.
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(queryEscape(v));
    }
  }
  return out;
}

// A malformed pair is skipped and the others are kept. "a=1&b;c&d=%zz&e" yields a = "1" and e =
// "", and the error reported is the one for the semicolon, since only the first is noted.
// `firstError` may be null; if it already holds an error, that one stays.
Values parseQuery(std::string_view raw, std::optional<Error>* firstError) {
  Values out;
  auto note = [&](Error e) {
    if (firstError != nullptr && !firstError->has_value()) *firstError = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // `raw` moves on before any `continue` below; otherwise a skipped pair would be parsed again
    // forever.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Checked before decoding, so an escaped semicolon ("%3B") is accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first '=' only: "a=b=c" is key "a" with value "b=c".
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = queryUnescape(k);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = queryUnescape(v);
    if (!value) {
      note(value.error());
      continue;
    }
    out.add(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- Request ----

namespace {

// Serves an in-memory body piecewise. pos_ never passes the end of s_, so the subtraction in read
// cannot wrap, and a read at the end returns 0.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Accepts "*", a target starting with '/', and an absolute http or https URL; anything else,
// including an empty target, fails. "/a%2Fb?x=1" gives raw path "/a%2Fb", path "/a/b" and raw
// query "x=1"; only the raw path still shows that the second slash was escaped.
Result<Request> Request::make(std::string method, std::string_view target, std::string body) {
  Request r;
  r.method_ = std::move(method);
  std::string_view rest = target;
  if (target == "*") {
    r.rawPath_ = r.path_ = "*";
    rest = {};
  } else if (!target.empty() && target.front() == '/') {
    // origin-form
  } else if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    rest = target.substr(target.find("//") + 2);
    size_t end = rest.find_first_of("/?");
    r.host_ = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (r.host_.empty()) return Fail("malformed request target");
  } else {
    return Fail("malformed request target");
  }
  if (!rest.empty()) {
    size_t q = rest.find('?');
    r.rawPath_ = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery_ = std::string(rest.substr(q + 1));
    auto decoded = pathUnescape(r.rawPath_);
    if (!decoded) return Fail(decoded.error());
    r.path_ = std::move(*decoded);
    // Query errors are dropped here: a bad pair goes missing from query_, while a bad escape in
    // the path fails the request.
    if (!r.rawQuery_.empty()) r.query_ = parseQuery(r.rawQuery_);
  }
  // The size must be taken before the body is moved away below. An empty body leaves body_ null,
  // which readBody reports as the end.
  r.contentLength_ = body.size();
  if (!body.empty()) r.body_ = std::make_shared<StringBody>(std::move(body));
  return r;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Replaces an existing value, so each name occurs once and pathValue's first match is the only
// one.
void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

// Rounds a request up to an allocation size class. Up to 128 the classes are 8 and the multiples
// of 16; above that, each doubling is split into four steps. For 129, bit_floor(128) / 4 = 32,
// giving 160; for 257 the step is 64, giving 320.
size_t allocatedSize(size_t n) noexcept {
  if (n == 0) return 0;
  if (n <= 8) return 8;
  if (n <= 128) return (n + 15) / 16 * 16;
  const size_t step = std::bit_floor(n - 1) / 4;
  return (n + step - 1) / step * step;
}

// A capacity no larger than an empty string's means the text sits inside the string object and
// costs no heap. Otherwise one byte is added for the terminator: capacity 40 asks for 41 and
// counts as 48.
size_t heldByText(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? allocatedSize(s.capacity() + 1) : 0;
}

// Uses capacity rather than size, because spare slots occupy memory too.
size_t Header::heldBytes() const {
  size_t n = allocatedSize(fields_.capacity() * sizeof(Field));
  for (const auto& f : fields_) n += heldByText(f.name) + heldByText(f.value);
  return n;
}

// Counts heap memory only: neither the Request object itself nor its body reader is included.
size_t Request::heldBytes() const {
  // A tree node of the query: its links and colour beside the key and its values' vector.
  const size_t kQueryNode = allocatedSize(4 * sizeof(void*) + sizeof(Values::Map::value_type));
  size_t n = heldByText(method_) + heldByText(rawPath_) + heldByText(path_) +
             heldByText(rawQuery_) + heldByText(remoteAddr_) + heldByText(host_);
  for (const auto& [key, values] : query_) {
    n += kQueryNode + heldByText(key) + allocatedSize(values.capacity() * sizeof(std::string));
    for (const auto& v : values) n += heldByText(v);
  }
  n += header_.heldBytes();
  n += allocatedSize(pathValues_.capacity() * sizeof(pathValues_[0]));
  for (const auto& [k, v] : pathValues_) n += heldByText(k) + heldByText(v);
  return n;
}

void Request::setBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }

// Can only tighten the cap. It is compared with what is left, not with the original limit: with 10
// bytes left, a call with 100 changes nothing.
void Request::setBodyLimit(uint64_t maxBytes) {
  if (!bodyLeft_ || maxBytes < *bodyLeft_) bodyLeft_ = maxBytes;
}

// Returns 0 at the end of the body, and also for an empty buffer. Once the cap has been exceeded,
// every later call fails.
Result<size_t> Request::readBody(std::span<char> buf) {
  if (bodyOverCap_) return Fail(ErrBodyTooLarge);
  if (!body_ || buf.empty()) return size_t{0};
  if (!bodyLeft_) return body_->read(buf);
  // Ask for one byte more than the cap allows, so that a body that runs past the cap is
  // noticed; the bytes within the cap are handed out first, the error on the next read.
  if (buf.size() - 1 > *bodyLeft_) buf = buf.first(*bodyLeft_ + 1);
  // With 5 bytes left and a 16-byte buffer, 6 are requested. Getting 5 or fewer just lowers the
  // allowance; getting 6 returns 5 and makes the next call fail. The sixth byte is in the buffer
  // but is not counted.
  auto n = body_->read(buf);
  if (!n) return n;
  if (*n <= *bodyLeft_) {
    *bodyLeft_ -= *n;
    return n;
  }
  size_t allowed = *bodyLeft_;
  *bodyLeft_ = 0;
  bodyOverCap_ = true;
  // With no allowance left there is nothing to hand out first, and returning 0 would look like a
  // normal end of body.
  if (allowed == 0) return Fail(ErrBodyTooLarge);
  return allowed;
}

// A body of exactly maxBytes succeeds; one byte more fails and discards what was collected. The
// cap stays on the request afterwards.
Result<std::string> Request::readAllBody(uint64_t maxBytes) {
  setBodyLimit(maxBytes);
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = readBody(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
  }
}

// ---- ResponseWriter ----

void ResponseWriter::sendFrom(std::unique_ptr<BodySource> body) {
  // From here on, each path calls done() exactly once, with the outcome; a null body is simply
  // ignored.
  if (!body) return;
  if (!wroteHeader()) WriteHeader(200);
  const int code = status();
  // These statuses carry no body, so the source is finished successfully without being read.
  if (code / 100 == 1 || code == 204 || code == 304) {
    body->done(Ok());
    return;
  }
  for (;;) {
    auto piece = body->next(64 * 1024);
    if (!piece) {
      // Part of the body may have gone out: only a broken answer tells the client so.
      Abort();
      body->done(Fail(piece.error()));
      return;
    }
    // An empty piece is the source's end marker, so a source must not return one while it still
    // has data.
    if (piece->empty()) break;
    if (auto st = write(*piece); !st) {
      body->done(st);
      return;
    }
  }
  body->done(Ok());
}

// ---- ResponseRecorder ----

void refuseBusy(ResponseWriter& w) {
  // Headers are set before WriteHeader because the recorder copies them at that moment; later
  // changes would not reach sent_.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Retry-After", "1");
  w.WriteHeader(503);
  (void)w.write("503 Service Unavailable");
}

// The first call wins, with code_ == 0 meaning that no status is committed yet. A code outside
// 100-999 is recorded as 500.
void ResponseRecorder::WriteHeader(int code) {
  if (code_ != 0) return;
  code_ = (code < 100 || code > 999) ? 500 : code;
  sent_ = header_;
}

// Even an empty write commits 200 when no status was set. An abort is tested first, so a write
// after it commits nothing.
Status ResponseRecorder::write(std::string_view data) {
  if (aborted_) return Fail(ErrAbortedResponse);
  if (code_ == 0) WriteHeader(200);
  if (code_ / 100 == 1 || code_ == 204 || code_ == 304) return Fail(ErrBodyNotAllowed);
  body_.append(data);
  return Ok();
}

// Flushing commits the header as well, so a handler that flushes before writing can no longer
// choose its status.
void ResponseRecorder::Flush() {
  if (code_ == 0) WriteHeader(200);
  flushed_ = true;
}

}  // namespace halvo::platform::http
