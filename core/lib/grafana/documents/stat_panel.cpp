/*
 * Builds the counter queries and the JSON of Grafana stat panels. A 0/1 indicator is wrapped by
 * one of the two counters, the resulting text goes into a target, and the target travels in the
 * spec to StatPanel. Queries are only joined as text, so a malformed indicator shows up when the
 * query runs.
 */
#include "stat_panel.h"

namespace core::grafana {

std::string ViolationCount(const std::string& indicator) {
  // The filter keeps the steps at which the indicator rose, and these are counted. When none is
  // left the count has no result, and "or on() vector(0)" supplies the 0.
  return "count_over_time((increase(" + indicator + ") > 0)[$__range:$__interval]) or on() vector(0)";
}

std::string ViolationTime(const std::string& indicator) {
  // Counts the steps at 1 and multiplies by the step length: 30 steps of 60000 ms give 30 * 60000
  // / 1000 / 60 = 30 minutes. "or" binds weakest, so the fallback replaces the whole product.
  return "count_over_time((" + indicator + " > 0)[$__range:$__interval]) * $__interval_ms / 1000 / 60 or on() vector(0)";
}

nlohmann::json StatTarget(const std::string& expression) {
  return {{"expr", expression}, {"interval", ""}, {"intervalFactor", 1}, {"legendFormat", ""}, {"refId", "A"}};
}

nlohmann::json StatPanel(const StatPanelSpec& spec) {
  // Whole-number division places ids in pairs. Ids must start at 2, as 0 and 1 would give x = -3.
  const int half = spec.id / 2;
  // A single step with a null value is the base colour, so the number keeps that colour whatever
  // its value.
  nlohmann::json thresholds{{"mode", "absolute"},
                            {"steps", nlohmann::json::array({{{"color", spec.colour}, {"value", nullptr}}})}};
  nlohmann::json fieldOptions{{"calcs", nlohmann::json::array({"last"})},
                              {"defaults",
                               {{"decimals", spec.decimals},
                                {"mappings", nlohmann::json::array()},
                                {"thresholds", std::move(thresholds)},
                                {"unit", spec.unit}}},
                              {"overrides", nlohmann::json::array()},
                              {"values", false}};
  return {{"id", spec.id},
          {"datasource", nullptr},
          {"gridPos", {{"h", 3}, {"w", 3}, {"x", half * 3 - 3}, {"y", half + 1}}},
          {"options",
           {{"colorMode", "value"},
            {"fieldOptions", std::move(fieldOptions)},
            {"graphMode", "none"},
            {"justifyMode", "auto"},
            {"orientation", "auto"}}},
          {"pluginVersion", "6.7.0"},
          {"targets", spec.targets},
          {"timeFrom", nullptr},
          {"timeShift", nullptr},
          {"title", spec.title},
          {"type", "stat"}};
}

}  // namespace core::grafana
