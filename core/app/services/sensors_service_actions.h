#pragma once
// The sensors service's class, shared by the files that define its actions:
// sensors_service.cpp (routes, switching, reset, firmware),
// sensor_assignment.cpp and sensor_graphs.cpp. Internal to the service.

#include <optional>
#include <span>

#include "core/app/models/device.h"
#include "core/app/models/graph.h"
#include "core/app/services/device_service.h"
#include "core/app/services/service_routes.h"

namespace core::services {

// A kind filter of models/graph.h and the generation of that kind.
using GraphScope = models::Query& (*)(models::Query&);
using SensorGraphGenerator = std::optional<models::Graph> (*)(models::DashboardGenerator&, const models::Sensor&);

class sensorsService final : public deviceService {
 public:
  explicit sensorsService(mqtt_client::Client& client);
  void Register() override;
  void Deregister() override;

 private:
  static std::span<const Route<sensorsService>> routes();
  static models::Sensor sensorOf(const Message& request);

  void toggle(const ApiTopic& topic, Message& request, Message& reply);
  void assign(const ApiTopic& topic, Message& request, Message& reply);
  void reset(const ApiTopic& topic, Message& request, Message& reply);
  void firmwareUpdate(const ApiTopic& topic, Message& request, Message& reply);

  void graph(const ApiTopic& topic, Message& request, Message& reply);
  void evaluationDashboard(const ApiTopic& topic, Message& request, Message& reply);
  void forecast(const ApiTopic& topic, Message& request, Message& reply);
  void forecastGraph(const ApiTopic& topic, Message& request, Message& reply);
  void deleteTimeseries(const ApiTopic& topic, Message& request, Message& reply);
  // The url of the sensor's dashboard of the scope for its tool: the stored
  // one, or one made now when there is none or it is marked for remaking.
  void sensorDashboard(const ApiTopic& topic, Message& reply, const models::Sensor& sensor, GraphScope scope,
                       SensorGraphGenerator generate);
};

}  // namespace core::services
