/*
 * Looks up the stored row for a graph's key, asks the generator for a dashboard and saves the
 * outcome in that row. The generating functions differ in their key, their reasons to skip the
 * work and the fields they fill in; generate() holds the path they share. What a fill callback
 * sets must match the conditions used for the lookup, or the next run would miss the row and start
 * another.
 */
#include "graph.h"

#include <algorithm>
#include <functional>

#include "core/app/models/connect.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/record.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

const Mapping<Graph> kGraphs{
    "graphs",
    {Col("id", &Graph::id), Col("type", &Graph::type), Col("sensor_identifier", &Graph::sensorIdentifier),
     Col("tool_identifier", &Graph::toolIdentifier), Col("thresholds", &Graph::thresholds), Col("start", &Graph::start),
     Col("end", &Graph::end), Col("grafana_id", &Graph::grafanaId), Col("url", &Graph::url),
     Col("user_id", &Graph::userID), Col("regenerate", &Graph::regenerate), Col("created_at", &Graph::createdAt),
     Col("updated_at", &Graph::updatedAt)}};

constexpr const char* kUrlFailed = "Could not generate grafana url:";

Query ofKind(const char* kind) {
  Query q("graphs");
  q.Where(R"("type" = ?)", {kind});
  return q;
}

// Narrows `q` in place, so callers may ignore the returned reference. The column is quoted into
// the SQL, while the value is bound to the placeholder.
Query& with(Query& q, std::string_view column, const std::string& value) {
  return q.Where(QuoteName(column) + " = ?", {value});
}

// A missing row and a failed read both give an empty Graph, whose id and grafanaId of 0 mark it as
// new. If several rows match, the one with the lowest id is used.
Graph stored(Query key) {
  auto row = First(DB(), kGraphs, key.OrderBy(R"("id")"));
  return row ? std::move(*row) : Graph{};
}

// One generation: the generator gets the stored dashboard id (or what
// `dashboardId` makes of it); the row is changed and saved only on success.
std::optional<Graph> generate(Graph row, const char* failure,
                              const std::function<Result<Dashboard>(uint64_t dashboardId)>& call,
                              const std::function<void(Graph&)>& fill) {
  // The row is this function's own copy, so returning early leaves both the caller's row and the
  // database unchanged.
  auto dashboard = call(row.grafanaId);
  if (!dashboard) {
    log::Error("{} {}", failure, dashboard.message());
    return std::nullopt;
  }
  fill(row);
  row.grafanaId = dashboard->id;
  row.url = dashboard->url;
  row.regenerate = false;
  (void)Save(DB(), kGraphs, row);  // a failed save shows as a missing row next time
  return row;
}

// A sensor without a tool gets the all-zero address, which passes the MAC check and gives it a
// regular key.
std::string toolOf(const Sensor& sensor) { return sensor.toolIdentifier.value_or(std::string(kNoTool)); }

// Device identifiers go into the dashboards' time-series selectors.
bool macsOnly(std::initializer_list<std::string_view> macs) {
  for (auto mac : macs)
    if (!IsMacAddress(mac)) {
      log::Error("Not generating a dashboard for '{}': not a MAC address", mac);
      return false;
    }
  return true;
}

std::optional<Graph> sensorKind(
    const char* kind, const Sensor& sensor,
    const std::function<Result<Dashboard>(uint64_t, const std::string&, const std::string&)>& call) {
  std::string tool = toolOf(sensor);
  if (!macsOnly({tool, sensor.macAddress})) return std::nullopt;
  Query key = ofKind(kind);
  with(with(key, "tool_identifier", tool), "sensor_identifier", sensor.macAddress);
  return generate(
      stored(key), kUrlFailed, [&](uint64_t id) { return call(id, tool, sensor.macAddress); },
      [&](Graph& g) {
        g.type = kind;
        g.toolIdentifier = tool;
        g.sensorIdentifier = sensor.macAddress;
        g.thresholds.reset();
      });
}

// Start and end: the times of the first and of the last of `points`, which
// must not be empty.
void setSpan(Graph& g, const ForecastArr& points) {
  g.start = points.front().second;
  g.end = points.back().second;
}

void forecastGraph(DashboardGenerator& dashboards, const Sensor& sensor, const Forecast& forecast, bool psi) {
  const char* kind = psi ? kPsiForecastGraph : kForecastGraph;
  // The temporary string from toolOf() lives until the end of this condition, so the views in the
  // list stay valid during the check.
  if (!macsOnly({toolOf(sensor), sensor.macAddress})) return;
  Query key = ofKind(kind);
  with(key, "sensor_identifier", sensor.macAddress);
  ForecastArr points = ToArray(forecast, true, psi);
  // The stored id is ignored and 0 passed, so a new dashboard is requested each time, while the
  // same row is kept and takes over the new id. The bar and psi kinds have a row each.
  generate(
      stored(key), "Could not generate forecast graph:",
      [&](uint64_t) { return dashboards.GenerateForecastGraph(0, toolOf(sensor), sensor.macAddress, points, psi); },
      [&](Graph& g) {
        g.type = kind;
        g.sensorIdentifier = sensor.macAddress;
        g.thresholds.reset();
        // Old times are cleared first because trimming can leave no points: a forecast of just -1
        // ends up without start and end.
        g.start.reset();
        g.end.reset();
        if (!points.empty()) setSpan(g, points);
      });
}

}  // namespace

