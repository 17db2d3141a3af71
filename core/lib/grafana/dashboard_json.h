#pragma once
// The parts every generated Grafana dashboard is made of (schema of the 6
// series): the upload document, graph panels, metric targets over the
// time-series store (data source "Prometheus"), the hidden unit variables
// "psi" and "fahrenheit", series overrides, y-axes and alias colours.
// Composed as JSON values: identifiers, names and values go in as data.
//
// The store holds bar and degrees Celsius; every quantity is drawn once per
// unit and divided by (1 - $var) or $var, so that the variable's value
// (0 or 1) leaves exactly one of the pair finite.
//
// Pure functions; any thread.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace core::grafana {

using nlohmann::json;
// Legend text to colour name.
using AliasColors = std::map<std::string, std::string>;

// "ts/tools/<tool>/sensors/<sensor>"
std::string DeviceTopic(const std::string& tool, const std::string& sensor);

// {"dashboard": {...}, "overwrite": true}; id 0 is written as null, so that
// Grafana finds the dashboard by its title.
json Dashboard(uint64_t id, const std::string& title, json panels, json variables);

struct GraphPanelSpec {
  int id = 1;
  std::string title;
  json targets = json::array();
  AliasColors aliasColors{};
  json seriesOverrides = json::array();
  json yaxes = json::array();
  std::string nullPointMode = "connected";  // or "null"
};
json GraphPanel(const GraphPanelSpec& spec);

// `mqtt_consumer_<key>{mqtt="<topic>"}`
std::string MetricQuery(const std::string& key, const std::string& topic);
// A target of the "Prometheus" data source; the legend is its refId too.
json MetricTarget(const std::string& expr, const std::string& legend);

// One row of a unit pair: the alias with " [bar]" / " [psi]", " [°C]" / " [°F]".
json PressureGraph(const std::string& topic, const std::string& key, const std::string& alias, bool psi);
json TemperatureGraph(const std::string& topic, const std::string& key, const std::string& alias, bool fahrenheit);

// A hidden custom variable of the values 0 (selected) and 1.
json UnitVariable(const std::string& name, const std::string& label);
json FahrenheitVariable();
json PsiVariable();

// {"alias": alias, key: value}
json SeriesOverride(const std::string& alias, const std::string& key, json value);
// Temperature series on the right axis; the limit series dashed.
json DefaultSeriesOverrides();

json YAxis(const std::string& label, bool show);
// "Pressure" then "Temperature", both shown.
json DefaultYAxes();

// The 14 legend colours of a sensor's pressure, temperature and limits.
AliasColors SensorAliasColors();

// The limit targets on the device topic, each in both units: temperature
// warning and alarm; pressure warning, alarm and maximum warning.
json TemperatureThresholds(const std::string& topic);
json PressureThresholds(const std::string& topic);
// Temperature limits, then pressure limits.
json SensorThresholds(const std::string& topic);

}  // namespace core::grafana
