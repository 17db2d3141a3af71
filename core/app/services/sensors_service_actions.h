#pragma once
// The sensors service's class, shared by the files that define its actions:
// sensors_service.cpp (routes, switching, reset, firmware) and
// sensor_assignment.cpp. Internal to the service.

#include <span>

#include "core/app/models/device.h"
#include "core/app/services/device_service.h"
#include "core/app/services/service_routes.h"

namespace core::services {

class sensorsService final : public deviceService {
 public:
  explicit sensorsService(mqtt_client::Client& client);
  void Register() override;
  void Deregister() override;

 private:
  static std::span<const Route<sensorsService>> routes();
  static models::Sensor sensorOf(const Message& request);
  void status(const ApiTopic& topic, const char* word);

  void toggle(const ApiTopic& topic, Message& request, Message& reply);
  void assign(const ApiTopic& topic, Message& request, Message& reply);
  void reset(const ApiTopic& topic, Message& request, Message& reply);
  void firmwareUpdate(const ApiTopic& topic, Message& request, Message& reply);
};

}  // namespace core::services
