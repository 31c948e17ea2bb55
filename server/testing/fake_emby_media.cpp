// Images, trick-play files and subtitles of the stand-in's catalogue, generated on request.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/fake_emby_catalogue.h"

namespace halvo::testing::fakeemby {

namespace {

void put16(std::string& out, int v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32le(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

void putBytes(std::string& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<char>(b));
}

// Entropy-coded bits, most significant first, with 0xFF bytes stuffed.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    for (int k = count - 1; k >= 0; --k) {
      acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((bits >> k) & 1));
      if (++n_ == 8) emit();
    }
  }
  void flush() {
    while (n_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(static_cast<char>(acc_));
    if (acc_ == 0xff) out_.push_back(0);
    acc_ = 0;
    n_ = 0;
  }
  std::string& out_;
  std::uint8_t acc_ = 0;
  int n_ = 0;
};

}  // namespace

// Baseline JPEG, one grey component. With every AC coefficient zero the image needs only the
// DC difference of the first block and end-of-block codes, so the Huffman tables hold one or
// two symbols each: DC category 0 is "0", the first block's category is "10"; AC end-of-block
// is "0".
std::string flatJpeg(int width, int height, int shade) {
  width = std::clamp(width, 1, 65535);
  height = std::clamp(height, 1, 65535);
  int dc = std::clamp(shade, 0, 255) - 128;  // the quantised DC with every table entry 8
  int magnitude = dc < 0 ? -dc : dc;
  int category = 0;
  while ((1 << category) <= magnitude) ++category;

  std::string out;
  putBytes(out, {0xFF, 0xD8});
  putBytes(out, {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                 0x00, 0x01, 0x00, 0x00});
  putBytes(out, {0xFF, 0xDB, 0x00, 0x43, 0x00});
  out.append(64, static_cast<char>(8));
  putBytes(out, {0xFF, 0xC0, 0x00, 0x0B, 0x08});
  put16(out, height);
  put16(out, width);
  putBytes(out, {0x01, 0x01, 0x11, 0x00});
  // DC table 0.
  putBytes(out, {0xFF, 0xC4});
  put16(out, category == 0 ? 20 : 21);
  out.push_back(0x00);
  std::string counts(16, '\0');
  counts[0] = 1;
  if (category != 0) counts[1] = 1;
  out.append(counts);
  out.push_back(0);
  if (category != 0) out.push_back(static_cast<char>(category));
  // AC table 0: end-of-block only.
  putBytes(out, {0xFF, 0xC4, 0x00, 0x14, 0x10, 1});
  out.append(15, '\0');
  out.push_back(0x00);
  putBytes(out, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});

  BitWriter bits(out);
  long blocks = static_cast<long>((width + 7) / 8) * ((height + 7) / 8);
  for (long b = 0; b < blocks; ++b) {
    if (b == 0 && category != 0) {
      bits.put(0b10, 2);
      int v = dc > 0 ? dc : dc + (1 << category) - 1;
      bits.put(static_cast<std::uint32_t>(v), category);
    } else {
      bits.put(0, 1);  // DC difference 0
    }
    bits.put(0, 1);  // end of block
  }
  bits.flush();
  putBytes(out, {0xFF, 0xD9});
  return out;
}

std::string paddedJpeg(std::size_t bytes) {
  const std::string image = flatJpeg(1280, 720, 90);
  std::string out = image.substr(0, 2);  // SOI
  std::size_t missing = bytes > image.size() ? bytes - image.size() : 0;
  while (missing >= 4) {
    // A comment segment: marker, 16-bit length (itself included), then the comment bytes.
    const std::size_t text = std::min<std::size_t>(missing - 4, 65533);
    putBytes(out, {0xFF, 0xFE});
    put16(out, static_cast<int>(text + 2));
    out.append(text, 'x');
    missing -= text + 4;
  }
  out.append(image, 2);
  return out;
}

