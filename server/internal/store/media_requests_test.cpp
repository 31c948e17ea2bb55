// The viewers' media requests.
#include "store/media_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using ::testing::IsEmpty;

class MediaRequests : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE media_requests");
  }
  // Year, PosterURL and RequestedAt stay at their defaults, which the JSON check below relies on.
  static MediaRequest request(std::string type, std::int64_t id, std::string title = "T") {
    MediaRequest r;
    r.MediaType = std::move(type);
    r.ForeignID = id;
    r.Title = std::move(title);
    return r;
  }
};

// The user "  " is refused only because the id is trimmed first; 0 and -2 cover both sides of the
// rule that an id is above 0. The final count shows that none of the refused calls left a row.
TEST_F(MediaRequests, ABlankUserOrANonPositiveIdIsRefused) {
  for (auto [user, id] : {std::pair<const char*, std::int64_t>{"  ", 5}, {"u1", 0}, {"u1", -2}}) {
    auto st = store->SaveMediaRequest(ctx, user, request("movie", id));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "store: media request needs a user and a foreign id");
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM media_requests"), 0);
}

TEST_F(MediaRequests, AskingAgainRefreshesTheOneRequest) {
  ASSERT_TRUE(store->SaveMediaRequest(ctx, " u1 ", request("movie", 603, "Old")).has_value());
  // Moving the row an hour back makes the one-minute check below meaningful: it passes only if the
  // second save renewed the time.
  exec("UPDATE media_requests SET requested_at = now() - interval '1 hour'");
  MediaRequest again = request("movie", 603, "The Matrix");
  again.Year = 1999;
  again.PosterURL = "https://img/p.jpg";
  ASSERT_TRUE(store->SaveMediaRequest(ctx, "u1", again).has_value());
  // The same id under another type, and for another viewer, must become rows of their own, since
  // all three parts form the key.
  ASSERT_TRUE(store->SaveMediaRequest(ctx, "u1", request("series", 603)).has_value());
  ASSERT_TRUE(store->SaveMediaRequest(ctx, "u2", request("movie", 603)).has_value());

  auto list = store->MediaRequests(ctx, "u1 ");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The movie is picked by its type, so the check does not depend on the order of saves made
  // moments apart.
  const MediaRequest& movie = list->at(0).MediaType == "movie" ? list->at(0) : list->at(1);
  EXPECT_EQ(movie.Title, "The Matrix");
  EXPECT_EQ(movie.Year, 1999);
  EXPECT_LT(platform::Time::now().sub(movie.RequestedAt), std::chrono::minutes(1));

  // Year 0 and the empty poster are left out, while an unset time is still written, as the first
  // moment of year 1.
  EXPECT_EQ(testing::encoded(request("series", 7, "S")), R"({"mediaType":"series","foreignId":7,"title":"S",)"
                 R"("requestedAt":"0001-01-01T00:00:00Z"})");

  ASSERT_TRUE(store->DeleteMediaRequest(ctx, " u1", "movie", 603).has_value());
  ASSERT_TRUE(store->DeleteMediaRequest(ctx, "u1", "movie", 603).has_value());  // gone: no error
  EXPECT_EQ(store->MediaRequests(ctx, "u1")->size(), 1u);

  auto usage = store->RequestUsage(ctx);
  ASSERT_TRUE(usage.has_value());
  // After the deletes u1 has only the series and u2 only the movie: two viewers with one request
  // each.
  ASSERT_EQ(usage->size(), 2u);
  for (const auto& u : *usage) EXPECT_EQ(u.Requests, 1) << u.UserID;
}

// Row g is dated g minutes after the start, so a higher id is newer. Of 103 rows the limit of 100
// keeps 103 down to 4 and drops 1, 2 and 3.
TEST_F(MediaRequests, TheListHoldsTheHundredNewest) {
  // Written directly because SaveMediaRequest would stamp every row with the current time.
  exec("INSERT INTO media_requests (emby_user_id, media_type, foreign_id, requested_at) "
       "SELECT 'u1', 'movie', g, '2026-01-01Z'::timestamptz + g * interval '1 minute' "
       "FROM generate_series(1, 103) g");
  auto list = store->MediaRequests(ctx, "u1");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ForeignID, 103);
  EXPECT_EQ(list->back().ForeignID, 4);
  exec("TRUNCATE media_requests");
  EXPECT_THAT(*store->RequestUsage(ctx), IsEmpty());
}

}  // namespace
}  // namespace halvo::store
