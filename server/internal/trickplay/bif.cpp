#include "trickplay/bif.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::trickplay {

namespace json = platform::json;
using platform::Error;
using platform::Fail;

const json::Binding<Index>& jsonBinding(const Index*) {
  static const auto b = json::Binding<Index>("trickplay.Index")
                            .field("count", &Index::Count, "int")
                            .field("intervalMs", &Index::IntervalMs)
                            .field("width", &Index::Width)
                            .field("height", &Index::Height)
                            .field("offsets", &Index::Offsets);
  return b;
}

namespace {

constexpr unsigned char kMagic[8] = {0x89, 0x42, 0x49, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kHeaderBytes = 64;

std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// "trickplay: not a bif file: <detail>", testing as ErrNotBIF.
Error notBIF(std::string_view detail) {
  return Error::withCause(fmt::format("{}: {}", ErrNotBIF.message(), detail), ErrNotBIF);
}

// N × 8 + 72 for a frame count within the cap (no overflow possible).
std::int64_t indexLength(std::int64_t count) { return count * 8 + 72; }

// The rules every index obeys, whether parsed from a file or read back from the cache.
platform::Status checkOffsets(std::int64_t count, const std::vector<std::uint32_t>& offsets) {
  if (offsets.front() < indexLength(count)) return Fail(notBIF("first frame overlaps the index"));
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) {
      return Fail(notBIF(fmt::format("frame offsets go backwards at {}", i)));
    }
    if (std::int64_t{offsets[i]} - offsets[i - 1] > kMaxFrameBytes) {
      return Fail(notBIF(fmt::format("frame {} is larger than 2 MiB", i - 1)));
    }
  }
  return platform::Ok();
}

}  // namespace

bool Index::Available() const {
  return Count > 0 && static_cast<std::int64_t>(Offsets.size()) > Count;
}

std::optional<FrameRange> Index::Frame(std::int64_t n) const {
  if (!Available() || n < 0 || n >= Count) return std::nullopt;
  auto i = static_cast<std::size_t>(n);
  if (Offsets[i] >= Offsets[i + 1]) return std::nullopt;
  return FrameRange{Offsets[i], Offsets[i + 1]};
}

std::int64_t Index::FrameAt(std::int64_t positionMs) const {
  if (!Available() || IntervalMs <= 0 || positionMs < 0) return 0;
  return std::min(positionMs / IntervalMs, Count - 1);
}

platform::Result<std::int64_t> IndexLength(std::string_view header) {
  if (header.size() < kHeaderBytes) return Fail(ErrShort);
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return Fail(ErrNotBIF);
  std::int64_t count = le32(header, 12);
  if (count > kMaxFrames) return Fail(notBIF(fmt::format("too many frames ({})", count)));
  return indexLength(count);
}

platform::Result<Index> ParseIndex(std::string_view bytes) {
  auto length = IndexLength(bytes);
  if (!length) return Fail(length.error());
  const std::int64_t count = le32(bytes, 12);
  const std::int64_t base = le32(bytes, 16) == 0 ? 1000 : le32(bytes, 16);

  Index idx;
  idx.Count = count;
  idx.IntervalMs = base;
  if (count == 0) return idx;
  if (static_cast<std::int64_t>(bytes.size()) < *length) return Fail(ErrShort);

  idx.Offsets.reserve(static_cast<std::size_t>(count) + 1);
  for (std::int64_t i = 0; i <= count; ++i) {
    idx.Offsets.push_back(le32(bytes, kHeaderBytes + static_cast<std::size_t>(i) * 8 + 4));
  }
  if (auto st = checkOffsets(count, idx.Offsets); !st) return Fail(st.error());

  if (count >= 2) {
    const std::int64_t t0 = le32(bytes, kHeaderBytes), t1 = le32(bytes, kHeaderBytes + 8);
    if (t0 < t1 && __builtin_mul_overflow(base, t1 - t0, &idx.IntervalMs)) {
      return Fail(notBIF("frame interval out of range"));
    }
  }
  if (idx.IntervalMs < 1) idx.IntervalMs = 1000;
  return idx;
}

platform::Result<Index> ReadIndex(const Fetch& fetch) {
  auto first = fetch(0, kFirstRange - 1);
  if (!first) return Fail(first.error());
  auto idx = ParseIndex(*first);
  if (idx || !idx.error().is(ErrShort)) return idx;
  auto length = IndexLength(*first);
  if (!length) return Fail(length.error());
  auto whole = fetch(0, *length - 1);
  if (!whole) return Fail(whole.error());
  return ParseIndex(*whole);
}

std::string EncodeIndex(const Index& index) {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("count").int64(index.Count).key("intervalMs").int64(index.IntervalMs);
  if (index.Width != 0) w.key("width").int64(index.Width);
  if (index.Height != 0) w.key("height").int64(index.Height);
  w.key("offsets");
  if (index.Offsets.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (std::uint32_t o : index.Offsets) w.int64(o);
    w.endArray();
  }
  w.endObject();
  return out;
}

platform::Result<Index> DecodeIndex(std::string_view text) {
  Index idx;
  if (auto st = json::unmarshal(text, idx); !st) return Fail(st.error());
  if (idx.Count < 0 || idx.Count > kMaxFrames || idx.IntervalMs < 1 || idx.Width < 0 ||
      idx.Height < 0) {
    return Fail(notBIF("cached index out of range"));
  }
  if (idx.Count == 0) {
    if (!idx.Offsets.empty()) return Fail(notBIF("cached index out of range"));
    return idx;
  }
  if (static_cast<std::int64_t>(idx.Offsets.size()) != idx.Count + 1) {
    return Fail(notBIF("cached index out of range"));
  }
  if (auto st = checkOffsets(idx.Count, idx.Offsets); !st) return Fail(st.error());
  return idx;
}

// ---- IndexCache ----

IndexCache::IndexCache(Options options) : opts_(std::move(options)) {
  if (!opts_.now) opts_.now = [] { return platform::Clock::now(); };
}

std::shared_ptr<const Index> IndexCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  if (opts_.now() >= it->second->expires) {
    eraseLocked(it->second);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->index;
}

void IndexCache::put(const std::string& key, std::shared_ptr<const Index> index) {
  if (!index) return;
  // The offsets, the key, and what the entry itself costs.
  const std::size_t size = index->Offsets.capacity() * sizeof(std::uint32_t) + key.size() +
                           sizeof(Index) + sizeof(Entry) + 64;
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) eraseLocked(it->second);
  if (size > opts_.maxBytes) return;
  while (!lru_.empty() && bytes_ + size > opts_.maxBytes) eraseLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(index), opts_.now() + opts_.lifetime, size});
  byKey_[key] = lru_.begin();
  bytes_ += size;
}

std::size_t IndexCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void IndexCache::eraseLocked(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  byKey_.erase(it->key);
  lru_.erase(it);
}

}  // namespace halvo::trickplay
