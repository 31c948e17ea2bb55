// The viewer's right to an item as Emby judges it: a hidden title is refused to that viewer
// only, each answer is kept for a while per viewer and item, and failures are passed on.
#include "emby/access.h"

#include <gtest/gtest.h>

#include "testing/fake_emby.h"

namespace halvo::emby {
namespace {

using namespace std::chrono_literals;
using testing::FakeEmby;

TEST(ItemAccess, AsksEmbyOncePerViewerAndItemWhileTheAnswerLasts) {
  FakeEmby emby;
  ASSERT_TRUE(emby.status()) << emby.status().error().message();
  Client client({.baseURL = emby.url(), .publicURL = emby.url()});
  platform::Clock::time_point now{};
  ItemAccess access(client, {.lifetime = 60s, .maxEntries = 100, .now = [&] { return now; }});
  const Context ctx = Context::background();
  const Credentials alice{.UserID = emby.userID("alice"), .Token = emby.signIn("alice")};
  const Credentials bob{.UserID = emby.userID("bob"), .Token = emby.signIn("bob")};
  const std::string movie = emby.ids("Movie").at(0);
  emby.hideFromUser("bob", movie);

  EXPECT_EQ(access.visible(ctx, alice, movie), true);
  EXPECT_EQ(access.visible(ctx, bob, movie), false);
  EXPECT_EQ(access.visible(ctx, bob, "no-such-item"), false);
  const auto asked = [&](const Credentials& who, const std::string& id) {
    return emby.requests("GET", "/Users/" + who.UserID + "/Items/" + id).size();
  };
  ASSERT_EQ(asked(alice, movie), 1u);
  ASSERT_EQ(asked(bob, movie), 1u);

  // Kept for the lifetime, then asked again.
  now += 59s;
  EXPECT_EQ(access.visible(ctx, alice, movie), true);
  EXPECT_EQ(access.visible(ctx, bob, movie), false);
  EXPECT_EQ(asked(alice, movie), 1u);
  EXPECT_EQ(asked(bob, movie), 1u);
  now += 1s;
  EXPECT_EQ(access.visible(ctx, bob, movie), false);
  EXPECT_EQ(asked(bob, movie), 2u);

  // A failure that says nothing of the viewer's right is passed on and not kept.
  const std::string other = emby.ids("Movie").at(1);
  emby.addFault({.path = "/Users/" + alice.UserID + "/Items/" + other, .status = 500});
  auto failed = access.visible(ctx, alice, other);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().as<APIError>(), nullptr);
  EXPECT_EQ(failed.error().as<APIError>()->StatusCode, 500);
  EXPECT_EQ(access.visible(ctx, alice, other), true);
  const Credentials stranger{.UserID = alice.UserID, .Token = "revoked"};
  EXPECT_FALSE(access.visible(ctx, stranger, emby.ids("Movie").at(2)));
}

}  // namespace
}  // namespace halvo::emby
