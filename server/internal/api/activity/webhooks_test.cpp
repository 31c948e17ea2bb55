// The console's webhook integrations against the real PostgreSQL, with the dispatcher posting to
// the stand-in receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/activity/activity_area.h"
#include "api/admin_test_support.h"
#include "integrations/dispatcher.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "testing/fake_webhook.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve;

// The tests search answers and logs for "secret-token" to prove that the address does not leak;
// 12345 is the part that the hint may show.
constexpr std::string_view kHook = "https://discord.com/api/webhooks/12345/secret-token-abcdef";

// Runs the admin routes with a real store and a real dispatcher that accepts the loopback
// receiver. Tests act through save() and call(), and use put() and stored() to set up and inspect
// the store behind the console's back.
class Webhooks : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // tested again before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings, integration_deliveries, admin_events");
    integrations::DispatcherOptions opts;
    // Lets the dispatcher post to the receiver on loopback. The save handler runs its own address
    // check and is not affected, so it still refuses loopback.
    opts.addressCheck = halvo::testing::FakeWebhook::loopbackOnly;
    opts.addressGuard = nullptr;
    dispatcher = std::make_unique<integrations::Dispatcher>(&*store, log.logger(), nullptr, opts);
    // Builds the routes again now that the dispatcher exists, so that deps() can pass it on.
    rebuild();
  }
  // What is built from deps() holds a bare pointer to the dispatcher, so the dispatcher is
  // destroyed only after the base has been torn down.
  void TearDown() override {
    AdminApiTest::TearDown();
    dispatcher.reset();
  }
  // Until SetUp has made the dispatcher this passes on null.
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Integrations = dispatcher.get();
    return d;
  }

  platform::http::ResponseRecorder call(std::string method, const std::string& target,
                                        std::string body = "") {
    return admin(std::move(method), target, std::move(body));
  }
  platform::http::ResponseRecorder save(std::string body) {
    return call("POST", "/admin/api/integrations", std::move(body));
  }
  // Reads the store directly, without the redaction, so tests can compare full addresses. A failed
  // read is recorded and gives an empty list.
  std::vector<store::Integration> stored() {
    auto s = store->Integrations(ctx);
    EXPECT_TRUE(s.has_value());
    return s ? s->Integrations : std::vector<store::Integration>{};
  }
  // Stores one integration as given (the console would refuse a loopback address).
  void put(std::vector<store::Integration> list) {
    // Replaces the whole stored list; it does not add to it.
    ASSERT_TRUE(store->SetIntegrations(ctx, {std::move(list), {}}).has_value());
  }
  static store::Integration hook(std::string id, std::string url) {
    store::Integration i;
    i.ID = std::move(id);
    i.Name = "Ops";
    i.Enabled = true;
    i.URL = std::move(url);
    i.Events = {"task.failed"};
    return i;
  }

  std::unique_ptr<integrations::Dispatcher> dispatcher;
};

// The two addresses produce the two forms of hint: part of the path for the Discord one, the plain
// word "configured" for the other.
TEST_F(Webhooks, TheListShowsNoAddressOnlyAHintTheCatalogueAndDrops) {
  put({hook("a1", std::string(kHook)),
       hook("a2", "https://example.com/" + std::string(33, 'x') + "/tail")});
  auto rec = call("GET", "/admin/api/integrations");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "no-store");
  EXPECT_THAT(rec.body(), Not(HasSubstr("secret-token")));
  // Searched with its quotes, so that the permitted "hasUrl" does not match.
  EXPECT_THAT(rec.body(), Not(HasSubstr("\"url\"")));
  // One unbroken piece of the body, so it also fixes the order of the members and that nothing
  // stands between them.
  EXPECT_THAT(rec.body(), HasSubstr(R"("hasUrl":true,"hint":"…/12345","health":{)"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("hasUrl":true,"hint":"configured")"));
  // Without deliveries the member is an empty array, not null or absent, and closes the
  // integration's object.
  EXPECT_THAT(rec.body(), HasSubstr(R"("deliveries":[]})"));
  EXPECT_THAT(rec.body(), HasSubstr(R"({"type":"auth.login","label":"User signed in",)"
                                    R"("description":"A television signed in with a known )"
                                    R"(device.","group":"Access"})"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("dropped":0})"));
  auto doc = platform::json::parse(rec.body());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().find("catalogue")->size(), 15u);
}