Query& SensorGraphs(Query& q) { return q.Where(R"("type" = ?)", {kSensorGraph}); }
Query& ToolGraphs(Query& q) { return q.Where(R"("type" = ?)", {kToolGraph}); }
Query& ForecastGraphs(Query& q) { return q.Where(R"("type" = ?)", {kForecastGraph}); }
Query& PsiForecastGraphs(Query& q) { return q.Where(R"("type" = ?)", {kPsiForecastGraph}); }
Query& EvaluationGraphs(Query& q) { return q.Where(R"("type" = ?)", {kEvaluationGraph}); }

Result<std::vector<Graph>> FindGraphs(const Query& q) { return Find(DB(), kGraphs, q); }

Result<Graph> FindStatsGraph() { return First(DB(), kGraphs, ofKind(kStatisticsGraph).OrderBy(R"("id")")); }

Result<Graph> FindDataViewerGraph(uint64_t userId) {
  Query q = ofKind(kDataViewerGraph);
  return First(DB(), kGraphs, with(q, "user_id", std::to_string(userId)).OrderBy(R"("id")"));
}

// Sorting makes the text independent of the order in which sensors are listed, so
// RegenerateToolGraph can detect a change by comparing strings.
std::string GraphSensorIdentifiers(std::vector<std::string> sensorMacs) {
  std::sort(sensorMacs.begin(), sensorMacs.end());
  std::string out;
  for (const auto& mac : sensorMacs) out += (out.empty() ? "" : ",") + mac;
  return out;
}

std::optional<Graph> GenerateSensorGraph(DashboardGenerator& dashboards, const Sensor& sensor) {
  return sensorKind(kSensorGraph, sensor, [&](uint64_t id, const std::string& tool, const std::string& mac) {
    return dashboards.GenerateSensorGraph(id, tool, mac);
  });
}

std::optional<Graph> GenerateEvaluationGraph(DashboardGenerator& dashboards, const Sensor& sensor) {
  return sensorKind(kEvaluationGraph, sensor, [&](uint64_t id, const std::string& tool, const std::string& mac) {
    return dashboards.GenerateSensorEvaluation(id, tool, mac);
  });
}

std::optional<Graph> RegenerateToolGraph(DashboardGenerator& dashboards, const std::string& toolMac, bool force) {
  if (!macsOnly({toolMac})) return std::nullopt;
  Query key = ofKind(kToolGraph);
  Graph row = stored(with(key, "tool_identifier", toolMac));
  std::map<std::string, uint32_t> serials;
  std::vector<std::string> macs;
  for (const auto& s : ToolSensors(toolMac)) {
    // One bad sensor address stops the whole tool graph, as the sensors all go into the same
    // dashboard.
    if (!macsOnly({s.macAddress})) return std::nullopt;
    serials[s.macAddress] = s.serialNumber;
    macs.push_back(s.macAddress);
  }
  std::string identifiers = GraphSensorIdentifiers(std::move(macs));
  // A new row has id 0 and an empty sensor list, which would equal the "" of a tool without
  // sensors, so the id check lets such a tool get its first graph. The row's regenerate flag is
  // not read here; force is what overrides an unchanged list.
  if (!force && row.id != 0 && row.sensorIdentifier == identifiers) {
    log::Debug("Tool sensors did not change, not performing grafana update");
    return row;
  }
  return generate(
      row, kUrlFailed, [&](uint64_t id) { return dashboards.GenerateToolGraph(id, toolMac, serials); },
      [&](Graph& g) {
        g.type = kToolGraph;
        g.sensorIdentifier = identifiers;
        g.toolIdentifier = toolMac;
      });
}

void GenerateForecastGraph(DashboardGenerator& dashboards, const Sensor& sensor, const Forecast& forecast) {
  forecastGraph(dashboards, sensor, forecast, false);
  forecastGraph(dashboards, sensor, forecast, true);
}

std::optional<Graph> GenerateStatsDashboard(DashboardGenerator& dashboards) {
  Graph row = stored(ofKind(kStatisticsGraph));
  // An id other than 0 means the row was read from the table. A failed generation stores nothing,
  // so the next call tries again.
  if (row.id != 0) {
    log::Debug("KYV Stats Dashboard already exists, skipping generation...");
    return row;
  }
  return generate(
      row, "Could not generate KYV stats dashboard:", [&](uint64_t) { return dashboards.CreateStatsDashboard(); },
      [](Graph& g) { g.type = kStatisticsGraph; });
}

std::optional<Graph> GenerateDataViewer(DashboardGenerator& dashboards,
                                        const std::map<std::string, ForecastArr>& series, const User& user) {
  Query key = ofKind(kDataViewerGraph);
  Graph row = stored(with(key, "user_id", std::to_string(user.id)));
  return generate(
      row, kUrlFailed, [&](uint64_t id) { return dashboards.GenerateDataViewer(id, series, user.email); },
      [&](Graph& g) {
        g.type = kDataViewerGraph;
        g.userID = user.id;
        // The map is walked in name order and the first series with points wins. With an empty "a"
        // and a "b" at 5000, 90000, 60000 the span is 5000 to 60000: the ends by position, not the
        // extremes.
        auto withPoints = std::find_if(series.begin(), series.end(), [](const auto& s) { return !s.second.empty(); });
        if (withPoints != series.end()) setSpan(g, withPoints->second);
      });
}

}  // namespace core::models
