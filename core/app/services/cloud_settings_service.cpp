/*
 * Serves the installation-wide setting topics through one route table that both registering and
 * deregistering use. Hooks installed in the constructor settle who asks and whether a fixed right
 * allows it. Both record updates take the same path: load the stored record, lay the decoded
 * parameters over it, put back secrets left empty, validate, save, reply. Validation thus sees the
 * record as it will be saved. The mail intervals are single integers whose key comes from the
 * topic.
 */
#include "core/app/services/cloud_settings_service.h"

#include <vector>

#include "core/app/helpers/cache.h"
#include "core/app/models/db.h"
#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/settings.h"
#include "core/app/models/smtp_config.h"
#include "core/app/services/admin_hooks.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/parameters/settings_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/setting_service.h"
#include "core/app/services/setting_value.h"
#include "core/app/views/settings_payload.h"
#include "core/config/i18n/i18n.h"

namespace core::services {
namespace {

// One pair of actions serves these three keys. Each key gets its own topics in the route table,
// and settingKey(topic) tells the action which one is meant.
constexpr const char* kMailIntervals[] = {models::kWarningMailInterval, models::kAlertMailInterval,
                                          models::kForecastMailInterval};

// A secret the update leaves empty keeps its stored value.
void keepUnlessGiven(std::optional<std::string>& secret, const std::string& given,
                     const std::optional<std::string>& stored) {
  // Runs after Apply, which may have overwritten the secret: with "old" stored, a given "" brings
  // "old" back, while a given "new" leaves what Apply wrote. An empty text therefore cannot clear
  // a stored secret.
  if (given.empty()) secret = stored;
}

// The stored record; the empty one when none is stored or it cannot be read.
template <typename R>
R storedOrEmpty(const models::Fetched<R>& fetched) {
  return fetched.status.ok() ? fetched.record : R{};
}

class cloudSettingsService final : public settingService {
 public:
  explicit cloudSettingsService(mqtt_client::Client& client) : settingService(client) {
    // Must come first: the rights hooks below read the current user that this one leaves in the
    // request's Meta.
    BeforeAction(authenticate());
    // A test needs the right to show. The right is fixed here because the topic's own action is
    // "test", which authorizeResource would ask for instead.
    BeforeAction(authorizeAction("show", models::kSmtpConfig), {"showSMTPConfig", "testSMTPConfig"});
    BeforeAction(authorizeAction("update", models::kSmtpConfig), {"updateSMTPConfig"});
    BeforeAction(authorizeAction("show", models::kMqttProxyBrokerKey), {"showProxyBroker", "testProxyBroker"});
    BeforeAction(authorizeAction("update", models::kMqttProxyBrokerKey), {"updateProxyBroker"});
    // One right covers all three intervals, whichever key the topic names.
    BeforeAction(authorizeAction("show", "mail_cooldowns"), {"showMailCooldown"});
    BeforeAction(authorizeAction("update", "mail_cooldowns"), {"updateMailCooldown"});
  }
  void Register() override { SubscribeRoutes<cloudSettingsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<cloudSettingsService>(*this, routes()); }

 private:
  using Self = cloudSettingsService;

  static std::span<const Route<Self>> routes() {
    // Built once, on the first call, and never changed afterwards, so the returned span stays
    // valid and deregistering names the same topics as registering.
    static const auto kRoutes = [] {
      const std::string smtp = std::string("settings/") + models::kSmtpConfig;
      const std::string broker = std::string("settings/") + models::kMqttProxyBrokerKey;
      // The first field repeats the action names given to BeforeAction in the constructor. Rename
      // one and the other must follow, or the rights hook no longer names its action.
      std::vector<Route<Self>> r = {
          {"showSMTPConfig", CoreRequestFilter(smtp, "show"), &Self::showSMTPConfig},
          {"updateSMTPConfig", CoreRequestFilter(smtp, "update"), &Self::updateSMTPConfig},
          {"testSMTPConfig", CoreRequestFilter(smtp, "test"), &Self::testSMTPConfig},
          {"showProxyBroker", CoreRequestFilter(broker, "show"), &Self::showProxyBroker},
          {"updateProxyBroker", CoreRequestFilter(broker, "update"), &Self::updateProxyBroker},
          {"testProxyBroker", CoreRequestFilter(broker, "test"), &Self::testProxyBroker},
      };
      for (const char* key : kMailIntervals)
        r.push_back({"showMailCooldown", showSettingTopic(key), &Self::showMailCooldown});
      for (const char* key : kMailIntervals)
        r.push_back({"updateMailCooldown", updateSettingTopic(key), &Self::updateMailCooldown});
      // Both string actions are inherited from settingService.
      r.push_back({"showStringSetting", showSettingTopic(models::kMailFreeText), &Self::showStringSetting});
      r.push_back({"updateStringSetting", updateSettingTopic(models::kMailFreeText), &Self::updateStringSetting});
      return r;
    }();
    return kRoutes;
  }

  void showSMTPConfig(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body = Json{{"config", views::SMTPConfigPayload(storedOrEmpty(models::FetchSMTPConfig()))}};
    PublishResponse(topic, reply);
  }

