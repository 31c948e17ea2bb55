// The runs of plain bytes the writers copy whole: read a word at a time, the last bytes in an
// overlapping word, a short text as two overlapping halves.
#include "logging/render.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::logging::detail {
namespace {

std::size_t naiveRun(std::string_view s, bool (*stops)(unsigned char)) {
  std::size_t i = 0;
  while (i < s.size() && !stops(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool notAscii(unsigned char b) { return b >= 0x80; }
bool notPrintableAscii(unsigned char b) { return b < 0x20 || b >= 0x7F; }

// Every byte at every place of texts of every length up to three words, alone and with a
// second stopping byte after it: a run ends at the first byte that stops it, whatever stands
// around it (a borrow between bytes, a half read twice, bytes past the end).
TEST(Runs, EndAtTheFirstByteThatStopsThem) {
  for (std::size_t n = 0; n <= 24; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (int b = 0; b < 256; ++b) {
        for (const char after : {'a', '\0', '\x80'}) {
          std::string s(n, 'a');
          if (at < n) s[at] = static_cast<char>(b);
          if (at + 1 < n) s[at + 1] = after;
          if (at + 3 < n) s[n - 1] = '\x7f';
          const auto where = [&] {
            return testing::Message() << "length " << n << ", byte " << b << " at " << at
                                      << ", then " << int{static_cast<unsigned char>(after)};
          };
          ASSERT_EQ(asciiRun(s), naiveRun(s, notAscii)) << where();
          ASSERT_EQ(printableRun(s), naiveRun(s, notPrintableAscii)) << where();
        }
      }
    }
  }
}

// A text read from the middle of a longer one: no byte before or after it counts.
TEST(Runs, LookOnlyAtTheirText) {
  const std::string around = std::string(8, '\x01') + std::string(20, 'a') + std::string(8, '\xff');
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string_view s = std::string_view(around).substr(8, n);
    EXPECT_EQ(asciiRun(s), n);
    EXPECT_EQ(printableRun(s), n);
  }
}

}  // namespace
}  // namespace halvo::logging::detail
