// RESP2, the Redis wire format: the reply value, an incremental reply reader and the command
// encoder. Used by the Redis client (redis.h); kept apart so the wire format can be tested
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform::redis {

// One RESP2 reply. A nil bulk string ("$-1") and a nil array ("*-1") are both kNil.
struct Reply {
  enum class Type : uint8_t { kStatus, kError, kInteger, kBulk, kNil, kArray };

  Type type = Type::kNil;
  std::string str;                   // kStatus, kError, kBulk
  int64_t integer = 0;               // kInteger
  std::vector<Reply> elements;  // kArray

  bool isNil() const { return type == Type::kNil; }
};

// Appends one command to `out` as a RESP array of bulk strings. Arguments are never spliced
// into an inline command text, so no byte of a key or value can change the command.
void appendCommand(std::string& out, std::span<const std::string_view> args);

// Reads replies from a byte stream fed in pieces of any size. A reply is returned once all of
// its bytes have arrived; partial replies are kept and completed by later feeds without
// re-reading what was already parsed.
//
// A malformed stream (unknown type byte, bad length, missing CRLF, a bulk string above
// kMaxBulkBytes, nesting deeper than kMaxDepth) is a protocol error: the reader is then
// unusable and the connection it reads must be closed.
class RespReader {
 public:
  // Redis's own ceiling for one bulk string (proto-max-bulk-len).
  static constexpr int64_t kMaxBulkBytes = int64_t{512} * 1024 * 1024;
  static constexpr size_t kMaxDepth = 32;

  void feed(std::string_view bytes);
  // The next complete reply, nullopt when more bytes are needed, or a protocol error.
  Result<std::optional<Reply>> next();
  // Bytes fed but not yet returned as part of a reply.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  struct Frame {
    Reply array;
    int64_t missing = 0;
  };
  // Parses one element at pos_: a complete leaf or an array header. nullopt: need more bytes.
  Result<std::optional<Reply>> element(int64_t& arrayLen);
  Result<std::optional<std::string_view>> line();

  std::string buf_;
  size_t pos_ = 0;
  size_t lineScanned_ = 0;  // bytes after pos_ already searched for CRLF
  std::vector<Frame> stack_;
  bool broken_ = false;
};

}  // namespace halvo::platform::redis
