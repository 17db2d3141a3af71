/*
 * Builds the dashboard documents for one sensor or for all sensors of a tool. Both paths derive a
 * device topic, create query targets for pressure and temperature in two units each, put them into
 * a single graph panel and wrap that in a dashboard with the two unit variables. The tool path
 * also sorts its targets, so that the legend order follows the serial numbers as text.
 */
#include "core/lib/grafana/sensor_dashboards.h"

#include <algorithm>
#include <vector>

namespace core::grafana {

json SensorGraphJSON(uint64_t id, const std::string& tool, const std::string& sensor) {
  // For tool A and sensor B the topic is "ts/tools/A/sensors/B"; it selects the data and also ends
  // the title.
  const std::string topic = DeviceTopic(tool, sensor);
  json targets = json::array({
      PressureGraph(topic, "p", "Pressure", false),
      PressureGraph(topic, "p", "Pressure", true),
      TemperatureGraph(topic, "t", "Temperature", false),
      TemperatureGraph(topic, "t", "Temperature", true),
  });
  // Thresholds come after the four measurement targets, which keep positions 0 to 3.
  for (auto& t : SensorThresholds(topic)) targets.push_back(std::move(t));
  const json panel = GraphPanel({
      .id = 1,
      .title = sensor,
      .targets = std::move(targets),
      .aliasColors = SensorAliasColors(),
      .seriesOverrides = DefaultSeriesOverrides(),
      .yaxes = DefaultYAxes(),
      .nullPointMode = "connected",
  });
  return Dashboard(id, "Sensor-Dashboard " + topic, json::array({panel}),
                   json::array({FahrenheitVariable(), PsiVariable()}));
}

// Creates four targets per sensor, sorts them by label and moves them into one panel. An empty map
// gives a panel with an empty target list.
json ToolGraphJSON(uint64_t id, const std::string& tool, const std::map<std::string, uint32_t>& sensors) {
  struct Target {
    std::string name;  // sorted by
    json target;
  };
  std::vector<Target> all;
  // The map iterates in MAC order; with the stable sort, sensors that share a serial stay in that
  // order.
  for (const auto& [mac, serial] : sensors) {
    const std::string topic = DeviceTopic(tool, mac);
    // The label leaves out the unit, so both unit variants compare equal when sorted. Comparison
    // is by character: "[100] Pressure" comes before "[99] Pressure", since '1' is less than '9'.
    const std::string pressure = "[" + std::to_string(serial) + "] Pressure";
    const std::string temperature = "[" + std::to_string(serial) + "] Temperature";
    all.push_back({pressure, PressureGraph(topic, "p", pressure, false)});
    all.push_back({pressure, PressureGraph(topic, "p", pressure, true)});
    all.push_back({temperature, TemperatureGraph(topic, "t", temperature, false)});
    all.push_back({temperature, TemperatureGraph(topic, "t", temperature, true)});
  }
  // Stable, so that each unit pair keeps bar before psi and °C before °F.
  std::stable_sort(all.begin(), all.end(), [](const Target& a, const Target& b) { return a.name < b.name; });
  json targets = json::array();
  for (auto& t : all) targets.push_back(std::move(t.target));
  const json panel = GraphPanel({
      .id = 1,
      .title = tool,
      .targets = std::move(targets),
      .aliasColors = {},
      .seriesOverrides = DefaultSeriesOverrides(),
      .yaxes = DefaultYAxes(),
      .nullPointMode = "connected",
  });
  return Dashboard(id, "Tool-Dashboard ts/tools/" + tool, json::array({panel}),
                   json::array({FahrenheitVariable(), PsiVariable()}));
}

}  // namespace core::grafana
