/*
 * Serves the reading and changing of one setting, models::kGatewayName, over MQTT. The class only
 * binds that key's two topics to handlers inherited from settingService, with authentication run
 * before them. Register and Deregister read the same route table, so the topics given up are the
 * ones subscribed.
 */
#include "core/app/services/gateway_settings_service.h"

#include "core/app/models/settings.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/setting_service.h"

namespace core::services {
namespace {

class gatewaySettingsService final : public settingService {
 public:
  explicit gatewaySettingsService(mqtt_client::Client& client) : settingService(client) {
    BeforeAction(authenticate());
  }
  void Register() override { SubscribeRoutes<gatewaySettingsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<gatewaySettingsService>(*this, routes()); }

 private:
  static std::span<const Route<gatewaySettingsService>> routes() {
    // Static because the returned span points into the array after the call has ended.
    static const Route<gatewaySettingsService> kRoutes[] = {
        {"showStringSetting", showSettingTopic(models::kGatewayName), &gatewaySettingsService::showStringSetting},
        {"updateStringSetting", updateSettingTopic(models::kGatewayName),
         &gatewaySettingsService::updateStringSetting},
    };
    return kRoutes;
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> GatewaySettingsService(mqtt_client::Client& client) {
  return std::make_shared<gatewaySettingsService>(client);
}

}  // namespace core::services
