// The asynchronous writer that stands between the threads that log and a slow destination.
#include "logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace halvo::logging {
namespace {

// A destination that takes its time with every write.
class SlowWriter final : public Writer {
 public:
  platform::Status write(std::string_view bytes) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++writes;
    return inner.write(bytes);
  }
  StringWriter inner;
  std::atomic<int> writes{0};
};

// Whether every thread's lines arrived whole and in the order it wrote them.
void expectWholeAndInOrder(const std::string& text, int threads, int each) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d end", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << line;
    EXPECT_TRUE(line.ends_with(" end")) << line;
  }
  EXPECT_EQ(count, threads * each);
}

TEST(AsyncWriter, LinesArriveWholeAndInOrderAndFlushWaitsForThem) {
  auto slow = std::make_shared<SlowWriter>();
  // A small queue: writers must wait for the slow destination, and still nothing is lost.
  AsyncWriter out(slow, 4096);
  constexpr int kThreads = 4, kEach = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(out.write(fmt::format("thread {} line {} end\n", t, i)).has_value());
        }
      });
    }
  }
  out.flush();
  expectWholeAndInOrder(slow->inner.contents(), kThreads, kEach);
  // Lines went out in batches, not one write each.
  EXPECT_LT(slow->writes.load(), kThreads * kEach);

  // After close, lines go straight to the destination.
  out.close();
  ASSERT_TRUE(out.write("after close\n").has_value());
  EXPECT_TRUE(slow->inner.contents().ends_with("after close\n"));
}

TEST(AsyncWriter, EverythingQueuedIsWrittenWhenItGoes) {
  auto inner = std::make_shared<StringWriter>();
  {
    AsyncWriter out(inner);
    Logger log(newConsoleHandler(std::shared_ptr<Writer>(&out, [](Writer*) {}), Level::kInfo));
    for (int i = 0; i < 100; ++i) log.info("line", {{"n", i}});
  }
  const std::string text = inner->contents();
  EXPECT_THAT(text, ::testing::HasSubstr("n=99\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

}  // namespace
}  // namespace halvo::logging
