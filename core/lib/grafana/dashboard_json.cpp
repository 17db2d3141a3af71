/*
 * Composes a dashboard's JSON from the inside out: MetricQuery selects a series, PressureGraph and
 * TemperatureGraph add the unit arithmetic, and MetricTarget makes a target of it. The targets go
 * through a GraphPanelSpec into GraphPanel, and the panels with the unit variables into Dashboard.
 * The parts are tied together by text alone: legends such as "Pressure Alarm [bar]" must read the
 * same in the targets, the colours and the dashed limits, and $psi and $fahrenheit must match the
 * variables' names. A mismatch raises no error here; the colour, dash or unit switch just does not
 * apply.
 */
#include "core/lib/grafana/dashboard_json.h"

namespace core::grafana {
namespace {

// A PromQL string literal's content: the topic cannot end the literal.
std::string promQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The stored unit comes first, then the converted one. The flag picks the quantity, not the unit.
json unitPair(const std::string& topic, const std::string& key, const std::string& alias, bool temperature) {
  if (temperature) return json::array({TemperatureGraph(topic, key, alias, false), TemperatureGraph(topic, key, alias, true)});
  return json::array({PressureGraph(topic, key, alias, false), PressureGraph(topic, key, alias, true)});
}

// The limit series drawn dashed, in both units.
constexpr const char* kDashedLimits[] = {
    "Temperature Warning [°C]", "Temperature Warning [°F]", "Temperature Alarm [°C]", "Temperature Alarm [°F]",
    "Pressure Warning [bar]",   "Pressure Warning [psi]",   "Max. Pressure Warning [bar]",
    "Max. Pressure Warning [psi]", "Pressure Alarm [bar]",  "Pressure Alarm [psi]",
};

}  // namespace

std::string DeviceTopic(const std::string& tool, const std::string& sensor) {
  return "ts/tools/" + tool + "/sensors/" + sensor;
}

json Dashboard(uint64_t id, const std::string& title, json panels, json variables) {
  // Braces become a JSON object when each element is a pair that starts with a string, otherwise
  // an array. Empty lists are therefore spelled json::array(), since empty braces would not give
  // one.
  return {
      {"dashboard",
       {
           {"id", id == 0 ? json(nullptr) : json(id)},
           {"title", title},
           {"originalTitle", "Generated Dashboard"},
           {"tags", json::array()},
           {"style", "dark"},
           {"timezone", "browser"},
           {"editable", true},
           {"hideControls", false},
           {"sharedCrosshair", false},
           {"refresh", false},
           {"schemaVersion", 6},
           {"hideAllLegends", false},
           {"time", nullptr},
           {"panels", std::move(panels)},
           {"templating", {{"list", std::move(variables)}}},
           {"annotations", {{"list", json::array()}, {"enable", true}}},
       }},
      {"overwrite", true},
  };
}

// The panel link made by EmbedPanelUrl opens panelId=1, which is the default id in GraphPanelSpec;
// a panel given another id is not the one that link shows.
json GraphPanel(const GraphPanelSpec& spec) {
  json colors = json::object();
  for (const auto& [legend, colour] : spec.aliasColors) colors[legend] = colour;
  // The "-- Mixed --" source lets the targets name their own data source, as MetricTarget does.
  // The two strings of y_formats are no key and value pairs, so they come out as an array.
  return {
      {"datasource", "-- Mixed --"},
      {"aliasColors", std::move(colors)},
      {"bars", false},
      {"dashLength", 10},
      {"dashes", false},
      {"editable", true},
      {"error", false},
      {"fill", 0},
      {"fillGradient", 0},
      {"grid", {{"leftMax", nullptr}, {"leftMin", nullptr}, {"rightMax", nullptr}, {"rightMin", nullptr}}},
      {"gridPos", {{"x", 0}, {"y", 1}, {"w", 24}, {"h", 7}}},
      {"hiddenSeries", false},
      {"id", spec.id},
      {"legend",
       {{"avg", false}, {"current", false}, {"hideEmpty", true}, {"max", false}, {"min", false}, {"show", true},
        {"total", false}, {"values", false}}},
      {"lines", true},
      {"linewidth", 1},
      {"links", json::array()},
      {"nullPointMode", spec.nullPointMode},
      {"options", {{"dataLinks", json::array()}}},
      {"percentage", false},
      {"pointradius", 2},
      {"points", false},
      {"renderer", "flot"},
      {"seriesOverrides", spec.seriesOverrides},
      {"spaceLength", 10},
      {"stack", false},
      {"steppedLine", false},
      {"targets", spec.targets},
      {"thresholds", json::array()},
      {"timeFrom", nullptr},
      {"timeRegions", json::array()},
      {"timeShift", nullptr},
      {"title", spec.title},
      {"tooltip", {{"shared", true}, {"sort", 0}, {"value_type", "individual"}}},
      {"type", "graph"},
      {"x-axis", true},
      {"xaxis", {{"buckets", nullptr}, {"mode", "time"}, {"name", nullptr}, {"show", true}, {"values", json::array()}}},
      {"y-axis", true},
      {"y_formats", {"short", "short"}},
      {"yaxes", spec.yaxes},
      {"yaxis", {{"align", false}, {"alignLevel", nullptr}}},
  };
}

// Key tWarn and topic ts/tools/A/sensors/B give mqtt_consumer_tWarn{mqtt="ts/tools/A/sensors/B"}.
// The topic is escaped but the key is not: it becomes part of the metric name and must hold only
// characters allowed there.
std::string MetricQuery(const std::string& key, const std::string& topic) {
  return "mqtt_consumer_" + key + "{mqtt=\"" + promQuoted(topic) + "\"}";
}

// Grafana tells the queries of a panel apart by refId, so two targets in one panel must not share
// a legend.
json MetricTarget(const std::string& expr, const std::string& legend) {
  return {{"expr", expr}, {"legendFormat", legend}, {"interval", ""}, {"datasource", "Prometheus"}, {"refId", legend}};
}

// At 2 bar and $psi = 0 the bar row gives 2 / 1 = 2 and the psi row 29.008 / 0, which is infinite
// and not drawn. With $psi = 1 it is the other way round. A reading of 0 gives 0 / 0, which is not
// finite either.
json PressureGraph(const std::string& topic, const std::string& key, const std::string& alias, bool psi) {
  const std::string q = MetricQuery(key, topic);
  if (psi) return MetricTarget("(" + q + " * 14.504) / $psi", alias + " [psi]");
  return MetricTarget("(" + q + ") / (1 - $psi)", alias + " [bar]");
}

json TemperatureGraph(const std::string& topic, const std::string& key, const std::string& alias, bool fahrenheit) {
  const std::string q = MetricQuery(key, topic);
  // The parentheses make the division cover the whole sum; without them only the 32 would be
  // divided. 100 °C gives 212 with $fahrenheit = 1.
  if (fahrenheit) return MetricTarget("(" + q + " * 1.8 + 32) / $fahrenheit", alias + " [°F]");
  return MetricTarget("(" + q + ") / (1 - $fahrenheit)", alias + " [°C]");
}

// The values have to stay 0 and 1, because the graph expressions divide by the variable and by one
// minus it. Starting from 0 shows bar and degrees Celsius first.
json UnitVariable(const std::string& name, const std::string& label) {
  return {
      {"allValue", nullptr},
      {"current", {{"selected", false}, {"text", "0"}, {"value", "0"}}},
      {"hide", 2},
      {"includeAll", false},
      {"label", label},
      {"multi", false},
      {"name", name},
      {"options",
       {{{"selected", true}, {"text", "0"}, {"value", "0"}}, {{"selected", false}, {"text", "1"}, {"value", "1"}}}},
      {"query", "0,1"},
      {"skipUrlSync", false},
      {"type", "custom"},
  };
}

// The first argument is the name the expressions use after the dollar sign; the second is just the
// label.
json FahrenheitVariable() { return UnitVariable("fahrenheit", "Fahrenheit"); }
json PsiVariable() { return UnitVariable("psi", "Psi"); }

json SeriesOverride(const std::string& alias, const std::string& key, json value) {
  return {{"alias", alias}, {key, std::move(value)}};
}

json DefaultSeriesOverrides() {
  // An alias between slashes is a regular expression. This one is not anchored, so it takes
  // "Temperature [°C]", "[A1] Temperature [°C]" and the temperature limits alike; pressure series
  // stay on the left axis.
  json overrides = json::array({SeriesOverride("/(\\[(\\w+)\\] )?Temperature/", "yaxis", 2)});
  // These aliases have no slashes and match a legend exactly, so a limit with a prefix in front of
  // its name would be drawn solid.
  for (const char* limit : kDashedLimits) overrides.push_back(SeriesOverride(limit, "dashes", true));
  return overrides;
}

json YAxis(const std::string& label, bool show) {
  return {{"format", "none"}, {"label", label}, {"logBase", 1}, {"min", 0}, {"show", show}, {"decimals", -1}};
}

// The order matters: the first entry is the left axis, the second the right one, to which
// DefaultSeriesOverrides sends the temperatures.
json DefaultYAxes() { return json::array({YAxis("Pressure", true), YAxis("Temperature", true)}); }

// Both units of a quantity share a colour, since one of them is drawn at a time. The two pressure
// warnings share one as well and differ by legend alone.
AliasColors SensorAliasColors() {
  return {
      {"Pressure [bar]", "green"},
      {"Pressure [psi]", "green"},
      {"Pressure Alarm [bar]", "dark-blue"},
      {"Pressure Alarm [psi]", "dark-blue"},
      {"Pressure Warning [bar]", "super-light-blue"},
      {"Pressure Warning [psi]", "super-light-blue"},
      {"Max. Pressure Warning [bar]", "super-light-blue"},
      {"Max. Pressure Warning [psi]", "super-light-blue"},
      {"Temperature [°C]", "orange"},
      {"Temperature [°F]", "orange"},
      {"Temperature Alarm [°C]", "dark-red"},
      {"Temperature Alarm [°F]", "dark-red"},
      {"Temperature Warning [°C]", "super-light-red"},
      {"Temperature Warning [°F]", "super-light-red"},
  };
}

json TemperatureThresholds(const std::string& topic) {
  json targets = json::array();
  for (const auto& [key, alias] : {std::pair{"tWarn", "Temperature Warning"}, std::pair{"tAlarm", "Temperature Alarm"}}) {
    // The pair is appended element by element; pushing the array itself would nest it inside the
    // targets. The result is warning in °C and °F, then alarm in °C and °F.
    for (auto& t : unitPair(topic, key, alias, true)) targets.push_back(std::move(t));
  }
  return targets;
}

json PressureThresholds(const std::string& topic) {
  json targets = json::array();
  // The first of each pair is the metric key, the second the legend without its unit. Three limits
  // in two units give six targets, and a limit added here also needs its colour and dash entries.
  for (const auto& [key, alias] : {std::pair{"pWarn", "Pressure Warning"}, std::pair{"pAlarm", "Pressure Alarm"},
                                   std::pair{"pMaxWarn", "Max. Pressure Warning"}}) {
    for (auto& t : unitPair(topic, key, alias, false)) targets.push_back(std::move(t));
  }
  return targets;
}

json SensorThresholds(const std::string& topic) {
  // Starts from the four temperature targets and appends the six pressure ones, ten in all,
  // matching the ten legends in kDashedLimits.
  json targets = TemperatureThresholds(topic);
  for (auto& t : PressureThresholds(topic)) targets.push_back(std::move(t));
  return targets;
}

}  // namespace core::grafana
