/*
 * Answers show and update requests for a fixed set of threshold settings over MQTT. Each setting
 * has its own pair of topics, but all of them lead to the same two handlers, which recover the
 * setting's key from the topic. The authorization hooks are tied to routes by name, so a route
 * renamed in the table must be renamed in the constructor too. An update passes checks on form,
 * sign and size before anything is stored.
 */
#include "core/app/services/press_mode_settings_service.h"

#include "core/app/models/settings.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/setting_service.h"
#include "core/app/services/setting_value.h"

namespace core::services {
namespace {

constexpr const char* kThresholds[] = {models::kAlarmCountThreshold, models::kAlarmTimeThreshold,
                                       models::kWarningCountThreshold, models::kWarningTimeThreshold};

const i18n::CodedError kNotAnInteger{"validation_is_int", "must be an integer number", {}};

class pressModeSettingsService final : public settingService {
 public:
  explicit pressModeSettingsService(mqtt_client::Client& client) : settingService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeAction("show", "press_mode_filters"), {"showPressFilterSetting"});
    BeforeAction(authorizeAction("update", "press_mode_filters"), {"updatePressFilterSetting"});
  }
  void Register() override { SubscribeRoutes<pressModeSettingsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<pressModeSettingsService>(*this, routes()); }

 private:
  static std::span<const Route<pressModeSettingsService>> routes() {
    // Built once on first use and kept from then on, so the returned span stays valid. Four keys
    // give eight routes.
    static const auto kRoutes = [] {
      std::vector<Route<pressModeSettingsService>> r;
      for (const char* key : kThresholds)
        r.push_back({"showPressFilterSetting", showSettingTopic(key), &pressModeSettingsService::show});
      for (const char* key : kThresholds)
        r.push_back({"updatePressFilterSetting", updateSettingTopic(key), &pressModeSettingsService::update});
      return r;
    }();
    return kRoutes;
  }

  void show(const ApiTopic& topic, Message&, Message& reply) {
    // An unset value reads as 0, and so does stored text that is not an integer.
    replyValue(topic, reply, storedInteger(settingKey(topic), 0));
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto text = IntegerText(ValueOf(request.Body));
    if (!text || text->empty()) return publishValueError(topic, request, kNotAnInteger);
    // -1 is an integer and gets past the check above, so it is refused here with its own message.
    if (auto errors = models::ValidateUintSetting(*text); !errors.empty()) {
      return publishValidationError(topic, request, errors);
    }
    // Beyond 64 bits the evaluation could not read it back.
    auto value = DecimalValue(*text);
    if (!value) return publishValueError(topic, request, kNotAnInteger);
    // The reply carries the parsed number rather than the text sent: "+15" is answered with 15.
    if (storeInteger(topic, reply, settingKey(topic), *value)) replyValue(topic, reply, *value);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> PressModeSettingsService(mqtt_client::Client& client) {
  return std::make_shared<pressModeSettingsService>(client);
}

}  // namespace core::services
