// Lifecycle labels, return notices by lead days, and the Sonarr lifecycle mapping.
#include "followed/followed.h"

#include <gtest/gtest.h>

namespace halvo::followed {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

TEST(Followed, LifecycleLabels) {
  struct Case {
    std::string_view status, label;
  };
  // The mixed-case rows show that the whole status is lower-cased before its first letter is
  // raised: "ON HIATUS" passes through "on hiatus".
  const Case cases[] = {{"ended", "Cancelled"},       {"Deleted", "Cancelled"},
                        {"continuing", "Continuing"}, {"UPCOMING", "Continuing"},
                        {"", "Unknown"},              {"tba", "Tba"},
                        {"ON HIATUS", "On hiatus"},   {"éte", "éte"}};
  for (const auto& c : cases) EXPECT_EQ(seriesLifecycle(c.status), c.label) << c.status;
}

TEST(Followed, ReturnNoticesByLeadDays) {
  // Every offset in the table is measured from this fixed instant, so the results do not depend on
  // the real clock.
  const Time now = at("2026-03-14T09:00:00Z");
  struct Case {
    std::string name;
    std::optional<Time> next;
    int leadDays;
    std::optional<std::string> message;
  };
  // The day count runs one ahead of the elapsed days: 156 h is 6 whole days and reads as 7, "next
  // week", while exactly 7 days still lies on the horizon and reads as 8.
  const std::vector<Case> cases = {
      {"two hours away", now.add(2h), 7, "Night Desk returns tomorrow."},
      {"airing right now", now, 7, "Night Desk returns tomorrow."},
      {"just under a day", now.add(23h + 59min), 7, "Night Desk returns tomorrow."},
      {"thirty hours away", now.add(30h), 7, "Night Desk returns in 2 days."},
      {"six and a half days", now.add(156h), 7, "Night Desk returns next week."},
      {"exactly the lead days", now.add(7 * 24h), 7, "Night Desk returns in 8 days."},
      {"eight days away", now.add(8 * 24h), 7, std::nullopt},
      {"already aired", now.add(-1min), 7, std::nullopt},
      {"no next episode", std::nullopt, 7, std::nullopt},
      {"lead days 0 files nothing later", now.add(1min), 0, std::nullopt},
      {"lead days 30", now.add(29 * 24h), 30, "Night Desk returns in 30 days."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = returnNotice("emby-42", "Night Desk", c.next, now, c.leadDays);
    // An assertion rather than an expectation: on a mismatch the test stops here, before either
    // optional is dereferenced below.
    ASSERT_EQ(got.has_value(), c.message.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Message, *c.message);
    EXPECT_EQ(got->Kind, "show-return");
    EXPECT_EQ(got->ItemID, "emby-42");
    EXPECT_EQ(got->Title, "New episode coming");
    EXPECT_EQ(got->EventAt, c.next);
  }
  // The key carries the airing's UTC date, whatever zone it came in.
  auto late = returnNotice("emby-42", "Night Desk", at("2026-03-15T08:30:00+13:00"), now, 7);
  // 08:30 on 15 March at +13:00 is 19:30 UTC on 14 March, ten and a half hours after now and so
  // inside the window.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->SourceKey, "show-return:emby-42:2026-03-14");
}

TEST(Followed, SonarrLifecycleMapping) {
  struct Case {
    std::string_view previous, current, kind;
    bool cancelled;
  };
  // An empty previous status wins even when the current one is "ended". The last four rows show
  // that a cancellation needs a running status before it and a stopped one after it; "tba" counts
  // as neither.
  const Case cases[] = {
      {"", "continuing", "show-added", false},
      {"", "ended", "show-added", false},
      {"continuing", "ended", "show-cancelled", true},
      {"upcoming", " Ended ", "show-cancelled", true},
      {"Continuing", "deleted", "show-cancelled", true},
      {"continuing", "cancelled", "show-cancelled", true},
      {"upcoming", "canceled", "show-cancelled", true},
      {"ended", "continuing", "", false},
      {"ended", "deleted", "", false},
      {"continuing", "upcoming", "", false},
      {"tba", "ended", "", false},
  };
  // Both functions are checked on each row, because the kind depends on the order of its two tests
  // as well as on the cancellation rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " -> " + std::string(c.current));
    EXPECT_EQ(sonarrLifecycleNotificationKind(c.previous, c.current), c.kind);
    EXPECT_EQ(sonarrBecameCancelled(c.previous, c.current), c.cancelled);
  }

  // The TVDB id wins when both are positive; zero and negative ids count as absent.
  EXPECT_EQ(sonarrSeriesStatusKey(81003, 3), "tvdb:81003");
  EXPECT_EQ(sonarrSeriesStatusKey(0, 42), "sonarr:42");
  EXPECT_EQ(sonarrSeriesStatusKey(-1, 0), "");

  const Time scan = at("2026-03-14T09:00:00Z");
  // The series key itself contains a colon, so the source key has four parts here, ending in the
  // history id. That id keeps two recorded changes of one series apart.
  const Notice added = lifecycleNotice(kShowAdded, "tvdb:81003", 17, "Night Desk", scan);
  EXPECT_EQ(added.SourceKey, "show-added:tvdb:81003:17");
  EXPECT_EQ(added.Title, "Show added");
  EXPECT_EQ(added.Message, "Night Desk was added to Sonarr.");
  EXPECT_EQ(added.ItemID, "");
  EXPECT_EQ(added.EventAt, scan);
  const Notice stopped = lifecycleNotice(kShowCancelled, "sonarr:42", 18, "Kettle Hill", scan);
  EXPECT_EQ(stopped.SourceKey, "show-cancelled:sonarr:42:18");
  EXPECT_EQ(stopped.Title, "Show cancelled");
  EXPECT_EQ(stopped.Message, "Kettle Hill is now listed as cancelled in Sonarr.");
}

}  // namespace
}  // namespace halvo::followed