TEST_F(Webhooks, SavesAddChangeAndRefuse) {
  // Sends the address with a space on either side and one event twice, once with a leading space.
  // The stored address must be trimmed and the three events must come out as two.
  auto added = save(R"({"name":"Ops","enabled":true,"url":" )" + std::string(kHook) +
                    R"( ","events":["task.failed"," task.failed","auth.login"]})");
  ASSERT_EQ(added.code(), 200) << added.body();
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0].ID;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(list[0].URL, kHook);
  // The body named no kind, so the default was taken.
  EXPECT_EQ(list[0].Kind, "discord");
  EXPECT_EQ(list[0].Events, (std::vector<std::string>{"task.failed", "auth.login"}));

  // Status and error describe the answer; url, nameAfter and events describe the store afterwards.
  // The cases run in order on the same integration, each starting from what the one before left,
  // so moving or removing one changes what later ones must expect. The refused cases repeat the
  // expected values of the last successful save to show that nothing was written.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
    std::string url, nameAfter;
    std::vector<std::string> events;
  } cases[] = {
      {"blank address keeps the stored one",
       R"({"id":")" + id + R"(","name":"Ops 2","enabled":true,"url":"   ","events":["x"]})",
       200,
       "",
       std::string(kHook),
       "Ops 2",
       {"x"}},
      {"new https address replaces it",
       R"({"id":")" + id + R"(","name":"Ops","url":"HTTPS://hooks.example.org/w/1/t"})",
       200,
       "",
       "HTTPS://hooks.example.org/w/1/t",
       "Ops",
       {}},
      {"an empty name is Discord",
       R"({"id":")" + id + R"(","name":" "})",
       200,
       "",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"http is refused",
       R"({"id":")" + id + R"(","url":"http://hooks.example.org/w/1/t"})",
       400,
       "a webhook address must be a full https:// URL",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"loopback is refused",
       R"({"id":")" + id + R"(","url":"https://127.0.0.1/w/1/t"})",
       400,
       "a webhook address must be a full https:// URL",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"private is refused",
       R"({"id":")" + id + R"(","url":"https://192.168.1.10/w"})",
       400,
       "a webhook address must be a full https:// URL",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"no host",
       R"({"id":")" + id + R"(","url":"https:///path"})",
       400,
       "a webhook address must be a full https:// URL",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"not a URL",
       R"({"id":")" + id + R"(","url":"https:host"})",
       400,
       "a webhook address must be a full https:// URL",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"malformed",
       "{",
       400,
       "malformed request body",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"wrong type",
       R"({"id":")" + id + R"(","enabled":"yes"})",
       400,
       "malformed request body",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"too large",
       R"({"name":")" + std::string(33000, 'n') + R"("})",
       400,
       "malformed request body",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
      {"new without an address",
       R"({"id":"nope","name":"x"})",
       400,
       "a new integration needs a webhook address",
       "HTTPS://hooks.example.org/w/1/t",
       "Discord",
       {}},
  };
  for (const Case& c : cases) {
    auto rec = save(c.body);
    EXPECT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    if (!c.error.empty()) {
      EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
    list = stored();
    // None of the cases may add an integration, not even the one with the unknown id "nope", which
    // is refused for want of an address.
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].URL, c.url) << c.name;
    EXPECT_EQ(list[0].Name, c.nameAfter) << c.name;
    EXPECT_EQ(list[0].Events, c.events) << c.name;
  }
  // A requested id that matches nothing makes a new integration with an id of its own.
  auto other = save(R"({"id":"mine","url":"https://hooks.example.org/w/2/t"})");
  ASSERT_EQ(other.code(), 200);
  list = stored();
  ASSERT_EQ(list.size(), 2u);
  // New integrations are appended, so the second place holds the one just made.
  EXPECT_NE(list[1].ID, "mine");
  EXPECT_EQ(list[1].ID.size(), 16u);
  // No address and no receiver's words in any log line; bad input logs no ERROR.
  EXPECT_THAT(log.text(), Not(HasSubstr("secret-token")));
  EXPECT_THAT(log.text(), Not(HasSubstr("hooks.example.org")));
  EXPECT_THAT(log.text(), Not(HasSubstr("ERROR")));
}

