// Theme grants against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class UserThemes : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base fixture may have skipped or failed, and its return does not stop this function by
    // itself.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE user_themes");
  }
  void set(std::string_view user, std::vector<std::string> ids) {
    auto st = store->SetUserThemes(ctx, user, ids);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::vector<std::string> themes(std::string_view user) {
    auto r = store->UserThemes(ctx, user);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // The marker keeps a failed read from looking like a viewer without grants, which IsEmpty
    // would accept.
    return r ? *r : std::vector<std::string>{"<failed>"};
  }
};

TEST_F(UserThemes, GrantsReadBackSortedAndAViewerWithoutRowsIsUnrestricted) {
  EXPECT_THAT(themes("nobody"), IsEmpty());
  set("u-1", {"b", "a", "c", "a"});
  set("u-2", {"plum"});
  // The grants were given as b, a, c, a, so this covers both the sorting and the dropped repeat.
  EXPECT_THAT(themes("u-1"), ElementsAre("a", "b", "c"));

  auto all = store->AllUserThemes(ctx);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2U);
  EXPECT_THAT(all->at("u-1"), ElementsAre("a", "b", "c"));
  // An unrestricted viewer is left out of the map rather than listed with an empty vector.
  EXPECT_FALSE(all->contains("nobody"));
}

TEST_F(UserThemes, AnEmptyReplacementUnrestrictsOnlyThatViewer) {
  set("u-1", {"a"});
  set("u-2", {"b"});
  set("u-1", {});
  EXPECT_THAT(themes("u-1"), IsEmpty());
  // The other viewer's grant must survive, since the delete is limited to one viewer id.
  EXPECT_THAT(themes("u-2"), ElementsAre("b"));
}

TEST_F(UserThemes, AFailedReplacementKeepsTheEarlierGrants) {
  set("u-1", {"a", "b"});
  // A text PostgreSQL cannot take fails the second insert after the delete has run.
  std::vector<std::string> ids{"c", std::string("d\0e", 3)};
  // Calls the store directly because set() asserts success. "c" is inserted before the bad id
  // fails, so the final check also proves that "c" was rolled back.
  auto st = store->SetUserThemes(ctx, "u-1", ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("store: write user theme: "));
  EXPECT_THAT(themes("u-1"), ElementsAre("a", "b"));

  // Closing the store makes the later reads fail, so the checks that need the database come first.
  store->Close();
  EXPECT_THAT(store->UserThemes(ctx, "u-1").error().message(),
              StartsWith("store: read user themes: "));
  EXPECT_THAT(store->AllUserThemes(ctx).error().message(), StartsWith("store: list user themes: "));
}

}  // namespace
}  // namespace halvo::store