std::pair<int, int> imageSize(const Entity& e, std::string_view type) {
  if (type == "Primary" && e.primary) {
    if (e.type == "Episode" || e.type == "CollectionFolder") return {640, 360};
    return {400, 600};
  }
  if (type == "Backdrop" && e.backdrop) return {1280, 720};
  if (type == "Logo" && e.logo) return {400, 150};
  if (type == "Thumb" && e.thumb) return {640, 360};
  return {0, 0};
}

std::string bifFile(const Entity& e) {
  constexpr std::uint32_t kIntervalSeconds = 10;
  std::int64_t seconds = e.runTimeTicks / 10'000'000;
  auto frames = static_cast<std::uint32_t>(std::max<std::int64_t>(1, seconds / kIntervalSeconds));
  return bifOf(frames, 320, 180, kIntervalSeconds);
}

std::string bifOf(std::uint32_t frames, int width, int height, std::uint32_t intervalSeconds) {
  std::vector<std::string> images;
  images.reserve(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    images.push_back(flatJpeg(width, height, 40 + static_cast<int>((i * 13) % 180)));
  }
  std::string out;
  putBytes(out, {0x89, 'B', 'I', 'F', 0x0D, 0x0A, 0x1A, 0x0A});
  put32le(out, 0);       // version
  put32le(out, frames);  // image count
  put32le(out, 1000);    // timestamps count in milliseconds...
  out.append(44, '\0');  // reserved
  std::uint32_t offset = 64 + (frames + 1) * 8;
  for (std::uint32_t i = 0; i < frames; ++i) {
    put32le(out, i * intervalSeconds);  // ...of which each frame is intervalSeconds on
    put32le(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  put32le(out, 0xffffffffu);
  put32le(out, offset);
  for (const auto& img : images) out.append(img);
  return out;
}

std::vector<FakeEmbyChapter> defaultChapters(const Entity& e) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  const std::int64_t seconds = e.runTimeTicks / kTicksPerSecond;
  std::vector<FakeEmbyChapter> out;
  for (std::int64_t at = 0, k = 1; at < seconds || k == 1; at += 600, ++k) {
    out.push_back({at * kTicksPerSecond, fmt::format("Chapter {}", k), "Chapter"});
  }
  if (e.type != "Episode" || seconds < 600) return out;
  // Most episodes have an opening of 30 to 90 s a minute in, and closing credits in the last
  // 5%; one in four has neither marker, only the chapter names.
  const auto seed = std::hash<std::string>{}(e.id);
  if (seed % 4 != 0) {
    const std::int64_t start = 60, length = 30 + static_cast<std::int64_t>(seed % 61);
    out.push_back({start * kTicksPerSecond, "Intro", "IntroStart"});
    out.push_back({(start + length) * kTicksPerSecond, "Intro End", "IntroEnd"});
    out.push_back({(seconds - seconds / 20) * kTicksPerSecond, "Credits", "CreditsStart"});
  } else {
    out.push_back({(seconds - seconds / 20) * kTicksPerSecond, "End Credits", "Chapter"});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.startTicks < b.startTicks; });
  return out;
}

std::string subtitleText(const Entity& e, const SubtitleTrack& track, std::string_view format) {
  bool vtt = format == "vtt";
  std::string out = vtt ? "WEBVTT\n\n" : "";
  std::int64_t seconds = e.runTimeTicks / 10'000'000;
  std::int64_t cues = std::clamp<std::int64_t>(seconds / 20, 1, 400);
  auto stamp = [&](std::int64_t ms) {
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       vtt ? '.' : ',', ms % 1000);
  };
  for (std::int64_t k = 0; k < cues; ++k) {
    std::int64_t start = 5000 + k * 20'000;
    if (!vtt) out += fmt::format("{}\n", k + 1);
    out += fmt::format("{} --> {}\n[{}] Line {} of {}\n\n", stamp(start), stamp(start + 3500),
                       track.language, k + 1, e.name);
  }
  return out;
}

}  // namespace halvo::testing::fakeemby