  void updateSMTPConfig(const ApiTopic& topic, Message& request, Message& reply) {
    // Loaded before decoding because the parameters are laid over the stored record. On a first
    // save they are laid over an empty one.
    models::SMTPConfig config = storedOrEmpty(models::FetchSMTPConfig());
    auto p = DecodedBody<parameters::SMTPConfigParams>(*this, topic, request, reply);
    if (!p) return;
    // A copy taken before Apply; afterwards the stored password could no longer be told from the
    // given one.
    const auto storedPassword = config.password;
    parameters::Apply(*p, config);
    keepUnlessGiven(config.password, p->Password, storedPassword);
    // Comes after the stored password is back, so an update that omits it is judged with the
    // password that will be saved.
    if (auto errors = models::Validate(config); !errors.empty()) return publishValidationError(topic, request, errors);
    // Handing over the cause lets coreService answer "busy" when the save failed from overload or
    // a setting's lock, and "server_error" otherwise.
    if (Status saved = models::SaveAndCache(config); !saved) {
      return PublishServerError(topic, reply, "An error occurred while saving SMTP config", saved);
    }
    reply.Body = Json{{"config", views::SMTPConfigPayload(config)}};
    PublishResponse(topic, reply);
  }

  // An empty host sends no mail: there is nothing to try, as when nothing is stored.
  void testSMTPConfig(const ApiTopic& topic, Message&, Message& reply) {
    // Three outcomes are told apart in order: nothing stored gives a plain reply, a failed read
    // gives an error text, and a stored record goes on to the host check.
    auto stored = models::FetchSMTPConfig();
    if (!stored.status.ok() && stored.status.message() == models::kRecordNotFound) return PublishResponse(topic, reply);
    // The test's outcome is the mail server's, never the database's.
    if (!stored.status.ok()) {
      // The status stays "ok" although an error text is sent, so the requester has to look at the
      // errors and not at the status.
      return PublishError(topic, reply, "ok", "Could not read the mail server settings", stored.status);
    }
    if (stored.record.host.empty()) return PublishResponse(topic, reply);
    auto tried = InstalledAdminHooks().testMailserver();
    // The hook is called without the record read above. If it reports that no record was found,
    // that counts as nothing to try, just like the first case.
    if (!tried && tried.message() != models::kRecordNotFound) reply.Body["errors"] = tried.message();
    PublishResponse(topic, reply);
  }

  void showProxyBroker(const ApiTopic& topic, Message&, Message& reply) {
    reply.Body = Json{{"broker", views::ProxyBrokerPayload(storedOrEmpty(models::FetchMQTTProxyBroker()))}};
    PublishResponse(topic, reply);
  }

  void updateProxyBroker(const ApiTopic& topic, Message& request, Message& reply) {
    models::MQTTProxyBroker broker = storedOrEmpty(models::FetchMQTTProxyBroker());
    auto p = DecodedBody<parameters::ProxyBrokerParams>(*this, topic, request, reply);
    if (!p) return;
    // Two secrets are kept independently: a new password with an empty private key replaces the
    // password and keeps the key.
    const auto storedPassword = broker.password, storedKey = broker.pKey;
    parameters::Apply(*p, broker);
    keepUnlessGiven(broker.password, p->Password, storedPassword);
    keepUnlessGiven(broker.pKey, p->PrivateKey, storedKey);
    if (auto errors = models::Validate(broker); !errors.empty()) return publishValidationError(topic, request, errors);
    if (!models::Save(broker)) {
      return PublishServerError(topic, reply, Json("An error occurred while saving MQTT Proxy Broker"));
    }
    reply.Body = Json{{"broker", views::ProxyBrokerPayload(broker)}};
    PublishResponse(topic, reply);
    // Reached only after a successful save, since each failure above returns early. The reply goes
    // out before the restart is requested, so it says nothing about how the restart went.
    InstalledAdminHooks().restartForwarder();
  }

  void testProxyBroker(const ApiTopic& topic, Message&, Message& reply) {
    if (auto error = InstalledAdminHooks().forwarderError(); !error.empty()) reply.Body["errors"] = error;
    PublishResponse(topic, reply);
  }

  void showMailCooldown(const ApiTopic& topic, Message&, Message& reply) {
    replyValue(topic, reply, storedInteger(settingKey(topic), models::kDefaultMailInterval));
  }

  void updateMailCooldown(const ApiTopic& topic, Message& request, Message& reply) {
    // Empty when the value is not an integral number, which is refused before the range is looked
    // at.
    auto value = IntegralNumber(ValueOf(request.Body));
    if (!value) return publishValueError(topic, request, {"validation_is_int", "must be an integer number", {}});
    if (*value < models::kMinMailInterval) {
      // Meta holds a pointer to the translator, so both the entry and the pointer in it are
      // checked. Without a translator the bare number stands in for the translated minimum.
      const auto* const* i18n = meta::Get<const i18n::I18n*>(request, meta::kI18n);
      std::string least = i18n && *i18n ? (*i18n)->T("models.settings.mail_limits.min_value")
                                        : std::to_string(models::kMinMailInterval);
      return publishValueError(topic, request,
                               {"validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
                                {{"threshold", least}}});
    }
    // Both limits are themselves allowed: the minimum and the maximum pass, one below or one above
    // is refused.
    if (*value > models::kMaxMailInterval) {
      return publishValueError(topic, request,
                               {"validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
                                {{"threshold", std::to_string(models::kMaxMailInterval)}}});
    }
    // On false the action ends here without publishing a reply of its own.
    if (!storeInteger(topic, reply, settingKey(topic), *value, true)) return;
    replyValue(topic, reply, *value);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> CloudSettingsService(mqtt_client::Client& client) {
  // The class sits in an unnamed namespace, so other files get it through this function and see
  // the interface alone.
  return std::make_shared<cloudSettingsService>(client);
}

}  // namespace core::services
