#pragma once
// Dashboard records (table `graphs`): each generated dashboard is kept with
// its Grafana id and embed path and reused until it must be generated again.
// One row per key: a sensor and an evaluation graph per (tool, sensor), a
// tool graph per tool, a forecast graph per (sensor, unit), one statistics
// graph, one data viewer per user.
//
// Every generation reads the row of its key (a missing row or a failed
// read gives a new one), calls the generator with the row's dashboard id so
// that the same dashboard is overwritten, and on success stores the result
// with `regenerate` false; on a generator error it logs ERROR and leaves the
// row as it was. A tool or sensor identifier that is not a MAC address is
// refused the same way before anything is read. Runs in the calling thread;
// two concurrent generations of one graph may both call the generator, and
// the later save wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/dashboards.h"
#include "core/app/models/device.h"
#include "core/app/models/forecast.h"
#include "core/app/models/query.h"
#include "core/app/models/user.h"
#include "core/app/models/values.h"

namespace core::models {

inline constexpr const char* kSensorGraph = "sensor";
inline constexpr const char* kToolGraph = "tool";
inline constexpr const char* kForecastGraph = "forecast";
inline constexpr const char* kPsiForecastGraph = "forecast_psi";
inline constexpr const char* kEvaluationGraph = "sensor_evaluation";
inline constexpr const char* kStatisticsGraph = "statistics";
inline constexpr const char* kDataViewerGraph = "data_viewer";

struct Graph {
  uint64_t id = 0;
  std::string type{};              // "sensor" when first stored empty
  std::string sensorIdentifier{};  // tool graphs: the sorted sensor MACs joined by ","
  std::string toolIdentifier{};    // "00:00:00:00:00:00" for a sensor without tool
  std::optional<std::string> thresholds{};
  std::optional<std::string> start{};  // time texts of the first and last point shown
  std::optional<std::string> end{};
  uint64_t grafanaId = 0;  // 0: not generated
  std::string url{};
  uint64_t userID = 0;  // owner of a data viewer
  bool regenerate = false;
  Time createdAt{};
  Time updatedAt{};
};

// Kind filters on a query of `graphs`.
Query& SensorGraphs(Query& q);
Query& ToolGraphs(Query& q);
Query& ForecastGraphs(Query& q);
Query& PsiForecastGraphs(Query& q);
Query& EvaluationGraphs(Query& q);
Result<std::vector<Graph>> FindGraphs(const Query& q);

// The first statistics graph, and a user's data viewer; the error
// kRecordNotFound when there is none.
Result<Graph> FindStatsGraph();
Result<Graph> FindDataViewerGraph(uint64_t userId);

// The MACs sorted as texts and joined by ",".
std::string GraphSensorIdentifiers(std::vector<std::string> sensorMacs);

std::optional<Graph> GenerateSensorGraph(DashboardGenerator& dashboards, const Sensor& sensor);
std::optional<Graph> GenerateEvaluationGraph(DashboardGenerator& dashboards, const Sensor& sensor);
// Without force, a stored graph of the same live sensors is returned as it is.
std::optional<Graph> RegenerateToolGraph(DashboardGenerator& dashboards, const std::string& toolMac, bool force);
// The bar and the psi graph, each with a new dashboard and the trimmed points.
void GenerateForecastGraph(DashboardGenerator& dashboards, const Sensor& sensor, const Forecast& forecast);
// Generated once; afterwards the stored graph.
std::optional<Graph> GenerateStatsDashboard(DashboardGenerator& dashboards);
// Start and end are the times of the first and of the last point of one
// series, the first in name order that has points, so that both belong to
// the same series; without points the stored ones stay.
std::optional<Graph> GenerateDataViewer(DashboardGenerator& dashboards,
                                        const std::map<std::string, ForecastArr>& series, const User& user);

}  // namespace core::models
