#include "core/app/services/unassigned_sensors_service.h"

#include <charconv>

#include <fmt/format.h>

#include "core/app/broadcasts/device_state.h"
#include "core/app/models/location_rights.h"
#include "core/app/services/device_service.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

// The user's right on every location key; a key that is no location
// number ("local") is nobody's location.
bool authorizedForEvery(const models::User& user, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || !models::AuthorizedForLocationID(user, id)) {
      return false;
    }
  }
  return true;
}

class unassignedSensorsService final : public deviceService {
 public:
  explicit unassignedSensorsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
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

  // A stale sensor has left the live store, so the right is judged by where
  // it was last published: the locations of the topics the removal clears.
  // One published under no location has nothing of a location's to clear,
  // and only a user with every location clears its configuration topic.
  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    const auto user = meta::CurrentUser(request);
    if (models::UseLocationBoundAuthorization(user)) {
      const auto last = broadcasts::PreviousSensorBroadcast(id);
      const auto locations = last ? broadcasts::TopicLocations(last->topics) : std::vector<std::string>{};
      if (locations.empty()) return PublishResponse(topic, reply);
      if (!authorizedForEvery(user, locations)) {
        return PublishError(topic, reply, "forbidden", fmt::format("user not authorized for device {}", id));
      }
    }
    broadcasts::RemoveSensor(id);
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client) {
  return std::make_shared<unassignedSensorsService>(client);
}

}  // namespace core::services