// Fills the store directly with id0 to id19, then tries one addition and one change.
TEST_F(Webhooks, TwentyIsTheMostButChangesStillWork) {
  std::vector<store::Integration> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(hook("id" + std::to_string(i), std::string(kHook)));
  put(twenty);
  auto refused = save(R"({"url":"https://hooks.example.org/w/3/t"})");
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(refused.body(), "{\"error\":\"too many integrations\"}\n");
  // The id matches, so the save takes the path that does not check the limit. It gives no address,
  // which keeps the stored one.
  auto changed = save(R"({"id":"id7","name":"Seventh","enabled":false})");
  EXPECT_EQ(changed.code(), 200);
  // id7 was stored eighth and is still found at index 7: a change keeps the order of the list.
  EXPECT_EQ(stored()[7].Name, "Seventh");
  EXPECT_EQ(stored().size(), 20u);
}

// Covers a clash that random ids would practically never produce.
TEST_F(Webhooks, ARepeatedNewIdFailsTheSaveInsteadOfDroppingIt) {
  put({hook("0000000000000001", std::string(kHook))});
  // Built by hand to replace the id source with one that returns the id already stored.
  ActivityArea area(*gateway, &*store, nullptr, dispatcher.get(),
                    [] { return "0000000000000001"; });
  auto rec = serve(alone(area), "POST", "/admin/api/integrations", {},
                   R"({"url":"https://hooks.example.org/w/4/t"})");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not save the integration\"}\n");
  // The stored integration is still the only one: the failed save wrote nothing.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Webhooks, DeletingTwiceAnswers404) {
  put({hook("a1", std::string(kHook)), hook("a2", std::string(kHook))});
  // The encoded spaces around the id are decoded and trimmed before the lookup.
  auto first = call("DELETE", "/admin/api/integrations/%20a1%20");
  EXPECT_EQ(first.code(), 200);
  EXPECT_THAT(first.body(), Not(HasSubstr("\"a1\"")));
  auto again = call("DELETE", "/admin/api/integrations/a1");
  EXPECT_EQ(again.code(), 404);
  EXPECT_EQ(again.body(), "{\"error\":\"no such integration\"}\n");
  // Only a1 is gone; the second delete left a2 alone.
  EXPECT_EQ(stored().size(), 1u);
}

// Tests one address that accepts, one that answers 404 and one id that is not stored. The HTTP
// status is 200 for all three.
TEST_F(Webhooks, TheTestMessageReportsItsOutcomeInTheBody) {
  halvo::testing::FakeWebhook receiver;
  const std::string good = receiver.hook();
  const std::string gone = receiver.hook();
  // The fault is tied to the path of one address, so the other goes on accepting messages.
  receiver.addFault({.path = receiver.pathOf(gone), .times = 0, .status = 404, .body = "gone"});
  put({hook("good", good), hook("gone", gone), hook("off", good)});

  struct Case {
    std::string id;
    bool ok;
    std::string message;
  } cases[] = {
      {"good", true, "Delivered. Check the channel."},
      {"gone", false, "webhook returned 404"},
      {"nope", false, "no such integration"},
  };
  for (const Case& c : cases) {
    auto rec = call("POST", "/admin/api/integrations/" + c.id + "/test");
    EXPECT_EQ(rec.code(), 200) << c.id;
    EXPECT_EQ(rec.body(), std::string("{\"ok\":") + (c.ok ? "true" : "false") + ",\"message\":\"" +
                              c.message + "\"}\n")
        << c.id;
  }
  EXPECT_EQ(receiver.messages(good).size(), 1u);
  // The delivered and the refused attempt each leave a row. The unknown id leaves none, as there
  // was nothing to send to.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM integration_deliveries"), 2);
  EXPECT_THAT(log.text(), HasSubstr("integration test failed"));
  EXPECT_THAT(log.text(), Not(HasSubstr("token-")));
}

}  // namespace
}  // namespace halvo::api
