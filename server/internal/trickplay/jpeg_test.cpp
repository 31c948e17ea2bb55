/*
 * Runs JPEGSize on generated images of known width and height, then on input that is cut short or
 * not JPEG, which must fail with the common message prefix.
 */
#include "trickplay/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_emby.h"

namespace halvo::trickplay {
namespace {

using halvo::testing::FakeJpeg;

TEST(JPEGSize, ReadsTheFrameHeader) {
  for (auto [w, h] : {std::pair{320, 180}, {1, 1}, {1920, 1080}, {7, 3000}}) {
    auto size = JPEGSize(FakeJpeg(w, h));
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(*size, (ImageSize{w, h}));
  }
}

TEST(JPEGSize, RefusesWhatIsNoReadableHeader) {
  const std::string jpeg = FakeJpeg(320, 180);
  // FF C0 marks the frame header. Five bytes from there hold the marker, length and precision, so
  // the cut falls just before the height and width.
  const auto sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (const std::string& bad : {std::string(), std::string("\xff\xd8"), jpeg.substr(0, sof + 5),
                                 std::string(500, 'x'), std::string("\x89PNG\r\n\x1a\n") + jpeg}) {
    auto size = JPEGSize(bad);
    ASSERT_FALSE(size.has_value()) << bad.size();
    EXPECT_THAT(size.error().message(), ::testing::StartsWith("trickplay: jpeg header: "));
  }
}

}  // namespace
}  // namespace halvo::trickplay
