/*
 * Exercises four functions that work on recommendation rows: recognising candidate rows by id,
 * dropping weak ones, ordering by score and removing repeated titles. Each test feeds one function
 * directly, mostly with rows built from small JSON items, and compares what comes back. The
 * functions are called separately, so no test relies on the order in which they are chained.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/personal/rows.h"
#include "api/test_support.h"
#include "platform/json/json.h"
#include "recommend/item.h"

namespace halvo::api {
namespace {

using recommend::RawJSON;
using recommend::Row;

// The same arguments give the same bytes, which lets the deduplication test compare an item with a
// fresh call. SeriesId is left out when empty, so such an item belongs to no series.
RawJSON scored(std::string_view id, double score, std::string_view seriesId = "") {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject().key("Id").string(id).key("Name").string(id).key("Type").string("Movie");
  if (!seriesId.empty()) w.key("SeriesId").string(seriesId);
  w.key("HalvoRecommendationScore").float64(score).endObject();
  return RawJSON(out);
}

Row row(std::string id, std::vector<RawJSON> items) {
  return Row{.ID = std::move(id), .Title = "", .Kind = "", .Items = std::move(items)};
}

// Keeps row order, so one comparison checks both which rows survive and where they stand.
std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.ID);
  return out;
}

TEST(PipelineTest, CandidateRows) {
  // Matching respects case; "recommended" must be the whole id, while the other accepted ids carry
  // a suffix after the colon.
  for (auto [id, candidate] : std::vector<std::pair<std::string_view, bool>>{
           {"recommended", true},
           {"for-you:picks", true},
           {"curated:drama", true},
           {"similar:abc", true},
           {"Recommended", false},
           {"recommended:x", false},
           {"continue", false},
           {"latest-movies", false},
           {"For-you:picks", false}}) {
    EXPECT_EQ(personal::isCandidateRow(id), candidate) << id;
  }
}

TEST(PipelineTest, SelectionKeepsFixedRowsAndDropsPoorOnes) {
  // Six items averaging exactly -0.25 stay; -0.2501 goes. Only the first six count.
  std::vector<RawJSON> exact, below;
  // -0.25 is exact in binary: the six add up to -1.5 and the mean meets the limit without
  // rounding.
  for (int i = 0; i < 6; ++i) {
    exact.push_back(scored("e" + std::to_string(i), -0.25));
    below.push_back(scored("b" + std::to_string(i), -0.2501));
  }
  // Were this seventh item counted, the mean would be (-1.5 - 100) / 7 = -14.5 and the row would
  // go.
  exact.push_back(scored("late", -100));
  std::vector<Row> rows = {
      row("continue", {}),
      row("favorites", {}),
      row("latest-movies", {scored("x", -9)}),
      row("recommended", {}),
      row("curated:exact", exact),
      row("curated:below", below),
      // An undecodable document is passed over; an object without a score counts 0.
      row("curated:odd", {RawJSON("not json"), RawJSON(R"({"Id":"n"})"), scored("m", -0.4)}),
  };
  // curated:odd averages (0 - 0.4) / 2 = -0.2 and stays; skipping the scoreless object would give
  // -0.4. The empty "recommended" goes, while the empty "continue" and "favorites" stay.
  EXPECT_EQ(ids(personal::selectPersonalizedRows(rows)),
            (std::vector<std::string>{"continue", "favorites", "latest-movies", "curated:exact",
                                      "curated:odd"}));
}

TEST(PipelineTest, OrderByLeadingScores) {
  // Equal means at positions 2 and 5: the earlier keeps its small lead.
  std::vector<Row> rows = {
      row("curated:a", {scored("a", 0.1)}),  row("latest-movies", {}),
      row("similar:b", {scored("b", 1)}),    row("curated:c", {scored("c", 0.2)}),
      row("continue", {}),                   row("similar:d", {scored("d", 1)}),
  };
  // The fixed rows lead, "continue" first although it came later in the input; the others follow
  // by falling score.
  EXPECT_EQ(ids(personal::personalizeRowsByTitleScores(rows)),
            (std::vector<std::string>{"continue", "latest-movies", "similar:b", "similar:d",
                                      "curated:c", "curated:a"}));
}

TEST(PipelineTest, DeduplicationKeepsTheFirstShelf) {
  std::vector<Row> rows = {
      row("for-you:picks", {scored("e1", 1, "series-1"), scored("film", 1)}),
      row("curated:drama-shows", {scored("e2", 1, "series-1"), scored("film", 1),
                                  scored("other", 1), RawJSON("[]")}),
  };
  auto out = personal::deduplicateRows(rows);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].Items.size(), 2U);
  // e2 goes because its series is already on the first shelf, although its id differs from e1;
  // "film" repeats by id, and "[]" is no item object.
  ASSERT_EQ(out[1].Items.size(), 1U);
  EXPECT_EQ(out[1].Items[0], scored("other", 1));
}

}  // namespace
}  // namespace halvo::api
