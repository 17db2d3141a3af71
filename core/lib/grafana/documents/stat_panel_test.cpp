// Stat panels: placement by id and the counter expressions.
#include "core/lib/grafana/documents/stat_panel.h"

#include <gtest/gtest.h>

namespace core::grafana {
namespace {

using nlohmann::json;

TEST(StatPanel, PlacedByItsId) {
  struct Case {
    int id, x, y;
  };
  // Panels 2 and 3 share a place, as do 4 and 5; Grafana's layout moves them apart.
  for (const auto& c : std::vector<Case>{{2, 0, 2}, {3, 0, 2}, {4, 3, 3}, {5, 3, 3}, {7, 6, 4}}) {
    // Only the id is set, so the position cannot depend on another field. Id 7 shows the rounding:
    // 7 / 2 = 3, so x = 3 * 3 - 3 = 6 and y = 3 + 1 = 4.
    auto panel = StatPanel({.id = c.id});
    EXPECT_EQ(panel["gridPos"], json({{"h", 3}, {"w", 3}, {"x", c.x}, {"y", c.y}})) << c.id;
  }
}

TEST(StatPanel, CarriesColourDecimalsAndUnit) {
  auto panel = StatPanel({.id = 2,
                          .title = "Pressure Warning violated",
                          .targets = json::array({StatTarget("up")}),
                          .colour = "yellow",
                          .decimals = 1,
                          .unit = "m"});
  EXPECT_EQ(panel["type"], "stat");
  EXPECT_EQ(panel["pluginVersion"], "6.7.0");
  EXPECT_EQ(panel["datasource"], nullptr);
  EXPECT_EQ(panel["title"], "Pressure Warning violated");
  // StatTarget always writes the reference id "A", which suits panels with one query; two such
  // targets in one panel would share it.
  EXPECT_EQ(panel["targets"],
            json::parse(R"([{"expr": "up", "interval": "", "intervalFactor": 1, "legendFormat": "", "refId": "A"}])"));
  // The options are compared as a whole, so an added, missing or renamed key fails here, not just
  // a wrong colour, decimals or unit.
  EXPECT_EQ(panel["options"], json::parse(R"({
    "colorMode": "value", "graphMode": "none", "justifyMode": "auto", "orientation": "auto",
    "fieldOptions": {"calcs": ["last"], "overrides": [], "values": false,
      "defaults": {"decimals": 1, "mappings": [], "unit": "m",
        "thresholds": {"mode": "absolute", "steps": [{"color": "yellow", "value": null}]}}}})"));
}

// Compares the full query text, since the brackets and the position of "or" decide what is
// counted. It does not run the queries, so a changed formula needs its expected text changed here
// as well.
TEST(ViolationCounters, WrapTheIndicator) {
  EXPECT_EQ(ViolationCount("V"), "count_over_time((increase(V) > 0)[$__range:$__interval]) or on() vector(0)");
  EXPECT_EQ(ViolationTime("V"),
            "count_over_time((V > 0)[$__range:$__interval]) * $__interval_ms / 1000 / 60 or on() vector(0)");
}

}  // namespace
}  // namespace core::grafana
