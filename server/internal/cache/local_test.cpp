#include "cache/local.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvo::cache {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// Fills `key` with `value` as Cache::Get does when nothing races with it.
void fill(LocalCache& c, const std::string& key, std::string value,
          std::optional<Clock::time_point> expires = std::nullopt) {
  const uint64_t generation = c.generation();
  const uint64_t ticket = c.beginFill(key);
  ASSERT_NE(ticket, 0u) << key;
  c.completeFill(key, ticket, generation, text(std::move(value)), expires);
}

TEST(LocalCache, KeepsAFilledValueUntilItsKeyIsInvalidated) {
  LocalCache c(1 << 20);
  const auto now = Clock::now();
  EXPECT_EQ(c.find("sess:a", now), nullptr);
  fill(c, "sess:a", "one");
  auto got = c.find("sess:a", now);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "one");
  c.erase("sess:a", true);
  EXPECT_EQ(c.find("sess:a", now), nullptr);
  const LocalStats s = c.stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.invalidations, 1u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
}

TEST(LocalCache, AChangeThatRacesWithTheReadWinsOverTheReadsAnswer) {
  LocalCache c(1 << 20);
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::function<void(LocalCache&)> during;
  } cases[] = {
      {"the key invalidated", [](LocalCache& l) { l.erase("u:1:home", true); }},
      {"this process wrote it", [](LocalCache& l) { l.erase("u:1:home", false); }},
      {"everything flushed", [](LocalCache& l) { l.flush(); }},
      {"its user's pages cleared", [](LocalCache& l) { l.erasePrefix("u:1:"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint64_t generation = c.generation();
    const uint64_t ticket = c.beginFill("u:1:home");
    ASSERT_NE(ticket, 0u);
    // While the read is under way nothing is served, and a second read keeps nothing.
    EXPECT_EQ(c.find("u:1:home", now), nullptr);
    EXPECT_EQ(c.beginFill("u:1:home"), 0u);
    k.during(c);
    c.completeFill("u:1:home", ticket, generation, text("old"), std::nullopt);
    EXPECT_EQ(c.find("u:1:home", now), nullptr);
  }
  // A flush between the generation's reading and the fill's start keeps nothing either.
  const uint64_t before = c.generation();
  c.flush();
  const uint64_t ticket = c.beginFill("u:1:home");
  c.completeFill("u:1:home", ticket, before, text("old"), std::nullopt);
  EXPECT_EQ(c.find("u:1:home", now), nullptr);
  EXPECT_EQ(c.stats().entries, 0u);
}

TEST(LocalCache, ACopyLivesNoLongerThanItsKey) {
  LocalCache c(1 << 20);
  const auto now = Clock::now();
  fill(c, "u:1:home", "page", now + 60s);
  EXPECT_NE(c.find("u:1:home", now + 59s), nullptr);
  EXPECT_EQ(c.find("u:1:home", now + 60s), nullptr);
  EXPECT_EQ(c.stats().entries, 0u);
  // An expired copy does not stand in the way of the next read.
  fill(c, "u:1:home", "page 2", now + 120s);
  EXPECT_EQ(*c.find("u:1:home", now + 61s), "page 2");
}

TEST(LocalCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  const size_t budget = LocalCache::kShards * 4096;
  LocalCache c(budget);
  const auto now = Clock::now();
  fill(c, "sess:hot", std::string(500, 'h'));
  for (int i = 0; i < 2000; ++i) {
    fill(c, fmt::format("sess:{}", i), std::string(500, 'x'));
    ASSERT_NE(c.find("sess:hot", now), nullptr) << i;  // used all along, never the one dropped
  }
  const LocalStats s = c.stats();
  EXPECT_LE(s.bytes, budget);
  EXPECT_GT(s.evictions, 0u);
  EXPECT_LT(s.entries, 2000u);
  // A value larger than a shard's part is never kept.
  const uint64_t generation = c.generation();
  const uint64_t ticket = c.beginFill("u:1:huge");
  c.completeFill("u:1:huge", ticket, generation, text(std::string(8192, 'x')), std::nullopt);
  EXPECT_EQ(c.find("u:1:huge", now), nullptr);
  EXPECT_LE(c.stats().bytes, budget);
  // A failed read leaves nothing behind.
  const uint64_t failed = c.beginFill("sess:gone");
  c.abandonFill("sess:gone", failed);
  EXPECT_NE(c.beginFill("sess:gone"), 0u);
}

struct Decoded final : Memo {
  explicit Decoded(std::string v) : of(std::move(v)) {}
  std::string of;
  size_t bytes() const override { return sizeof(*this) + of.capacity(); }
};

std::string memoOf(const Held& h) {
  return h.memo == nullptr ? "" : static_cast<const Decoded&>(*h.memo).of;
}

TEST(LocalCache, AMemoGoesWithTheCopyItWasMadeFrom) {
  LocalCache c(1 << 20);
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::function<void(LocalCache&)> drop;
  } cases[] = {
      {"the key invalidated", [](LocalCache& l) { l.erase("sess:a", true); }},
      {"this process wrote it", [](LocalCache& l) { l.erase("sess:a", false); }},
      {"everything flushed", [](LocalCache& l) { l.flush(); }},
      {"the prefix cleared", [](LocalCache& l) { l.erasePrefix("sess:"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fill(c, "sess:a", "one");
    const Held first = c.findHeld("sess:a", now);
    ASSERT_NE(first.value, nullptr);
    EXPECT_EQ(first.memo, nullptr);
    EXPECT_TRUE(c.remember("sess:a", first.value, std::make_shared<Decoded>("decoded one")));
    EXPECT_EQ(memoOf(c.findHeld("sess:a", now)), "decoded one");
    // Only the first memo of a copy is kept.
    EXPECT_FALSE(c.remember("sess:a", first.value, std::make_shared<Decoded>("again")));

    k.drop(c);
    EXPECT_EQ(c.findHeld("sess:a", now).value, nullptr);
    fill(c, "sess:a", "two");
    const Held second = c.findHeld("sess:a", now);
    ASSERT_NE(second.value, nullptr);
    EXPECT_EQ(*second.value, "two");
    EXPECT_EQ(second.memo, nullptr);
    // A reader that decoded the old copy cannot attach its memo to the new one.
    EXPECT_FALSE(c.remember("sess:a", first.value, std::make_shared<Decoded>("decoded one")));
    EXPECT_EQ(c.findHeld("sess:a", now).memo, nullptr);
    c.flush();
  }
  // Nor can bytes read past the copies, nor a memo for a key held by no copy.
  fill(c, "sess:b", "three");
  EXPECT_FALSE(c.remember("sess:b", text("three"), std::make_shared<Decoded>("x")));
  EXPECT_FALSE(c.remember("sess:none", text("x"), std::make_shared<Decoded>("x")));
  EXPECT_EQ(c.findHeld("sess:b", now).memo, nullptr);
  // A memo is counted with its copy and leaves the count with it.
  const uint64_t before = c.stats().bytes;
  const Held b = c.findHeld("sess:b", now);
  auto memo = std::make_shared<Decoded>(std::string(300, 'd'));
  const size_t size = memo->bytes();
  ASSERT_TRUE(c.remember("sess:b", b.value, memo));
  EXPECT_EQ(c.stats().bytes, before + size);
  c.erase("sess:b", true);
  EXPECT_EQ(c.stats().bytes, 0u);
}

}  // namespace
}  // namespace halvo::cache
