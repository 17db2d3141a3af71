/*
 * Checks the sensor and tool documents in two ways: whole against golden files, and by single
 * fields such as titles, legends and target order. The direct checks still hold the important
 * values when the golden files are rewritten. The device addresses are constants because they
 * appear inside those files.
 */
#include "core/lib/grafana/sensor_dashboards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core::grafana {
namespace {

constexpr const char* kTool = "AA:00:00:00:00:01";
constexpr const char* kSensor = "BB:00:00:00:00:01";

// The document must equal the golden file; KYV_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const json& document, const std::string& file) {
  const std::string path = "testdata/" + file;
  // Only the variable's presence counts, not its value. The temporary stream closes at the end of
  // the statement, so the read below sees the complete file.
  if (std::getenv("KYV_UPDATE_GOLDEN")) std::ofstream(path) << document.dump(2) << "\n";
  std::ifstream in(path);
  // Leaves only this helper; the calling test goes on with its own checks.
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(document, json::parse(text.str())) << path;
}

// Reads the first panel's legends in document order, which makes the sort order testable.
std::vector<std::string> legends(const json& document) {
  std::vector<std::string> out;
  for (const auto& t : document["dashboard"]["panels"][0]["targets"]) out.push_back(t["legendFormat"]);
  return out;
}

TEST(SensorDashboardTest, MatchesTheGoldenDocument) {
  const json document = SensorGraphJSON(1234, kTool, kSensor);
  expectGolden(document, "sensor_dashboard.json");
  EXPECT_EQ(document["dashboard"]["title"], "Sensor-Dashboard ts/tools/AA:00:00:00:00:01/sensors/BB:00:00:00:00:01");
  EXPECT_EQ(document["dashboard"]["panels"][0]["title"], kSensor);
}

TEST(ToolDashboardTest, MatchesTheGoldenDocumentWithSerialsSortedAsText) {
  // The MAC order would put serial 99 first; the expected legends start with 100, which shows that
  // the text order of the serials decides.
  const json document = ToolGraphJSON(0, kTool, {{"BB:00:00:00:00:01", 99}, {"BB:00:00:00:00:02", 100}});
  expectGolden(document, "tool_dashboard.json");
  EXPECT_EQ(legends(document), (std::vector<std::string>{
                                   "[100] Pressure [bar]", "[100] Pressure [psi]", "[100] Temperature [°C]",
                                   "[100] Temperature [°F]", "[99] Pressure [bar]", "[99] Pressure [psi]",
                                   "[99] Temperature [°C]", "[99] Temperature [°F]"}));
}

TEST(ToolDashboardTest, EdgeCases) {
  const json empty = ToolGraphJSON(7, kTool, {});
  EXPECT_TRUE(empty["dashboard"]["panels"][0]["targets"].empty());
  EXPECT_EQ(empty["dashboard"]["id"], 7);
  EXPECT_EQ(empty["dashboard"]["title"], "Tool-Dashboard ts/tools/AA:00:00:00:00:01");

  // Two sensors share serial 5. The stable sort gives bar and psi of the first, then bar and psi
  // of the second, so targets 0 and 2 have the same label but query different topics.
  const json twins = ToolGraphJSON(0, kTool, {{"BB:00:00:00:00:01", 5}, {"BB:00:00:00:00:02", 5}});
  const json& targets = twins["dashboard"]["panels"][0]["targets"];
  ASSERT_EQ(targets.size(), 8u);
  EXPECT_EQ(targets[0]["refId"], "[5] Pressure [bar]");
  EXPECT_EQ(targets[0]["refId"], targets[2]["refId"]);
  EXPECT_NE(targets[0]["expr"], targets[2]["expr"]);  // one per sensor topic
}

}  // namespace
}  // namespace core::grafana
