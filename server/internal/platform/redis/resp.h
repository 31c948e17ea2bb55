// RESP, the Redis wire format: the reply value, an incremental reply reader and the command
// encoder. Used by the Redis client (redis.h); kept apart so the wire format can be tested
// without a server. The reader takes RESP2 and the RESP3 types a connection switched with
// HELLO 3 receives (the invalidation connection of tracking.h is one).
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

// One reply. A nil bulk string ("$-1"), a nil array ("*-1") and the RESP3 null ("_") are all
// kNil. RESP3 types map onto the RESP2 ones where they carry the same thing: a blob error is a
// kError, a verbatim string a kBulk (its format prefix dropped), a boolean a kInteger (1 or 0),
// a double and a big number a kBulk of their text, a set a kArray. A map is a kMap whose
// elements alternate key and value; an out-of-band push (such as an invalidation message) is a
// kPush.
struct Reply {
  enum class Type : uint8_t { kStatus, kError, kInteger, kBulk, kNil, kArray, kMap, kPush };

  Type type = Type::kNil;
  std::string str;                   // kStatus, kError, kBulk
  int64_t integer = 0;               // kInteger
  std::vector<Reply> elements;  // kArray, kMap (key, value, key, value...), kPush

  bool isNil() const { return type == Type::kNil; }
  bool isAggregate() const {
    return type == Type::kArray || type == Type::kMap || type == Type::kPush;
  }
};

// Appends one command to `out` as a RESP array of bulk strings. Arguments are never spliced
// into an inline command text, so no byte of a key or value can change the command.
void appendCommand(std::string& out, std::span<const std::string_view> args);

// Reads replies from a byte stream fed in pieces of any size. A reply is returned once all of
// its bytes have arrived; partial replies are kept and completed by later feeds without
// re-reading what was already parsed.
//
// A malformed stream (unknown type byte, bad length, missing CRLF, a bulk string above
// kMaxBulkBytes, nesting deeper than kMaxDepth) is a protocol error, and so are the RESP3
// forms Redis never sends (attributes, streamed aggregates): the reader is then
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
  // Parses one element at pos_: a complete leaf or an aggregate's header (its element count
  // in `arrayLen`). nullopt: need more bytes.
  Result<std::optional<Reply>> element(int64_t& arrayLen);
  // The body of a length-prefixed string ($ ! =) of `n` bytes after a header of
  // `headerBytes`; nullopt: need more bytes.
  Result<std::optional<std::string_view>> blob(int64_t n, size_t headerBytes);
  Result<std::optional<std::string_view>> line();

  std::string buf_;
  size_t pos_ = 0;
  size_t lineScanned_ = 0;  // bytes after pos_ already searched for CRLF
  std::vector<Frame> stack_;
  bool broken_ = false;
};

}  // namespace halvo::platform::redis
