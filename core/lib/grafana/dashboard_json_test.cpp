/*
 * Exercises the dashboard JSON builders directly and compares the JSON or query text they return,
 * so no server is involved. The cases cover the upload wrapper, the pairs of bar/psi and °C/°F
 * series, the escaping of topics, and the agreement between limit series, their dashes and their
 * colours. The tests share only a constant topic and can run in any order.
 */
#include "core/lib/grafana/dashboard_json.h"

#include <gtest/gtest.h>

#include <set>

namespace core::grafana {
namespace {

const std::string kTopic = "ts/tools/AA:00:00:00:00:01/sensors/BB:00:00:00:00:01";

TEST(DashboardJsonTest, NewDashboardsHaveANullId) {
  EXPECT_TRUE(Dashboard(0, "t", json::array(), json::array())["dashboard"]["id"].is_null());
  const json stored = Dashboard(1234, "t", json::array(), json::array());
  EXPECT_EQ(stored["dashboard"]["id"], 1234);
  EXPECT_EQ(stored["overwrite"], true);
  EXPECT_EQ(stored["dashboard"]["templating"], json({{"list", json::array()}}));
}

TEST(DashboardJsonTest, UnitPairsLeaveOneSeriesFinite) {
  const std::string q = R"(mqtt_consumer_p{mqtt="ts/tools/AA:00:00:00:00:01/sensors/BB:00:00:00:00:01"})";
  const std::string qt = R"(mqtt_consumer_tWarn{mqtt="ts/tools/AA:00:00:00:00:01/sensors/BB:00:00:00:00:01"})";
  // The variable is 0 or 1 and ends up in the divisor, so one series of each pair divides by 1 and
  // the other by 0. With $psi = 0, 10 bar gives 10 / 1 = 10 in bar and 145.04 / 0 = +Inf in psi.
  const std::tuple<json, std::string, std::string> cases[] = {
      {PressureGraph(kTopic, "p", "Pressure", false), "(" + q + ") / (1 - $psi)", "Pressure [bar]"},
      {PressureGraph(kTopic, "p", "Pressure", true), "(" + q + " * 14.504) / $psi", "Pressure [psi]"},
      {TemperatureGraph(kTopic, "tWarn", "Temperature Warning", false), "(" + qt + ") / (1 - $fahrenheit)",
       "Temperature Warning [°C]"},
      {TemperatureGraph(kTopic, "tWarn", "Temperature Warning", true), "(" + qt + " * 1.8 + 32) / $fahrenheit",
       "Temperature Warning [°F]"},
  };
  for (const auto& [target, expr, legend] : cases) {
    EXPECT_EQ(target["expr"], expr);
    EXPECT_EQ(target["legendFormat"], legend);
    EXPECT_EQ(target["refId"], legend);
    EXPECT_EQ(target["datasource"], "Prometheus");
  }
}

TEST(DashboardJsonTest, TopicsCannotLeaveTheirLabelValue) {
  // The quote and the backslash come out escaped, so the brace behind the quote stays part of the
  // label value and does not end the selector.
  EXPECT_EQ(MetricQuery("p", R"(a"} or vector(1) or {b="\)"), R"(mqtt_consumer_p{mqtt="a\"} or vector(1) or {b=\"\\"})");
}

TEST(DashboardJsonTest, OverridesAndLimitsCoverEveryLimitSeries) {
  const json overrides = DefaultSeriesOverrides();
  ASSERT_EQ(overrides.size(), 11u);
  EXPECT_EQ(overrides[0], json({{"alias", "/(\\[(\\w+)\\] )?Temperature/"}, {"yaxis", 2}}));
  const json limits = SensorThresholds(kTopic);
  ASSERT_EQ(limits.size(), 10u);
  std::set<std::string> dashed;
  // Entry 0 is the temperature axis rule checked above and has no dashes, so the loop starts at 1.
  for (std::size_t i = 1; i < overrides.size(); ++i) {
    EXPECT_EQ(overrides[i]["dashes"], true);
    dashed.insert(overrides[i]["alias"].get<std::string>());
  }
  const AliasColors colors = SensorAliasColors();
  for (const json& limit : limits) {
    const std::string legend = limit["legendFormat"];
    EXPECT_TRUE(dashed.contains(legend)) << legend;
    EXPECT_TRUE(colors.contains(legend)) << legend;
  }
  // A repeated alias among the ten dashed overrides would shrink the set and fail here.
  EXPECT_EQ(dashed.size(), limits.size());
}

}  // namespace
}  // namespace core::grafana
