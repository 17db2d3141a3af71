#include "core/app/services/unassigned_sensors_service.h"

#include "core/app/broadcasts/device_state.h"
#include "core/app/services/device_service.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

class unassignedSensorsService final : public deviceService {
 public:
  explicit unassignedSensorsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
    BeforeAction(authorizeDeviceByTopic());
  }
  void Register() override { SubscribeRoutes<unassignedSensorsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<unassignedSensorsService>(*this, routes()); }

 private:
  static std::span<const Route<unassignedSensorsService>> routes() {
    static const std::vector<Route<unassignedSensorsService>> kRoutes = {
        {"remove", CoreRequestFilter("sensors/+", "remove"), &unassignedSensorsService::remove},
    };
    return kRoutes;
  }

  void remove(const ApiTopic& topic, Message&, Message& reply) {
    broadcasts::RemoveSensor(deviceIdentifier(topic));
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client) {
  return std::make_shared<unassignedSensorsService>(client);
}

}  // namespace core::services
