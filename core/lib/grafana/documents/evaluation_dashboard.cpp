// The evaluation dashboard of a sensor: pressure-limit violations.
#include "core/lib/grafana/dashboard_json.h"
#include "core/lib/grafana/documents/report_dashboards.h"
#include "core/lib/grafana/documents/stat_panel.h"

namespace core::grafana {
namespace {

// 1 while the hour's average of the values is below the limit, else 0.
std::string limitViolation(const std::string& topic, const std::string& valuesKey, const std::string& limitKey) {
  // The subquery samples the pressure every $__interval over the past hour and averages it. "bool"
  // makes the comparison return 0 or 1; without it, failing samples would vanish and passing ones
  // would carry the average, and the counters could not see a rise from 0 to 1. With a limit of 5
  // and a pressure that drops from 10 to 0, the average reaches 5 after 30 minutes, and the result
  // turns to 1 just after that.
  return "avg_over_time((" + MetricQuery(valuesKey, topic) + ")[1h:$__interval]) < bool " +
         MetricQuery(limitKey, topic);
}

json statPanels(const std::string& topic) {
  struct Row {
    int id;
    const char* title;
    // A plain function pointer, so both counters must keep this signature to fit in the table.
    std::string (*expression)(const std::string&);
    const char* limitKey;
    const char* colour;
    int decimals;
    const char* unit;
  };
  // Ids begin at 2 because the violation graph holds id 1. StatPanel derives the position from the
  // id too, so renumbering a row also moves its panel.
  const Row rows[] = {
      {2, "Pressure Warning violated", ViolationTime, "pWarn", "yellow", 1, "m"},
      {3, "Pressure Warning Violations", ViolationCount, "pWarn", "yellow", 0, ""},
      {4, "Pressure Alarm violated", ViolationTime, "pAlarm", "red", 1, "m"},
      {5, "Pressure Alarm Violations", ViolationCount, "pAlarm", "red", 0, ""},
  };
  json panels = json::array();
  for (const auto& r : rows) {
    json target = StatTarget(r.expression(limitViolation(topic, "p", r.limitKey)));
    panels.push_back(StatPanel({.id = r.id,
                                .title = r.title,
                                .targets = json::array({std::move(target)}),
                                .colour = r.colour,
                                .decimals = r.decimals,
                                .unit = r.unit}));
  }
  return panels;
}

json violationGraph(const std::string& topic) {
  json targets = json::array({
      PressureGraph(topic, "p", "Pressure", false),
      PressureGraph(topic, "p", "Pressure", true),
      MetricTarget(limitViolation(topic, "p", "pWarn"), "Pressure Warning Violation"),
      MetricTarget(limitViolation(topic, "p", "pAlarm"), "Pressure Alarm Violation"),
  });
  for (auto& t : PressureThresholds(topic)) targets.push_back(std::move(t));

  // Colours are matched by series name, so the two added keys must equal the legends given to the
  // violation targets above.
  AliasColors colours = SensorAliasColors();
  colours["Pressure Warning Violation"] = "yellow";
  colours["Pressure Alarm Violation"] = "red";

  // The slashes make the alias a regular expression, so one rule moves both 0/1 series to the
  // second axis, where the pressure scale does not flatten them.
  json overrides = json::array({SeriesOverride("/Violation/", "yaxis", 2)});
  for (const char* dashed : {"Pressure Warning [bar]", "Pressure Warning [psi]", "Max. Pressure Warning [bar]",
                             "Max. Pressure Warning [psi]", "Pressure Alarm [bar]", "Pressure Alarm [psi]"}) {
    overrides.push_back(SeriesOverride(dashed, "dashes", true));
  }
  return GraphPanel({.id = 1,
                     .title = "Pressure Threshold Violations",
                     .targets = std::move(targets),
                     .aliasColors = std::move(colours),
                     .seriesOverrides = std::move(overrides),
                     .yaxes = json::array({YAxis("Pressure", true), YAxis("Violation", false)}),
                     .nullPointMode = "null"});
}

}  // namespace

json EvaluationDashboard(uint64_t id, const std::string& tool, const std::string& sensor) {
  const std::string topic = DeviceTopic(tool, sensor);
  json panels = statPanels(topic);
  // The graph goes last although its id is 1: the stat panels sit at indexes 0 to 3 and the graph
  // at 4.
  panels.push_back(violationGraph(topic));
  return Dashboard(id, "Pressure Violations " + sensor, std::move(panels), json::array({PsiVariable()}));
}

}  // namespace core::grafana
