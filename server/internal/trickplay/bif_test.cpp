// The BIF index reader as a table of files (valid ones, short ones, broken ones and ones past the
// limits), frame look-ups, the two-range read, the cached JSON, and a bounded random-input run.
#include "trickplay/bif.h"

#include <gtest/gtest.h>

#include <random>

namespace halvo::trickplay {
namespace {

using platform::Fail;
using platform::Result;

// None of the eight bytes is zero, so building the string from a C literal keeps them all; a zero
// byte would end it early.
const std::string kMagic = "\x89\x42\x49\x46\x0D\x0A\x1A\x0A";

// Appends v with its least significant byte first, the order the file format uses: 88 becomes 58
// 00 00 00. The cast keeps the low 8 bits of each shifted value.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A header for `count` frames followed by the given (timestamp, offset) index entries, as many
// as given (fewer than count + 1 makes a truncated index).
std::string bif(std::uint32_t count, std::uint32_t multiplier,
                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  std::string out = kMagic;
  put32(out, 0);  // version
  put32(out, count);
  put32(out, multiplier);
  // The magic and three integers make 20 bytes. Zero padding brings the header to 64, where index
  // entry 0 must begin.
  out.resize(64, '\0');
  for (auto [ts, off] : entries) {
    put32(out, ts);
    put32(out, off);
  }
  return out;
}

// A whole file: `sizes.size()` frames of those sizes, timestamps 0, 1, 2, ..., frames filled with
// their number.
std::string file(const std::vector<std::uint32_t>& sizes, std::uint32_t multiplier = 1000) {
  auto n = static_cast<std::uint32_t>(sizes.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  // The first frame starts right after the index: 64 header bytes plus n + 1 entries of 8 bytes,
  // so 96 for three frames. Sizes 10, 20 and 30 then give offsets 96, 106 and 126, and the end
  // marker 156.
  std::uint32_t at = n * 8 + 72;
  for (std::uint32_t i = 0; i < n; ++i) {
    entries.push_back({i, at});
    at += sizes[i];
  }
  // The extra entry gives the end of the last frame. Its timestamp takes no part in the interval,
  // which comes from the first two entries and only when there are at least two frames.
  entries.push_back({0xFFFFFFFF, at});
  std::string out = bif(n, multiplier, entries);
  // Appending exactly the sizes used above keeps the file's length equal to the last offset. The
  // letters start again at 'a' after 26 frames.
  for (std::uint32_t i = 0; i < n; ++i) out.append(sizes[i], static_cast<char>('a' + i % 26));
  return out;
}

TEST(ParseIndex, Files) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // expected error text; empty for success
    // Compared only when `error` is empty. Fields a case leaves out keep their defaults, so Width
    // and Height are expected to be 0.
    Index want = {};
  };
  // The offsets sit on the edge of the rules. An index of one frame ends at byte 80 and one of two
  // frames at 88, so 87 overlaps by one byte. A frame from 90 to 91 + 2 MiB is one byte too large.
  // Byte 64 + 3 × 8 + 4 is the offset half of entry 3; its replacement passes a length of 4
  // because the literal holds zero bytes. The largest multiplier times 2 still fits in 64 signed
  // bits, while its product with a timestamp step of 0xFFFFFFFF does not.
  const std::vector<Case> cases = {
      {"valid, three frames",
       file({10, 20, 30}),
       "",
       {.Count = 3, .IntervalMs = 1000, .Offsets = {96, 106, 126, 156}}},
      {"timestamps 0 and 10 at 1000 ms",
       bif(2, 1000, {{0, 88}, {10, 90}, {0, 95}}),
       "",
       {.Count = 2, .IntervalMs = 10000, .Offsets = {88, 90, 95}}},
      {"multiplier 0 reads as 1000",
       bif(2, 0, {{0, 88}, {3, 90}, {0, 95}}),
       "",
       {.Count = 2, .IntervalMs = 3000, .Offsets = {88, 90, 95}}},
      {"equal first timestamps: the multiplier",
       bif(2, 250, {{7, 88}, {7, 90}, {0, 95}}),
       "",
       {.Count = 2, .IntervalMs = 250, .Offsets = {88, 90, 95}}},
      {"falling first timestamps: the multiplier",
       bif(2, 250, {{9, 88}, {7, 90}, {0, 95}}),
       "",
       {.Count = 2, .IntervalMs = 250, .Offsets = {88, 90, 95}}},
      {"one frame: the multiplier",
       bif(1, 500, {{0, 80}, {0, 81}}),
       "",
       {.Count = 1, .IntervalMs = 500, .Offsets = {80, 81}}},
      {"no frames", bif(0, 0, {}), "", {.Count = 0, .IntervalMs = 1000}},
      {"equal neighbouring offsets accepted",
       bif(2, 1000, {{0, 88}, {1, 88}, {2, 99}}),
       "",
       {.Count = 2, .IntervalMs = 1000, .Offsets = {88, 88, 99}}},
      {"a frame of exactly 2 MiB",
       bif(1, 1000, {{0, 80}, {0, 80 + (2u << 20)}}),
       "",
       {.Count = 1, .IntervalMs = 1000, .Offsets = {80, 80 + (2 << 20)}}},
      // Only the index is read: frames beyond the bytes given are the range fetch's business.
      {"offsets past the end of the bytes",
       bif(1, 1000, {{0, 4000000000u}, {0, 4000000100u}}),
       "",
       {.Count = 1, .IntervalMs = 1000, .Offsets = {4000000000, 4000000100}}},
      {"interval at the top of the range",
       bif(2, 0xFFFFFFFF, {{0, 88}, {2, 90}, {0, 95}}),
       "",
       {.Count = 2, .IntervalMs = 2 * 4294967295LL, .Offsets = {88, 90, 95}}},
      {"63 bytes", std::string(63, '\0'), "trickplay: not enough bytes"},
      {"64 bytes, wrong first byte", "\x88" + bif(0, 0, {}).substr(1), "trickplay: not a bif file"},
      {"truncated index", bif(3, 1000, {{0, 96}, {1, 100}}), "trickplay: not enough bytes"},
      {"index cut in an entry", bif(1, 1000, {{0, 80}, {0, 90}}).substr(0, 78),
       "trickplay: not enough bytes"},
      {"first frame overlaps the index", bif(2, 1000, {{0, 87}, {1, 90}, {2, 95}}),
       "trickplay: not a bif file: first frame overlaps the index"},
      {"offsets going backwards", file({4, 4, 4, 4}).replace(64 + 3 * 8 + 4, 4, "\x01\0\0\0", 4),
       "trickplay: not a bif file: frame offsets go backwards at 3"},
      {"end marker before the last frame", bif(1, 1000, {{0, 80}, {0, 79}}),
       "trickplay: not a bif file: frame offsets go backwards at 1"},
      // Past the limits: refused from the header alone, before any more bytes are wanted.
      {"a hundred thousand and one frames", bif(100001, 1000, {}),
       "trickplay: not a bif file: too many frames (100001)"},
      {"a million frames", bif(1000000, 1000, {}),
       "trickplay: not a bif file: too many frames (1000000)"},
      {"2^32 - 1 frames", bif(0xFFFFFFFF, 1000, {}),
       "trickplay: not a bif file: too many frames (4294967295)"},
      {"a hundred thousand frames, header only", bif(100000, 1000, {}),
       "trickplay: not enough bytes"},
      {"a frame over 2 MiB", bif(2, 1000, {{0, 88}, {1, 90}, {2, 91 + (2u << 20)}}),
       "trickplay: not a bif file: frame 1 is larger than 2 MiB"},
      {"interval overflowing 64 bits", bif(2, 0xFFFFFFFF, {{0, 88}, {0xFFFFFFFF, 90}, {0, 95}}),
       "trickplay: not a bif file: frame interval out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseIndex(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // The two error kinds exclude each other: a short input may be worth a longer read, a
    // malformed one is not. Each failing case is therefore checked against both, so that a wrapped
    // fault matches ErrNotBIF and never ErrShort.
    bool short_ = c.error == "trickplay: not enough bytes";
    EXPECT_EQ(got.error().is(ErrShort), short_) << c.name;
    EXPECT_EQ(got.error().is(ErrNotBIF), !short_) << c.name;
  }
}

TEST(Index, FrameAndFrameAt) {
  // Four frames put the end of the index at 4 × 8 + 72 = 104, the lowest first offset allowed.
  // Frames 1 and 2 share offset 110, which makes frame 1 empty, and the timestamps 0 and 1 at 2000
  // ms give the interval.
  auto idx = ParseIndex(bif(4, 2000, {{0, 104}, {1, 110}, {2, 110}, {3, 130}, {4, 131}}));
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->Available());
  EXPECT_EQ(idx->IntervalMs, 2000);
  EXPECT_EQ(idx->Frame(0), (FrameRange{104, 110}));
  EXPECT_EQ(idx->Frame(1), std::nullopt);  // empty frame
  EXPECT_EQ(idx->Frame(3), (FrameRange{130, 131}));
  // Offset 4 exists, but it is only the end of frame 3, so the look-up must be bounded by Count
  // and not by the number of offsets.
  EXPECT_EQ(idx->Frame(4), std::nullopt);
  EXPECT_EQ(idx->Frame(-1), std::nullopt);
  EXPECT_EQ(idx->FrameAt(0), 0);
  // 3999 / 2000 rounds down to 1, and one millisecond later frame 2 begins. The position of
  // 1,000,000,000 ms would be frame 500,000 and is held at the last one, 3.
  EXPECT_EQ(idx->FrameAt(3999), 1);
  EXPECT_EQ(idx->FrameAt(4000), 2);
  EXPECT_EQ(idx->FrameAt(1'000'000'000), 3);
  EXPECT_EQ(idx->FrameAt(-1), 0);

  Index none = *ParseIndex(bif(0, 0, {}));
  EXPECT_FALSE(none.Available());
  EXPECT_EQ(none.Frame(0), std::nullopt);
  EXPECT_EQ(none.FrameAt(5000), 0);
  // A record that claims more frames than it has offsets is unavailable, never read past.
  Index odd{.Count = 3, .IntervalMs = 1000, .Offsets = {100, 200}};
  EXPECT_FALSE(odd.Available());
  // Offsets 100 and 200 would be enough for frame 0 alone, yet the whole index is refused because
  // Count 3 needs four offsets.
  EXPECT_EQ(odd.Frame(0), std::nullopt);
  EXPECT_EQ(odd.FrameAt(5000), 0);
  // The offsets are fine here; only the interval is 0, and the look-up must answer 0 instead of
  // dividing by it.
  EXPECT_EQ((Index{.Count = 1, .IntervalMs = 0, .Offsets = {80, 90}}).FrameAt(5000), 0);
}

// A file served by byte ranges, recording what was asked.
struct RangedFile {
  std::string bytes;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  // The returned function holds a pointer to this object, so the RangedFile must outlive it and
  // stay in place. Every call is recorded in `asked`, including those past the end.
  Fetch fetch() {
    return [this](std::int64_t first, std::int64_t last) -> Result<std::string> {
      asked.push_back({first, last});
      // substr throws when the start lies beyond the string, so a range past the end returns an
      // empty result first.
      if (first >= static_cast<std::int64_t>(bytes.size())) return std::string();
      // `last` is inclusive, hence the + 1. substr stops at the end of the string, which gives the
      // shorter answer a Fetch is allowed to return.
      return bytes.substr(static_cast<std::size_t>(first),
                          static_cast<std::size_t>(last - first + 1));
    };
  }
};

TEST(ReadIndex, OneRangeOrTwo) {
  // 8183 frames fit the first 64 KiB exactly; 9000 need a second range of 72,072 bytes.
  for (auto [frames, ranges] : {std::pair{8183, 1}, std::pair{9000, 2}, std::pair{3, 1}}) {
    // The 3-byte frames make the 8183-frame file longer than 64 KiB, so a single fetch there shows
    // that only the index decides: 8183 × 8 + 72 is 65,536.
    RangedFile f{file(std::vector<std::uint32_t>(static_cast<std::size_t>(frames), 3))};
    auto idx = ReadIndex(f.fetch());
    ASSERT_TRUE(idx) << frames << ": " << idx.error().message();
    EXPECT_EQ(idx->Count, frames);
    ASSERT_EQ(static_cast<int>(f.asked.size()), ranges) << frames;
    // The first range is the same for every file, even the three-frame one of 105 bytes, since the
    // count is not known before the header arrives.
    EXPECT_EQ(f.asked[0], (std::pair<std::int64_t, std::int64_t>{0, 65535}));
    if (ranges == 2) {
      // The second read starts again at 0 and covers the whole index. Its last byte is inclusive,
      // so 9000 frames end at 72,071, one less than the index length.
      EXPECT_EQ(f.asked[1], (std::pair<std::int64_t, std::int64_t>{0, frames * 8 + 71}));
    }
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::size_t fetches;
    platform::Error want;
  };
  // A second fetch is due only when the header is valid and asks for more than was read. 100,000
  // frames are within the limit and need 800,072 bytes, so the reader tries again, gets the same
  // 64 bytes and reports ErrShort. One byte is too little to learn any length from, so it stops
  // after one fetch.
  const std::vector<Case> cases = {
      {"not a BIF", "<html>not found</html>" + std::string(100, ' '), 1, ErrNotBIF},
      {"shorter than a header", "\x89", 1, ErrShort},
      // The header alone refuses the count: no second fetch of 34 GB.
      {"four billion frames", bif(0xFFFFFFFF, 1000, {}), 1, ErrNotBIF},
      {"a million frames", bif(1000000, 1000, {}), 1, ErrNotBIF},
      {"a hundred thousand frames of which the file holds none", bif(100000, 1000, {}), 2,
       ErrShort},
  };
  for (const auto& c : cases) {
    RangedFile f{c.bytes};
    auto idx = ReadIndex(f.fetch());
    ASSERT_FALSE(idx) << c.name;
    // Matched by kind and not by text, because the count errors wrap ErrNotBIF with a longer
    // message.
    EXPECT_TRUE(idx.error().is(c.want)) << c.name << ": " << idx.error().message();
    EXPECT_EQ(f.asked.size(), c.fetches) << c.name;
  }

  // A failed fetch comes back unchanged, from either range.
  const platform::Error refused("emby: status 404: no such file");
  EXPECT_EQ(
      ReadIndex([&](std::int64_t, std::int64_t) -> Result<std::string> { return Fail(refused); })
          .error()
          .message(),
      refused.message());
  // 9000 frames are needed so that a second range is asked for at all; the first call is served
  // normally and the second one fails.
  RangedFile big{file(std::vector<std::uint32_t>(9000, 3))};
  int calls = 0;
  auto second = ReadIndex([&](std::int64_t a, std::int64_t b) -> Result<std::string> {
    if (++calls == 2) return Fail(refused);
    return big.fetch()(a, b);
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), refused.message());
}

TEST(IndexJSON, RoundTripAndRefusals) {
  // Two frames put the index end at 88, so sizes 12 and 88 give offsets 88, 100 and 188. Width and
  // height are set by hand because ParseIndex leaves them 0.
  Index idx = *ParseIndex(file({12, 88}));
  idx.Width = 320;
  idx.Height = 180;
  EXPECT_EQ(EncodeIndex(idx),
            R"({"count":2,"intervalMs":1000,"width":320,"height":180,"offsets":[88,100,188]})");
  EXPECT_EQ(DecodeIndex(EncodeIndex(idx)), idx);
  // With no frames the multiplier 40 is the interval. The zero width and height are left out of
  // the JSON, while a zero count is still written.
  Index none = *ParseIndex(bif(0, 40, {}));
  EXPECT_EQ(EncodeIndex(none), R"({"count":0,"intervalMs":40,"offsets":null})");
  EXPECT_EQ(DecodeIndex(EncodeIndex(none)), none);

  // Apart from the malformed JSON and the wrong type, each value breaks one rule of ParseIndex.
  // Two frames need three offsets, starting at 88 or later and never falling. 4294967296 is one
  // more than 32 bits can hold, and a frame from 80 to 3,000,000 is over 2 MiB.
  for (std::string_view bad : {
           R"(not json)",
           R"([1,2])",
           R"({"count":"2","intervalMs":1000,"offsets":[88,100,188]})",
           R"({"count":2,"intervalMs":1000,"offsets":[88,100]})",
           R"({"count":2,"intervalMs":1000,"offsets":[88,100,99]})",
           R"({"count":2,"intervalMs":1000,"offsets":[80,100,188]})",
           R"({"count":2,"intervalMs":0,"offsets":[88,100,188]})",
           R"({"count":0,"intervalMs":1000,"offsets":[88]})",
           R"({"count":100001,"intervalMs":1000,"offsets":null})",
           R"({"count":1,"intervalMs":1000,"offsets":[80,4294967296]})",
           R"({"count":1,"intervalMs":1000,"offsets":[-80,80]})",
           R"({"count":1,"intervalMs":1000,"offsets":[80,3000000]})",
           R"({"count":-1,"intervalMs":1000,"offsets":null})",
       }) {
    EXPECT_FALSE(DecodeIndex(bad)) << bad;
  }
}

// Random damage to a valid file, and random bytes after the magic, never crash the reader; what it
// accepts keeps every limit and every look-up stays inside the index.
TEST(ParseIndex, RandomInputIsHandledSafely) {
  // The fixed seed makes every run produce the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(18);
  // Seven frames, one of them empty, put the end of the index at byte 128 and give a file of 1479
  // bytes.
  const std::string seed = file({40, 0, 300, 7, 1000, 2, 2}, 500);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    if (i % 5 == 0) {
      input = kMagic;
      // Lengths run from 8 to 207 bytes, so some inputs end inside the 64-byte header and others
      // reach into the index.
      input.resize(8 + rng() % 200);
      for (std::size_t k = 8; k < input.size(); ++k) input[k] = static_cast<char>(rng());
    } else {
      input = seed;
      for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
        std::size_t at = rng() % 140;  // the header and the index
        switch (rng() % 3) {
          case 0:
            input[at] = static_cast<char>(rng());
            break;
          case 1:
            input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
            break;
          default:
            input.resize(rng() % input.size());
        }
        // The next edit may touch any of the first 140 bytes, so a string cut below that ends the
        // edits. This also keeps the size above zero for the modulo in the truncating case.
        if (input.size() < 140) break;
      }
    }
    auto idx = ParseIndex(input);
    if (!idx) {
      ASSERT_TRUE(idx.error().is(ErrShort) || idx.error().is(ErrNotBIF)) << idx.error().message();
      continue;
    }
    ASSERT_GE(idx->Count, 0);
    ASSERT_LE(idx->Count, kMaxFrames);
    ASSERT_GE(idx->IntervalMs, 1);
    ASSERT_EQ(idx->Offsets.size(), idx->Count == 0 ? 0u : static_cast<std::size_t>(idx->Count) + 1);
    // Probes both sides of each bound. For an index without frames, Count - 1 is -1 and Count is
    // 0, and neither may yield a frame.
    for (std::int64_t n : {std::int64_t{-1}, std::int64_t{0}, idx->Count - 1, idx->Count,
                           static_cast<std::int64_t>(rng() % 10)}) {
      if (auto f = idx->Frame(n)) {
        ASSERT_LT(f->first, f->end);
        ASSERT_LE(f->end - f->first, kMaxFrameBytes);
        // Holds for every frame and not just the first, because the first offset lies after the
        // index and later ones never go backwards.
        ASSERT_GE(f->first, idx->Count * 8 + 72);
      }
    }
    std::int64_t at = idx->FrameAt(static_cast<std::int64_t>(rng() % 100000000));
    ASSERT_GE(at, 0);
    ASSERT_LE(at, std::max<std::int64_t>(idx->Count - 1, 0));
    // DecodeIndex applies the same limits as ParseIndex, so anything accepted above must survive
    // the trip through JSON unchanged.
    ASSERT_EQ(DecodeIndex(EncodeIndex(*idx)), *idx);
  }
}

TEST(IndexCache, KeepsRecentIndexesWithinItsBytesAndLifetime) {
  // The cache reads this variable through its `now` option, so the test moves time by hand and
  // never sleeps.
  platform::Clock::time_point now{};
  const auto index = [](std::size_t frames) {
    auto idx = std::make_shared<Index>();
    idx->Count = static_cast<std::int64_t>(frames);
    idx->IntervalMs = 1000;
    // Only the number of offsets matters here, as it sets the size: 1001 × 4 = 4004 bytes. Four
    // such indexes take at least 16,016 bytes, over the cap of 15,084.
    idx->Offsets.assign(frames + 1, 0);
    return idx;
  };
  // Room for three indexes of 1000 frames (4 KB of offsets each) but not four.
  IndexCache cache({.maxBytes = 3 * 4004 + 3 * 1024, .lifetime = std::chrono::minutes(10),
                    .now = [&] { return now; }});
  cache.put("a", index(1000));
  cache.put("b", index(1000));
  cache.put("c", index(1000));
  ASSERT_NE(cache.get("a"), nullptr);  // now the most recently used
  // The look-up moved "a" to the front, which leaves "b" as the oldest; without it "a" would be
  // dropped here.
  cache.put("d", index(1000));
  EXPECT_EQ(cache.get("b"), nullptr);  // the least recently used went
  EXPECT_NE(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
  EXPECT_EQ(cache.get("d")->Count, 1000);

  // Replacing an entry counts it once.
  const std::size_t held = cache.bytes();
  cache.put("d", index(1000));
  EXPECT_EQ(cache.bytes(), held);

  // An index larger than the whole cap is not kept, and drops nothing.
  cache.put("huge", index(100000));
  EXPECT_EQ(cache.get("huge"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr);

  // Exactly the lifetime has passed since the puts, and an entry is already gone at that moment.
  // The look-ups in between did not extend it.
  now += std::chrono::minutes(10);
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.get("c"), nullptr);
}

// The decoded index keeps 4 bytes a frame: the largest file allowed costs 400 KB in memory.
static_assert(sizeof(decltype(Index::Offsets)::value_type) == 4);

}  // namespace
}  // namespace halvo::trickplay
