// The index of a BIF trick-play file: Emby's preview frames of one video at one width, as JPEG
// images one after another, preceded by a header and an index of frame offsets.
//
// The gateway reads only the index (ReadIndex: the first 64 KiB, and the rest of the index in one
// more range when it is longer), keeps it (EncodeIndex / DecodeIndex, the JSON cached in Redis)
// and cuts single frames out of the file by byte range (Index::Frame). A pure package: the bytes
// come through the caller's fetch function.
//
// File layout (unsigned 32-bit little-endian integers; offsets from the start of the file):
//   0-7     magic 89 42 49 46 0D 0A 1A 0A
//   12-15   frame count N
//   16-19   timestamp multiplier in milliseconds (0 means 1000)
//   64+8i   index entry i = 0..N: a timestamp, then the frame's offset; entry N's offset is the
//           end of the last frame
// so the header and the index take N × 8 + 72 bytes; frame i is bytes [offset(i), offset(i+1)).
//
// A file is trusted no further than this: at most kMaxFrames frames (so the index read is at
// most 800 KB and the decoded one 400 KB), no frame larger than kMaxFrameBytes, offsets that
// never go backwards and a first frame after the index; anything else is "not a BIF" (the
// preview is then unavailable), never a huge allocation or a second fetch of gigabytes. All
// arithmetic on file values is checked 64-bit.
//
// A decoded index keeps only what frame look-ups need: the offsets, as the 32-bit values the
// file holds. IndexCache keeps decoded indexes in the process so that a frame request decodes
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace halvo::trickplay {

// The bytes end before the header or the index does.
inline const platform::Error ErrShort = platform::Error::sentinel("trickplay: not enough bytes");
// The bytes are not a usable BIF file. Structural faults wrap it ("trickplay: not a bif file:
// first frame overlaps the index"), so err.is(ErrNotBIF) holds for all of them.
inline const platform::Error ErrNotBIF = platform::Error::sentinel("trickplay: not a bif file");

// Limits of what a file may claim (see above). Emby writes a preview frame every 10 seconds by
// default; even one frame a second for a whole day of video is 86,400 frames, so no real
// preview file comes near 100,000 (over eleven days of video at the default interval), while a
// hostile file claiming more is refused from its header alone.
inline constexpr std::int64_t kMaxFrames = 100'000;
inline constexpr std::int64_t kMaxFrameBytes = std::int64_t{2} << 20;
// The first range read of a file: the header and the index of up to 8183 frames.
inline constexpr std::int64_t kFirstRange = 65536;

// A frame's bytes: [first, end).
struct FrameRange {
  std::int64_t first = 0;
  std::int64_t end = 0;
  bool operator==(const FrameRange&) const = default;
};

// A parsed index; also the JSON cached per item (EncodeIndex).
struct Index {
  std::int64_t Count = 0;       // frames N
  std::int64_t IntervalMs = 0;  // milliseconds between frames (at least 1)
  int Width = 0;                // pixel size of the frames; 0 until the caller measures frame 0
  int Height = 0;
  std::vector<std::uint32_t> Offsets;  // the N + 1 offsets of the index; empty when N is 0

  // Count is above 0 and Offsets holds more than Count entries.
  bool Available() const;
  // Frame n's bytes when the index is available, 0 <= n < Count and the frame is not empty;
  // nullopt otherwise.
  std::optional<FrameRange> Frame(std::int64_t n) const;
  // The frame shown at `positionMs`: position / IntervalMs (rounded down), at most Count - 1;
  // 0 when the index is unavailable, IntervalMs is not above 0 or the position is negative.
  std::int64_t FrameAt(std::int64_t positionMs) const;

  bool operator==(const Index&) const = default;
};

// Reads the index from the first bytes of a BIF file (the whole file or any prefix holding the
// index). Width and Height stay 0. Interval: base × (timestamp(1) − timestamp(0)) when there
// are two frames or more and the first two timestamps rise, else the base (the multiplier, 1000
// when 0); a result below 1 becomes 1000.
// Errors: fewer than 64 bytes, or fewer than N × 8 + 72 for N > 0: ErrShort. Wrong magic:
// ErrNotBIF. Wrapping ErrNotBIF: "too many frames (N)" past kMaxFrames (checked before the length,
// so such a file is never fetched further), "first frame overlaps the index", "frame offsets go
// backwards at i", "frame i is larger than 2 MiB", "frame interval out of range".
platform::Result<Index> ParseIndex(std::string_view bytes);

// The number of bytes the header and index of the file take (N × 8 + 72), read from its first
// 64 bytes: ErrShort with fewer, ErrNotBIF with the wrong magic or more than kMaxFrames frames.
platform::Result<std::int64_t> IndexLength(std::string_view header);

// Reads bytes first..last (inclusive) of the file; may return fewer at the end of the file.
using Fetch = std::function<platform::Result<std::string>(std::int64_t first, std::int64_t last)>;

// Reads a file's index with at most two fetches: bytes 0 to kFirstRange - 1, and, when the index
// runs past them (ParseIndex says ErrShort and the header asks for more), bytes 0 to
// IndexLength - 1. A fetch's error is returned unchanged, as is any parse error.
platform::Result<Index> ReadIndex(const Fetch& fetch);

// The index as cached, members in this order: "count", "intervalMs", "width" and "height" (each
// left out when 0), "offsets" (null when empty).
std::string EncodeIndex(const Index& index);
// The cached JSON back. Fails when it does not decode or describes an index ParseIndex would
// not produce (the same limits and order), so a stale or foreign value counts as a miss.
platform::Result<Index> DecodeIndex(std::string_view json);

// Decoded indexes shared by every request of the process, by key (the caller's, such as the
// item id): the most recently used ones up to `maxBytes` of offsets in all, each for at most
// `lifetime` after it was put, so a changed index in Redis is picked up within that time.
// Thread-safe.
class IndexCache {
 public:
  struct Options {
    std::size_t maxBytes = std::size_t{16} << 20;
    platform::Clock::duration lifetime = std::chrono::minutes(10);
    // The steady clock when empty.
    std::function<platform::Clock::time_point()> now;
  };

  IndexCache() : IndexCache(Options{}) {}
  explicit IndexCache(Options options);
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;

  // The index put under `key` within its lifetime; null otherwise.
  std::shared_ptr<const Index> get(const std::string& key);
  // Keeps `index` under `key` (replacing what was there), dropping the least recently used
  // entries while the total is over the cap; an index larger than the whole cap is not kept.
  void put(const std::string& key, std::shared_ptr<const Index> index);
  // The bytes held now, as counted against the cap.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Index> index;
    platform::Clock::time_point expires;
    std::size_t bytes = 0;
  };
  void eraseLocked(std::list<Entry>::iterator it);

  Options opts_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
  std::size_t bytes_ = 0;
};

}  // namespace halvo::trickplay
