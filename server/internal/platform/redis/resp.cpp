#include "platform/redis/resp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace halvo::platform::redis {
namespace {

// Array lengths beyond this cannot come from a sane server and would only make us allocate.
constexpr int64_t kMaxArrayLen = int64_t{1} << 32;
// Elements reserved up front; the rest grow as they arrive, so a lying header costs nothing.
constexpr int64_t kMaxReserve = 1024;
constexpr size_t kCompactAfter = 64 * 1024;

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::unexpected<Error> protocolError(std::string_view what) {
  return Fail(fmt::format("protocol error: {}", what));
}

}  // namespace

void appendCommand(std::string& out, std::span<const std::string_view> args) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (std::string_view a : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out.append(a);
    out.append("\r\n");
  }
}

void RespReader::feed(std::string_view bytes) { buf_.append(bytes); }

// The header line starting at pos_, without its CRLF; nullopt while its CRLF has not arrived.
Result<std::optional<std::string_view>> RespReader::line() {
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  size_t from = lineScanned_ > 0 ? lineScanned_ - 1 : 0;  // a '\r' may end the scanned part
  size_t end = rest.find("\r\n", from);
  if (end == std::string_view::npos) {
    if (rest.size() > static_cast<size_t>(kMaxBulkBytes)) return protocolError("line too long");
    lineScanned_ = rest.size();
    return std::nullopt;
  }
  lineScanned_ = end;  // found: the next look is immediate
  if (end == 0) return protocolError("empty line");
  return rest.substr(0, end);
}

Result<std::optional<std::string_view>> RespReader::blob(int64_t n, size_t headerBytes) {
  size_t len = static_cast<size_t>(n);
  if (buf_.size() - pos_ < headerBytes + len + 2) return std::nullopt;
  const char* data = buf_.data() + pos_ + headerBytes;
  if (data[len] != '\r' || data[len + 1] != '\n')
    return protocolError("bulk string not ended by CRLF");
  return std::string_view(data, len);
}

Result<std::optional<Reply>> RespReader::element(int64_t& arrayLen) {
  auto ln = line();
  if (!ln) return std::unexpected(ln.error());
  if (!*ln) return std::nullopt;
  std::string_view header = **ln;
  char type = header[0];
  std::string_view body = header.substr(1);
  size_t headerBytes = header.size() + 2;

  Reply r;
  switch (type) {
    case '+':
    case '-':
      r.type = type == '+' ? Reply::Type::kStatus : Reply::Type::kError;
      r.str.assign(body);
      break;
    case ':': {
      auto v = parseInt(body);
      if (!v) return protocolError("bad integer");
      r.type = Reply::Type::kInteger;
      r.integer = *v;
      break;
    }
    case '_':
      if (!body.empty()) return protocolError("bad null");
      r.type = Reply::Type::kNil;
      break;
    case '#':
      if (body != "t" && body != "f") return protocolError("bad boolean");
      r.type = Reply::Type::kInteger;
      r.integer = body == "t" ? 1 : 0;
      break;
    case ',':
    case '(':
      if (body.empty()) return protocolError("bad number");
      r.type = Reply::Type::kBulk;
      r.str.assign(body);
      break;
    case '$':
    case '!':
    case '=': {
      auto n = parseInt(body);
      const int64_t least = type == '$' ? -1 : 0;
      if (!n || *n < least || *n > kMaxBulkBytes) return protocolError("bad bulk string length");
      if (*n == -1) {
        r.type = Reply::Type::kNil;
        break;
      }
      auto data = blob(*n, headerBytes);
      if (!data) return std::unexpected(data.error());
      if (!*data) return std::nullopt;
      std::string_view text = **data;
      if (type == '=') {
        // "txt:" or "mkd:": the format, then the text.
        if (text.size() < 4 || text[3] != ':') return protocolError("bad verbatim string");
        text.remove_prefix(4);
      }
      r.type = type == '!' ? Reply::Type::kError : Reply::Type::kBulk;
      r.str.assign(text);
      headerBytes += static_cast<size_t>(*n) + 2;
      break;
    }
    case '*':
    case '~':
    case '%':
    case '>': {
      auto n = parseInt(body);
      const int64_t least = type == '*' ? -1 : 0;
      if (!n || *n < least || *n > kMaxArrayLen) return protocolError("bad array length");
      if (*n == -1) {
        r.type = Reply::Type::kNil;
        break;
      }
      r.type = type == '%'   ? Reply::Type::kMap
               : type == '>' ? Reply::Type::kPush
                             : Reply::Type::kArray;
      arrayLen = type == '%' ? *n * 2 : *n;
      break;
    }
    default:
      return protocolError(
          fmt::format("unexpected reply type byte 0x{:02x}", static_cast<unsigned char>(type)));
  }
  pos_ += headerBytes;
  lineScanned_ = 0;
  return r;
}

Result<std::optional<Reply>> RespReader::next() {
  if (broken_) return protocolError("stream already failed");
  auto fail = [this](const Error& e) {
    broken_ = true;
    return std::unexpected(e);
  };
  auto compact = [this] {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > kCompactAfter && pos_ > buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  };

  for (;;) {
    int64_t arrayLen = 0;
    auto el = element(arrayLen);
    if (!el) return fail(el.error());
    if (!*el) {
      compact();
      return std::nullopt;
    }
    Reply r = std::move(**el);
    if (r.isAggregate() && arrayLen > 0) {
      if (stack_.size() >= kMaxDepth) return fail(Error("protocol error: replies nested too deep"));
      Frame f;
      f.array = std::move(r);
      f.missing = arrayLen;
      f.array.elements.reserve(static_cast<size_t>(std::min(arrayLen, kMaxReserve)));
      stack_.push_back(std::move(f));
      continue;
    }
    // A finished value: hand it to the array waiting for it, closing every array it completes.
    bool open = false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.array.elements.push_back(std::move(r));
      if (--top.missing > 0) {
        open = true;
        break;
      }
      r = std::move(top.array);
      stack_.pop_back();
    }
    if (open) continue;
    compact();
    return r;
  }
}

}  // namespace halvo::platform::redis
