// The query readers, as tables.
#include "api/query_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace halvo::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a real request from the target, so percent-decoding and repeated parameters are covered
// along with the splitting.
std::vector<std::int64_t> ids(std::string_view target) {
  auto req = platform::http::Request::make("GET", target);
  EXPECT_TRUE(req.has_value()) << target;
  return queryInt64s(*req, "id");
}

TEST(QueryParams, IdListsRepeatAndSplitAndSkipWhatDoesNotRead) {
  EXPECT_THAT(ids("/x?id=1,2,x&id=%203"), ElementsAre(1, 2, 3));
  EXPECT_THAT(ids("/x?id=4&id=7"), ElementsAre(4, 7));
  // Pieces are judged one by one: the empty piece, the number one past the 64-bit maximum and
  // "1.5" are dropped without affecting -5 and 6.
  EXPECT_THAT(ids("/x?id=-5,+6,,9223372036854775808,1.5"), ElementsAre(-5, 6));
  EXPECT_THAT(ids("/x?other=1"), IsEmpty());
}

TEST(QueryParams, CommaSeparatedTexts) {
  EXPECT_THAT(splitCSV("auth.login, task.failed,,"), ElementsAre("auth.login", "task.failed"));
  EXPECT_THAT(splitCSV(""), IsEmpty());
  // Both pieces are blank after trimming, so a text made of separators gives no entries.
  EXPECT_THAT(splitCSV(" , "), IsEmpty());
}

TEST(QueryParams, LeadingIntegers) {
  // The last four rows stand on both sides of each 64-bit limit: the limit itself is read, and one
  // step beyond it gives 0.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"120", 120},
      {"12x", 12},
      {"+7", 7},
      {"-3", -3},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" 5", 0},  // no leading blanks
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingInt64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace halvo::api
