/*
 * Runs templates through parse and render and compares whole pages, so both the escaping and the
 * untouched markup are checked. Templates with a value or section in the wrong place must already
 * fail in parse.
 */
#include "platform/core/html_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::platform {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because ASSERT needs a function returning void. The explicit returns keep a failed
// result from being read.
std::string render(std::string_view text, HtmlTemplate::Data data) {
  auto t = HtmlTemplate::parse(text);
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return "";
  auto out = t->render(data);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(HtmlTemplate, EscapesEveryValue) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'+</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&#43;&lt;/a&gt;");
  // The length 4 is given because the text holds a NUL. The expected literal is split before "b",
  // which would otherwise be read as another hex digit.
  EXPECT_EQ(htmlEscape(std::string("a\0b\xff", 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(htmlEscape("Kia ora — ✓"), "Kia ora — ✓");

  const std::string page = render(
      R"(<p title="{{T}}">{{T}}</p><a href="{{U}}">{{#On}}on{{/On}}{{^On}}off{{/On}}</a>)",
      {.values = {{"T", "\"><script>x</script>"}, {"U", "javascript:alert(1)"}}, .flags = {{"On", false}}});
  EXPECT_EQ(page,
            R"(<p title="&#34;&gt;&lt;script&gt;x&lt;/script&gt;">&#34;&gt;&lt;script&gt;x&lt;/script&gt;</p>)"
            R"(<a href="#ZgotmplZ">off</a>)");
  EXPECT_EQ(render(R"(<a href="{{U}}">x</a>)", {.values = {{"U", "/updates/latest.apk?a=1&b=2"}}}),
            R"(<a href="/updates/latest.apk?a=1&amp;b=2">x</a>)");
  EXPECT_EQ(render(R"(<a href='{{U}}'>x</a>)", {.values = {{"U", "//evil.example"}}}),
            R"(<a href='#ZgotmplZ'>x</a>)");
}

TEST(HtmlTemplate, RefusesValuesOutOfPlace) {
  // Each template breaks one rule: four place values inside tags or raw text, and others leave an
  // action or a section unbalanced.
  for (auto bad : {"<a {{X}}>", "<a href={{X}}>", "<script>{{X}}</script>", "<style>p{{X}}</style>",
                   "<!-- {{X}} -->", "{{#A}}<p {{/A}}>", "{{#A}}x", "x{{/A}}", "{{X", "{{}}"}) {
    EXPECT_FALSE(HtmlTemplate::parse(bad)) << bad;
  }
  // After a raw-text element ends, values are fine again.
  EXPECT_EQ(render("<style>p{}</style><p>{{X}}</p>", {.values = {{"X", "<"}}}), "<style>p{}</style><p>&lt;</p>");
  auto t = HtmlTemplate::parse("{{X}}");
  // Parsing succeeds because names are looked up only when the page is rendered.
  ASSERT_TRUE(t);
  EXPECT_THAT(t->render({}).error().message(), HasSubstr("no value"));
}

}  // namespace
}  // namespace halvo::platform
