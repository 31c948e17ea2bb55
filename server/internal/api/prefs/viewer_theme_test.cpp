// GET /v1/theme, the theme in the service status and the console's theme write, against the
// real PostgreSQL and Redis.
#include "api/prefs/prefs_area.h"
#include "api/prefs/test_support.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;

// Works on viewer u-1, the one both televisions belong to, so what is allowed here shows in the
// answers to their tokens.
class Theme : public testing::PrefsTest {
 protected:
  static constexpr std::string_view kThemes = "/admin/api/accounts/u-1/themes";

  // Keeps the order of the answer, because the tests compare it with the catalogue's order.
  std::vector<std::string> available(const platform::json::Document& doc) {
    std::vector<std::string> ids;
    for (auto d : doc.root().find("available")->elements()) {
      ids.emplace_back(*d.find("id")->asString());
    }
    return ids;
  }
  // Writes straight to the store, past the normalising the console route does, so tests can plant
  // unknown or seasonal ids.
  void allow(std::vector<std::string> ids) {
    ASSERT_TRUE(store->SetUserThemes(ctx, "u-1", ids).has_value());
  }
};

TEST_F(Theme, AViewerWithNothingStoredGetsMidnightAndEveryEverydayTheme) {
  auto rec = get("/v1/theme");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_EQ(member(doc, "schemaVersion"), "1");
  // Compared as raw text, which pins the order of the members and the whole palette; a changed
  // colour has to be changed here too.
  EXPECT_EQ(member(doc, "theme"),
            R"({"id":"midnight","name":"Midnight","palette":{"surface":"#FF090B0D",)"
            R"("surfaceRaised":"#FF101418","accent":"#FF52B54B","onSurface":"#FFE2E5E8",)"
            R"("mutedText":"#FFD0D6DB","quietText":"#FFAEB7BF","hairline":"#28FFFFFF",)"
            R"("ratingsSurface":"#FF20252A"},"seasonal":false,"locked":false,)"
            R"("chosen":"midnight","revision":"452360750791397031"})");
  EXPECT_EQ(available(doc), (std::vector<std::string>{"midnight", "graphite", "indigo", "ember",
                                                      "forest", "plum"}));

  // The status carries a shorter form of the theme, with the same revision as the full answer
  // above.
  auto status = get("/v1/status");
  ASSERT_EQ(status.code(), 200);
  EXPECT_EQ(member(body(status), "theme"),
            R"({"id":"midnight","locked":false,"revision":"452360750791397031",)"
            R"("seasonal":false})");
}

TEST_F(Theme, TheChoiceHoldsOnlyWithinTheAllowlist) {
  ASSERT_EQ(put(R"({"preferences":{"themeId":"plum"}})").code(), 200);
  EXPECT_EQ(member(body(get("/v1/theme")), "theme", "id"), R"("plum")");

  // plum stays stored as the viewer's preference but is no longer allowed. The fallback is
  // midnight, although this allowlist does not name it.
  allow({"graphite", "indigo"});
  auto doc = body(get("/v1/theme"));
  EXPECT_EQ(member(doc, "theme", "id"), R"("midnight")");
  // The theme reported as chosen is the one left after the allowlist, not the stored plum.
  EXPECT_EQ(member(doc, "theme", "chosen"), R"("midnight")");
  EXPECT_EQ(available(doc), (std::vector<std::string>{"graphite", "indigo"}));

  allow({"halloween", "bogus"});
  EXPECT_EQ(available(body(get("/v1/theme"))), (std::vector<std::string>{"midnight"}));
}

TEST_F(Theme, ASeasonReplacesEveryChoiceOnTheHouseholdsCalendar) {
  // The configuration changes after the set-up built the API, so it is rebuilt to take the new
  // location.
  cfg.SonarrLocation = *platform::Location::load("Pacific/Auckland");
  rebuild();
  setFeatures({{"seasonal_themes", true}, {"seasonal_decorations", true}});
  now = *platform::Time::parseRFC3339("2025-10-31T00:00:00Z");  // 31 October 13:00 there
  auto doc = body(get("/v1/theme"));
  EXPECT_EQ(member(doc, "theme", "id"), R"("halloween")");
  // The viewer's own theme is still reported beside the seasonal one that replaces it.
  EXPECT_EQ(member(doc, "theme", "chosen"), R"("midnight")");
  EXPECT_EQ(member(doc, "theme", "decoration"), R"("bats")");
  EXPECT_EQ(member(doc, "theme", "reason"), R"("Halloween is on for everyone until it is over.")");
  EXPECT_EQ(member(doc, "theme", "revision"), R"("2439393952542725177")");
  EXPECT_EQ(member(body(get("/v1/status")), "theme"),
            R"({"id":"halloween","locked":true,"revision":"2439393952542725177",)"
            R"("seasonal":true})");

  setFeatures({{"seasonal_themes", true}, {"seasonal_decorations", false}});
  doc = body(get("/v1/theme"));
  EXPECT_EQ(member(doc, "theme", "decoration"), "<absent>");
  // Only the decoration switch changed, yet the revision differs from the one above, so a
  // television that compares revisions notices the missing bats.
  EXPECT_EQ(member(doc, "theme", "revision"), R"("13741634846621067073")");

  // Noon UTC on 1 November is already the 2nd in the household: the season is over there,
  // while the 24th at noon UTC is already the 25th, its first day.
  now = *platform::Time::parseRFC3339("2025-11-01T12:00:00Z");
  EXPECT_EQ(member(body(get("/v1/theme")), "theme", "id"), R"("midnight")");
  now = *platform::Time::parseRFC3339("2025-10-24T12:00:00Z");
  EXPECT_EQ(member(body(get("/v1/theme")), "theme", "id"), R"("halloween")");

  // The clock still stands inside the season, so the switch alone brings midnight back.
  setFeatures({{"seasonal_themes", false}});
  EXPECT_EQ(member(body(get("/v1/theme")), "theme", "id"), R"("midnight")");
}

