// The forecast, evaluation, data-viewer and statistics documents: whole
// documents against golden files (testdata/, rewritten by running the test
// with KYV_UPDATE_GOLDEN=1), and the details that matter on their own.
#include "core/lib/grafana/documents/report_dashboards.h"

#include <gtest/gtest.h>

#include "core/lib/grafana/documents/stats_dashboard.h"
#include "core/lib/grafana/testing/golden_file.h"

namespace core::grafana {
namespace {

using nlohmann::json;

// Both addresses end up in the golden files through titles and queries, so changing one means
// rewriting those files.
constexpr const char* kTool = "AA:BB:CC:DD:EE:01";
constexpr const char* kSensor = "AA:BB:CC:DD:EE:FF";

using test::ExpectGolden;

TEST(ForecastDashboard, MatchesTheGoldenFiles) {
  // The times are 12 hours apart (43200000 ms). Both cases use the same points, since the psi flag
  // does not convert values.
  const models::ForecastArr points{{"43.5", "1700000000000"}, {"41.25", "1700043200000"}, {"39", "1700086400000"}};
  struct Case {
    bool psi;
    const char* golden;
    const char* title;
  };
  for (const auto& c : {Case{false, "forecast.json", "Forecast Forecast AA:BB:CC:DD:EE:FF"},
                        Case{true, "forecast_psi.json", "Forecast Forecast AA:BB:CC:DD:EE:FF PSI"}}) {
    auto doc = ForecastDashboard(0, kTool, kSensor, points, c.psi);
    ASSERT_TRUE(doc) << doc.message();
    // The golden file covers the whole document but can be rewritten from the current output. The
    // checks after it are fixed in code and still hold the key details then.
    ExpectGolden(*doc, c.golden);
    const auto& d = (*doc)["dashboard"];
    EXPECT_EQ(d["title"], c.title);
    EXPECT_EQ(d["id"], nullptr);  // found again by title
    EXPECT_EQ((*doc)["overwrite"], true);
    const auto& targets = d["panels"][0]["targets"];
    // Six pressure limits plus the forecast, which is appended last and so sits at index 6.
    ASSERT_EQ(targets.size(), 7u);
    EXPECT_EQ(targets[6]["alias"], c.psi ? "Pressure Forecast [psi]" : "Pressure Forecast [bar]");
    EXPECT_EQ(targets[6]["points"], json::parse("[[43.5, 1700000000000], [41.25, 1700043200000], [39, 1700086400000]]"));
  }
}

TEST(ForecastDashboard, EmptyForecastAndPointsThatAreNoNumbers) {
  auto empty = ForecastDashboard(7, kTool, kSensor, {}, false);
  ASSERT_TRUE(empty) << empty.message();
  EXPECT_EQ((*empty)["dashboard"]["id"], 7);
  // A forecast without points is no error: its target stays in place with an empty array.
  EXPECT_EQ((*empty)["dashboard"]["panels"][0]["targets"][6]["points"], json::array());

  // "1]], [2" would close the point and open another if it were copied in as text; it is refused
  // because parsing stops after the 1.
  for (const auto& bad : {models::ForecastPoint{"NaN", "1"}, models::ForecastPoint{"1]], [2", "1"},
                          models::ForecastPoint{"1", "tomorrow"}}) {
    EXPECT_FALSE(ForecastDashboard(0, kTool, kSensor, {{"1", "0"}, bad}, true)) << bad.first << " " << bad.second;
  }
}

TEST(EvaluationDashboard, MatchesTheGoldenFile) {
  auto doc = EvaluationDashboard(1234, kTool, kSensor);
  ExpectGolden(doc, "evaluation.json");
  const auto& d = doc["dashboard"];
  EXPECT_EQ(d["id"], 1234);
  EXPECT_EQ(d["title"], "Pressure Violations AA:BB:CC:DD:EE:FF");
  ASSERT_EQ(d["panels"].size(), 5u);
  struct Want {
    int id;
    const char* title;
    int x, y;
  };
  // Positions follow from id / 2 in whole numbers: ids 2 and 3 give 1, so x = 1 * 3 - 3 = 0 and y
  // = 2; ids 4 and 5 give 2, so x = 3 and y = 3.
  const Want stats[] = {{2, "Pressure Warning violated", 0, 2},
                        {3, "Pressure Warning Violations", 0, 2},
                        {4, "Pressure Alarm violated", 3, 3},
                        {5, "Pressure Alarm Violations", 3, 3}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = d["panels"][i];
    EXPECT_EQ(p["id"], stats[i].id);
    EXPECT_EQ(p["title"], stats[i].title);
    EXPECT_EQ(p["gridPos"]["x"], stats[i].x) << stats[i].title;
    EXPECT_EQ(p["gridPos"]["y"], stats[i].y) << stats[i].title;
  }
  const auto& graph = d["panels"][4];
  EXPECT_EQ(graph["title"], "Pressure Threshold Violations");
  EXPECT_EQ(graph["nullPointMode"], "null");
  // Two pressure series, two violation series and six limits.
  EXPECT_EQ(graph["targets"].size(), 10u);
  EXPECT_EQ(graph["aliasColors"].size(), 16u);
  // One rule for the second axis and six for the dashed limits.
  EXPECT_EQ(graph["seriesOverrides"].size(), 7u);
  EXPECT_EQ(graph["yaxes"][1]["show"], false);
}

TEST(DataViewerDashboard, OneManualEntryTargetPerSeries) {
  // The map sorts its keys, so the quoted name is at index 1 below. Series "c" has no points but
  // still counts as a target.
  const std::map<std::string, models::ForecastArr> series{
      {"a", {{"1.5", "500"}}}, {"b \"quoted\"", {{"7", "0"}, {"-2", "1000"}}}, {"c", {}}};
  auto doc = DataViewerDashboard(55, series, "user@example.com");
  ASSERT_TRUE(doc) << doc.message();
  ExpectGolden(*doc, "data_viewer.json");
  const auto& d = (*doc)["dashboard"];
  EXPECT_EQ(d["title"], "Data viewer user@example.com");
  EXPECT_EQ(d["id"], 55);
  EXPECT_EQ(d["templating"]["list"], json::array());
  const auto& targets = d["panels"][0]["targets"];
  ASSERT_EQ(targets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(targets[i]["alias"], targets[i]["refId"]);
    EXPECT_EQ(targets[i]["scenarioId"], "manual_entry");
  }
  EXPECT_EQ(targets[1]["alias"], "b \"quoted\"");
  EXPECT_EQ(json::parse(doc->dump()), *doc);  // a quote in a name stays inside its text

  // Only a point is read as the decimal sign, so "12,5" leaves ",5" unread and the document is
  // refused.
  EXPECT_FALSE(DataViewerDashboard(0, {{"a", {{"12,5", "0"}}}}, "user@example.com"));
}

TEST(StatsDashboard, UploadsTheDataFileWithOverwrite) {
  auto doc = StatsDashboard();
  ASSERT_TRUE(doc) << doc.message();
  EXPECT_EQ((*doc)["overwrite"], true);
  // Compared with the loader's own result, so edits to the data file need no change here; the size
  // check below rules out further top-level keys.
  EXPECT_EQ((*doc)["dashboard"], *StatsDashboardObject());
  EXPECT_EQ(doc->size(), 2u);
}

}  // namespace
}  // namespace core::grafana
