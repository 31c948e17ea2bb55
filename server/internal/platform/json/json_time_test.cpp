/*
 * Pins the JSON text of times in both directions: writing goes straight through a Writer, while
 * reading goes through json::unmarshal and a bound struct field. Error messages are compared
 * whole, so a change of wording fails too.
 */
#include "platform/json/json_time.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/json/decode.h"

namespace halvo::platform {
namespace {

std::string written(const Time& t) {
  std::string out;
  json::Writer w(out);
  auto st = writeTime(w, t);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

TEST(JsonTime, WritesGoTimeText) {
  EXPECT_EQ(written(Time()), "\"0001-01-01T00:00:00Z\"");
  // The fraction .120 loses its trailing zero and becomes .12, while the +13:00 offset stays.
  EXPECT_EQ(written(*Time::parseRFC3339("2026-01-02T03:04:05.120+13:00")),
            "\"2026-01-02T03:04:05.12+13:00\"");
  // Five nanoseconds need all nine fraction digits.
  EXPECT_EQ(written(Time::unix(1767225600, 5)), "\"2026-01-01T00:00:00.000000005Z\"");

  std::string out;
  json::Writer w(out);
  auto st = writeTime(w, Time::date(-1, 1, 1, 0, 0, 0, 0, Location::utc()));
  // Must stop the test here, since error() may only be read when no value is held.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

struct Stamped {
  // Differs from the zero time, so the null case below can tell a kept value from a cleared one.
  Time at = Time::unix(1);
};
const json::Binding<Stamped>& jsonBinding(const Stamped*) {
  static const auto b = json::Binding<Stamped>("x.Stamped").field("at", &Stamped::at);
  return b;
}

TEST(JsonTime, ReadsAsGoDoes) {
  Stamped s;
  ASSERT_TRUE(json::unmarshal(R"({"at": "2026-01-02T03:04:05.5-04:00"})", s).has_value());
  EXPECT_EQ(s.at.formatRFC3339Nano(), "2026-01-02T03:04:05.5-04:00");

  Stamped kept;
  ASSERT_TRUE(json::unmarshal(R"({"at": null})", kept).has_value());
  EXPECT_EQ(kept.at, Time::unix(1));

  struct Case {
    const char* doc;
    const char* want;
  };
  // The number and the object fail the string check; "tomorrow" passes it and fails in the RFC
  // 3339 parser.
  const Case cases[] = {
      {R"({"at": 5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at": {}})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at": "tomorrow"})",
       "parsing time \"tomorrow\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"tomorrow\" "
       "as \"2006\""},
  };
  for (const Case& c : cases) {
    Stamped bad;
    auto st = json::unmarshal(c.doc, bad);
    ASSERT_FALSE(st.has_value()) << c.doc;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace halvo::platform
