#pragma once
// Grafana stat panels (plugin "6.7.0") and the two counters drawn in them
// over a 0/1 violation indicator. Pure functions; any thread.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace core::grafana {

// How often the indicator rose within the shown range; 0 without data.
std::string ViolationCount(const std::string& indicator);
// Minutes the indicator stood at 1 within the shown range; 0 without data.
std::string ViolationTime(const std::string& indicator);

nlohmann::json StatTarget(const std::string& expression);

struct StatPanelSpec {
  int id = 0;  // also places the panel: x = (id / 2) * 3 - 3, y = id / 2 + 1
  std::string title{};
  nlohmann::json targets = nlohmann::json::array();
  std::string colour{};
  int decimals = 0;
  std::string unit{};
};

nlohmann::json StatPanel(const StatPanelSpec& spec);

}  // namespace core::grafana
