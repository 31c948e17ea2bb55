/*
 * Checks RespReader and appendCommand on literal wire bytes, with no server involved. The two
 * tests of reply types send a wire through readAll, which feeds it in pieces of a fixed size and
 * drains the reader after each one, so the same expectations must hold wherever the stream is cut.
 * The large-reply test drives the reader itself with pieces of random size, and the malformed
 * cases each start a fresh reader, because a reader that has failed cannot be used again. The last
 * test compares encoder output byte for byte.
 */
#include "platform/redis/resp.h"

#include <gtest/gtest.h>

#include <random>

namespace halvo::platform::redis {
namespace {

using Type = Reply::Type;

// Feeds `wire` in pieces of `step` bytes and collects every reply.
std::vector<Reply> readAll(std::string_view wire, size_t step) {
  RespReader r;
  std::vector<Reply> out;
  for (size_t i = 0; i < wire.size(); i += step) {
    r.feed(wire.substr(i, step));
    // One piece can complete several replies or none, so the reader is drained until it asks for
    // more bytes. An error leaves the loop too, before the empty result could be dereferenced.
    for (;;) {
      auto next = r.next();
      EXPECT_TRUE(next.has_value()) << next.error().message();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  // Nothing may be left over: a reader that returned the right replies but failed to consume a
  // trailing CRLF would be caught here.
  EXPECT_EQ(r.buffered(), 0u);
  return out;
}

TEST(RespReader, ParsesEveryReplyTypeWhateverThePieceSize) {
  std::string wire =
      "+OK\r\n"
      "-ERR wrong\r\n"
      ":-42\r\n"
      "$7\r\nhe\r\nl_o\r\n"
      "$0\r\n\r\n"
      "$-1\r\n"
      "*-1\r\n"
      "*0\r\n"
      "*3\r\n*2\r\n:1\r\n$1\r\na\r\n*0\r\n+x\r\n"
      ":7\r\n";
  // The NUL is patched in afterwards because building the string from a bare literal would stop at
  // the first NUL and lose the rest of the wire.
  wire[wire.find('_')] = '\0';  // a binary byte inside the bulk string
  // The whole wire at once makes one feed yield ten replies; a step of 1 cuts inside every CRLF
  // and every length, and 2 and 7 move the cuts to other places.
  for (size_t step : {wire.size(), size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(step);
    auto replies = readAll(wire, step);
    ASSERT_EQ(replies.size(), 10u);
    EXPECT_EQ(replies[0].type, Type::kStatus);
    EXPECT_EQ(replies[0].str, "OK");
    EXPECT_EQ(replies[1].type, Type::kError);
    EXPECT_EQ(replies[1].str, "ERR wrong");
    EXPECT_EQ(replies[2].integer, -42);
    EXPECT_EQ(replies[3].type, Type::kBulk);
    // The explicit length keeps the NUL: h, e, CR, LF, l, NUL, o make 7 bytes. The CRLF in the
    // body also shows that the length, not a line end, delimits a bulk string.
    EXPECT_EQ(replies[3].str, std::string("he\r\nl\0o", 7));
    EXPECT_EQ(replies[4].type, Type::kBulk);
    EXPECT_EQ(replies[4].str, "");
    EXPECT_TRUE(replies[5].isNil());
    EXPECT_TRUE(replies[6].isNil());
    EXPECT_EQ(replies[7].type, Type::kArray);
    EXPECT_TRUE(replies[7].elements.empty());
    const Reply& nested = replies[8];
    ASSERT_EQ(nested.elements.size(), 3u);
    ASSERT_EQ(nested.elements[0].elements.size(), 2u);
    EXPECT_EQ(nested.elements[0].elements[0].integer, 1);
    EXPECT_EQ(nested.elements[0].elements[1].str, "a");
    EXPECT_EQ(nested.elements[1].type, Type::kArray);
    EXPECT_EQ(nested.elements[2].str, "x");
    EXPECT_EQ(replies[9].integer, 7);
  }
}

TEST(RespReader, ParsesTheResp3TypesOfAnInvalidationConnection) {
  // HELLO's map, an invalidation push between two replies, a flush push (null keys), and the
  // scalar types.
  const std::string wire =
      "%2\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n"
      ">2\r\n$10\r\ninvalidate\r\n*2\r\n$6\r\nsess:a\r\n$3\r\nu:b\r\n"
      "+PONG\r\n"
      ">2\r\n$10\r\ninvalidate\r\n_\r\n"
      "#t\r\n#f\r\n,1.5\r\n(12345678901234567890\r\n!5\r\nERR x\r\n=8\r\ntxt:some\r\n"
      "~2\r\n:1\r\n:2\r\n%0\r\n";
  for (size_t step : {wire.size(), size_t{1}, size_t{3}}) {
    SCOPED_TRACE(step);
    auto replies = readAll(wire, step);
    ASSERT_EQ(replies.size(), 12u);
    ASSERT_EQ(replies[0].type, Type::kMap);
    // The header %2 counts pairs, so the flat element list holds 4 entries, with keys at even
    // indexes and values at odd ones.
    ASSERT_EQ(replies[0].elements.size(), 4u);
    EXPECT_EQ(replies[0].elements[2].str, "proto");
    EXPECT_EQ(replies[0].elements[3].integer, 3);
    ASSERT_EQ(replies[1].type, Type::kPush);
    ASSERT_EQ(replies[1].elements.size(), 2u);
    EXPECT_EQ(replies[1].elements[0].str, "invalidate");
    ASSERT_EQ(replies[1].elements[1].elements.size(), 2u);
    EXPECT_EQ(replies[1].elements[1].elements[1].str, "u:b");
    EXPECT_EQ(replies[2].str, "PONG");
    ASSERT_EQ(replies[3].type, Type::kPush);
    EXPECT_TRUE(replies[3].elements[1].isNil());
    EXPECT_EQ(replies[4].integer, 1);
    EXPECT_EQ(replies[5].integer, 0);
    EXPECT_EQ(replies[6].str, "1.5");
    // This number is above the int64_t maximum of 9223372036854775807, so only its text can carry
    // it unchanged.
    EXPECT_EQ(replies[7].str, "12345678901234567890");
    EXPECT_EQ(replies[8].type, Type::kError);
    EXPECT_EQ(replies[8].str, "ERR x");
    EXPECT_EQ(replies[9].type, Type::kBulk);
    // The declared length of 8 covers the four bytes of "txt:" as well as the four of "some"; only
    // the latter remain.
    EXPECT_EQ(replies[9].str, "some");
    EXPECT_EQ(replies[10].type, Type::kArray);
    EXPECT_EQ(replies[10].elements.size(), 2u);
    EXPECT_EQ(replies[11].type, Type::kMap);
    EXPECT_TRUE(replies[11].elements.empty());
  }
}

TEST(RespReader, LargeRepliesArriveInRandomPieces) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed gives the same payload and the same cuts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  std::string wire = "*2\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n*5000\r\n";
  for (int i = 0; i < 5000; ++i) wire += "$3\r\nkey\r\n";

  RespReader r;
  std::optional<Reply> got;
  for (size_t i = 0; i < wire.size();) {
    size_t n = 1 + rng() % 70000;
    r.feed(std::string_view(wire).substr(i, n));
    i += n;
    // One call per feed is enough, since the wire holds a single top-level reply: an outer array
    // of the big string and an array of 5000 keys.
    auto next = r.next();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    if (*next) {
      // i has already moved past the piece just fed, so a reply seen while i is still below the
      // wire's size would have been returned before its last bytes arrived.
      EXPECT_GE(i, wire.size());
      got = std::move(**next);
    }
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->elements.size(), 2u);
  EXPECT_EQ(got->elements[0].str, big);
  EXPECT_EQ(got->elements[1].elements.size(), 5000u);
}

TEST(RespReader, MalformedStreamsAreProtocolErrors) {
  std::string deep;
  // 40 levels exceed kMaxDepth, which is 32, although the innermost element is valid.
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  struct Case {
    std::string wire;
    std::string want;
  } cases[] = {
      {"?what\r\n", "protocol error: unexpected reply type byte 0x3f"},
      {"|1\r\n", "protocol error: unexpected reply type byte 0x7c"},  // an attribute
      {"_x\r\n", "protocol error: bad null"},
      {"#x\r\n", "protocol error: bad boolean"},
      {"=3\r\ntxt\r\n", "protocol error: bad verbatim string"},
      {"%x\r\n", "protocol error: bad array length"},
      {">-1\r\n", "protocol error: bad array length"},
      {"\r\n", "protocol error: empty line"},
      {":1.5\r\n", "protocol error: bad integer"},
      {"$abc\r\n", "protocol error: bad bulk string length"},
      {"$-2\r\n", "protocol error: bad bulk string length"},
      {"$600000000\r\n", "protocol error: bad bulk string length"},
      {"$3\r\nabcd\r\n", "protocol error: bulk string not ended by CRLF"},
      {"*x\r\n", "protocol error: bad array length"},
      {deep, "protocol error: replies nested too deep"},
  };
  for (const Case& c : cases) {
    // Several cases sit next to a valid form: -1 is a nil length for $ and * but not for >, and
    // 600000000 is over the limit of 536870912 bytes, so it is refused from the header without
    // waiting for a body.
    SCOPED_TRACE(c.wire);
    RespReader r;
    r.feed(c.wire);
    auto next = r.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), c.want);
    // The stream stays failed: nothing after the fault can be trusted.
    r.feed("+OK\r\n");
    EXPECT_FALSE(r.next().has_value());
  }
}

TEST(RespEncoding, ArgumentsAreBulkStringsWhateverTheyHold) {
  std::string out;
  std::string_view args[] = {"SET", "k ey\r\n*1", std::string_view("\0v", 2), ""};
  appendCommand(out, args);
  // The second argument contains what looks like a CRLF and a new array header, yet is just 8
  // counted bytes. The length of 41 is needed because the expected text contains a NUL.
  EXPECT_EQ(out, std::string("*4\r\n$3\r\nSET\r\n$8\r\nk ey\r\n*1\r\n$2\r\n\0v\r\n$0\r\n\r\n", 41));
}

}  // namespace
}  // namespace halvo::platform::redis
