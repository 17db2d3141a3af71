// The sensors service's dashboards, forecast and series deletion: actions
// that neither talk to a gateway nor mark the sensor.

#include <optional>

#include "core/app/data_store/configs.h"
#include "core/app/models/forecast.h"
#include "core/app/models/graph.h"
#include "core/app/models/mac_address.h"
#include "core/app/services/sensors_service_actions.h"
#include "core/app/views/forecast_payload.h"
#include "core/lib/victoria/victoria.h"

namespace core::services {
namespace {

// The sensor's first row of the scope, of `tool` when given; none when
// there is none or it cannot be read.
std::optional<models::Graph> firstGraph(GraphScope scope, const std::string& sensor,
                                        const std::optional<std::string>& tool) {
  models::Query q("graphs");
  // The scope adds the condition for the kind of graph, and the sensor's condition is joined to it
  // on the same query.
  scope(q).Where(R"("sensor_identifier" = ?)", {sensor});
  if (tool) q.Where(R"("tool_identifier" = ?)", {*tool});
  // Ordering by id makes the choice repeatable when several rows match: the oldest id wins.
  q.OrderBy(R"("id")").Limit(1);
  auto found = models::FindGraphs(q);
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

}  // namespace

void sensorsService::graph(const ApiTopic& topic, Message& request, Message& reply) {
  sensorDashboard(topic, reply, sensorOf(request), models::SensorGraphs, models::GenerateSensorGraph);
}

void sensorsService::evaluationDashboard(const ApiTopic& topic, Message& request, Message& reply) {
  sensorDashboard(topic, reply, sensorOf(request), models::EvaluationGraphs, models::GenerateEvaluationGraph);
}

void sensorsService::sensorDashboard(const ApiTopic& topic, Message& reply, const models::Sensor& sensor,
                                     GraphScope scope, SensorGraphGenerator generate) {
  // A sensor without a tool is looked up under the placeholder kNoTool. The tool is part of the
  // search, so a sensor moved to another tool does not get the earlier tool's dashboard.
  const std::string tool = sensor.toolIdentifier.value_or(std::string(models::kNoTool));
  auto current = firstGraph(scope, sensor.macAddress, tool);
  if (!current || current->regenerate) {
    // Published only when a dashboard has to be made; a stored one is answered without any
    // progress message.
    publishStatus(topic, "generating_dashboard");
    // The generator passed in decides the kind, so it must match the scope used for the search, as
    // the pairs in graph() and evaluationDashboard() do.
    current = generate(*models::InstalledDashboards(), sensor);
    if (!current) return PublishServerError(topic, reply, "Could not generate dashboard");
  }
  reply.Body["url"] = current->url;
  PublishResponse(topic, reply);
}

void sensorsService::forecast(const ApiTopic& topic, Message& request, Message& reply) {
  const std::string mac = sensorOf(request).macAddress;
  auto row = models::FindSensorForecast(mac);
  // A stored forecast that does not decode counts as none.
  auto values = row ? row->ToForecast() : std::nullopt;
  // Also guarantees that the row exists when it is dereferenced below, because values can only
  // come from a row.
  if (!values) return PublishError(topic, reply, "not_found", "forecast not found");
  std::string warning, alarm;
  // Without a live configuration there are no thresholds; both timestamps stay empty and the
  // forecast is answered all the same.
  if (auto config = data_store::FindSensorConfig(mac)) {
    // With values of 120, 85, 45 and 30 in order of time, a warning at 90 yields the time of the
    // 85 and an alarm at 50 that of the 45.
    warning = models::ShortfallTimestamp(*values, config->pressureWarning);
    alarm = models::ShortfallTimestamp(*values, config->pressureAlarm);
  }
  reply.Body["forecast"] = views::Forecast(warning, alarm, *row).ToJson();
  PublishResponse(topic, reply);
}

void sensorsService::forecastGraph(const ApiTopic& topic, Message& request, Message& reply) {
  bool psi = false;
  if (request.Body.is_object()) {
    auto it = request.Body.find("psi");
    // Only a JSON true selects the psi dashboard. A missing field, the text "true" or the number 1
    // leaves the default and is not refused.
    psi = it != request.Body.end() && it->is_boolean() && it->get<bool>();
  }
  // Searched without a tool, so the dashboard is still found after the sensor has moved. Unlike
  // sensorDashboard(), nothing is generated when there is none.
  auto g = firstGraph(psi ? models::PsiForecastGraphs : models::ForecastGraphs, sensorOf(request).macAddress,
                      std::nullopt);
  if (!g) return PublishError(topic, reply, "not_found", "forecast for this sensor does not exist");
  reply.Body["url"] = g->url;
  // A row without a start or an end leaves the key out of the reply instead of sending null.
  if (g->start) reply.Body["start"] = *g->start;
  if (g->end) reply.Body["end"] = *g->end;
  PublishResponse(topic, reply);
}

void sensorsService::deleteTimeseries(const ApiTopic& topic, Message& request, Message& reply) {
  if (Status deleted = victoria::DeleteSensorData(sensorOf(request)); !deleted) {
    return PublishServerError(topic, reply, "Could not delete timeseries", deleted);
  }
  PublishResponse(topic, reply);
}

}  // namespace core::services
