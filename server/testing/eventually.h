// Waiting in tests for something another thread, process or server brings about: `done` is
// polled every `poll` until it holds or `limit` passes. The limit is a generous bound for a
// busy machine, never a timing the test asserts. Returns whether `done` held.
//
//   ASSERT_TRUE(halvo::testing::eventually([&] { return cache.localCurrent(); }));
#pragma once

#include <chrono>
#include <thread>

namespace halvo::testing {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace halvo::testing