TEST_F(Theme, TheConsoleStoresAllowlistsInCatalogueOrder) {
  struct Case {
    std::string sent;
    std::string answered;
  };
  for (const Case& c : {
           Case{R"({"themes":["plum","graphite","plum"]})", R"({"themes":["graphite","plum"]})"},
           Case{R"({"themes":["midnight","graphite","indigo","ember","forest","plum"]})",
                R"({"themes":[]})"},
           Case{R"({"themes":[]})", R"({"themes":[]})"},
           Case{R"({"themes":["bogus","easter"]})", R"({"themes":[]})"},
           Case{R"({"themes":null})", R"({"themes":[]})"},
           Case{R"({})", R"({"themes":[]})"},
       }) {
    auto rec = admin("PUT", kThemes, c.sent);
    EXPECT_EQ(rec.code(), 200) << c.sent;
    EXPECT_EQ(rec.body(), c.answered + "\n") << c.sent;
  }
  // The last case above left an empty list, so a real one is stored again before the store is read
  // directly.
  ASSERT_EQ(admin("PUT", kThemes, R"({"themes":["plum","graphite","plum"]})").code(), 200);
  EXPECT_THAT(*store->UserThemes(ctx, "u-1"), ::testing::ElementsAre("graphite", "plum"));
  EXPECT_THAT(log.text(), HasSubstr("themes allowed for viewer"));
  EXPECT_THAT(log.text(), HasSubstr("themes=graphite,plum"));
  // Logged by the cases whose list came out empty.
  EXPECT_THAT(log.text(), HasSubstr("themes=all"));
}

TEST_F(Theme, BadThemeWritesAreRefusedAndStoreNothing) {
  // Gives the viewer a list that every refused write below must leave as it is.
  allow({"plum"});
  std::string huge = R"({"themes":[)";
  while (huge.size() <= 8192) huge += R"("plum",)";
  huge += R"("plum"]})";
  for (const std::string& sent :
       {huge, std::string("not json"), std::string(""), std::string(R"({"themes":"plum"})"),
        std::string(R"({"themes":[1]})"), std::string("[]")}) {
    auto rec = admin("PUT", kThemes, sent);
    EXPECT_EQ(rec.code(), 400) << sent.substr(0, 40);
    EXPECT_EQ(rec.body(), "{\"error\":\"malformed request body\"}\n") << sent.substr(0, 40);
  }
  auto noUser = admin("PUT", "/admin/api/accounts/%20/themes", R"({"themes":[]})");
  EXPECT_EQ(noUser.code(), 400);
  EXPECT_EQ(noUser.body(), "{\"error\":\"user is required\"}\n");
  EXPECT_THAT(*store->UserThemes(ctx, "u-1"), ::testing::ElementsAre("plum"));
  EXPECT_FALSE(loggedError()) << log.text();

  // Breaks both the write and the read of the allowlist. The write must report its failure, while
  // the theme must still be answered.
  exec("ALTER TABLE user_themes RENAME TO themes_away");
  auto failed = admin("PUT", kThemes, R"({"themes":["plum"]})");
  auto theme = get("/v1/theme");
  exec("ALTER TABLE themes_away RENAME TO user_themes");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"could not save those themes\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("theme allowlist write failed"));
  // Reading fails open: every theme allowed.
  ASSERT_EQ(theme.code(), 200);
  // The stored list holds just plum, so six themes show that the failed read lifted the
  // restriction and did not leave the viewer without a choice.
  EXPECT_EQ(available(body(theme)).size(), 6U);
  EXPECT_THAT(log.text(), HasSubstr("theme allowlist unavailable"));
}

}  // namespace
}  // namespace halvo::api
