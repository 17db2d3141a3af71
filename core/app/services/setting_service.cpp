/*
 * Carries out the show and update actions that settings services share, with helpers for replies
 * and integer settings. An action first checks the caller's right, then reads or validates the
 * value, then stores it and answers; each failing step sends its own reply and ends the action.
 * The database row is the lasting state, and some keys are mirrored in the process cache under the
 * same lock.
 */
#include "core/app/services/setting_service.h"

#include "core/app/helpers/cache.h"
#include "core/app/models/settings.h"
#include "core/app/models/user.h"
#include "core/app/models/validation.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/setting_value.h"
#include "core/lib/log/log.h"

namespace core::services {

std::string showSettingTopic(std::string_view key) {
  return CoreRequestFilter("settings/" + std::string(key), "show");
}

std::string updateSettingTopic(std::string_view key) {
  return CoreRequestFilter("settings/" + std::string(key), "update");
}

// For "settings/gateway_name" the second segment gives "gateway_name"; a topic with one segment
// gives an empty key.
std::string settingService::settingKey(const ApiTopic& topic) {
  return topic.Resource.size() > 1 ? topic.Resource[1] : std::string();
}

// On false the reply has already been sent, so the caller must just return. A request without a
// user in its metadata is refused the same way, with "no user" as the message.
bool settingService::mayChange(const ApiTopic& topic, const Message& request, Message& reply,
                               std::string_view action) {
  const auto* user = meta::Get<models::User>(request, meta::kCurrentUser);
  auto allowed = user ? user->MustBeAbleTo(action, settingKey(topic)) : Status(Error{"no user"});
  if (allowed) return true;
  PublishError(topic, reply, "forbidden", allowed.message());
  return false;
}

void settingService::replyValue(const ApiTopic& topic, Message& reply, Json value) {
  reply.Body = Json{{"value", std::move(value)}};
  PublishResponse(topic, reply);
}

void settingService::publishValueError(const ApiTopic& topic, const Message& request, const i18n::CodedError& error) {
  publishValidationError(topic, request, {{"value", error}});
}

bool settingService::storeInteger(const ApiTopic& topic, Message& reply, const std::string& key, int64_t value,
                                  bool cached) {
  const Status stored = models::UnderSettingLock(key, [&] {
    Status set = models::SetSetting(key, std::to_string(value));
    // Caching inside the lock and only after a successful store keeps row and cache in step;
    // outside it, two updates could store in one order and cache in the other. The entry is an
    // int64_t, the type readers must cast to.
    if (set && cached) helpers::Cache(key, value);
    return set;
  });
  if (!stored) {
    PublishServerError(topic, reply, "Could not save setting", stored);
    return false;
  }
  return true;
}

int64_t settingService::storedInteger(const std::string& key, int64_t absent) {
  auto text = models::GetSetting(key);
  if (!text) return absent;
  // A row that exists but doesn't parse, such as "soon", gives 0, not `absent`.
  return DecimalValue(*text).value_or(0);
}

void settingService::showStringSetting(const ApiTopic& topic, Message& request, Message& reply) {
  if (!mayChange(topic, request, reply, "show")) return;
  replyValue(topic, reply, models::GetSettingOrDefault(settingKey(topic)));
}

void settingService::updateStringSetting(const ApiTopic& topic, Message& request, Message& reply) {
  if (!mayChange(topic, request, reply, "update")) return;
  const Json& value = ValueOf(request.Body);
  // Only null or a missing key counts as blank; an empty text passes on to the validation.
  if (value.is_null()) return publishValueError(topic, request, models::validation::RequiredError());
  auto text = PrintedText(value);
  if (!text) {
    return publishValueError(topic, request, {"validation_in_invalid", "must be a valid value", {}});
  }
  const auto key = settingKey(topic);
  // Validates the printed text, so a number is judged by the form it will be stored in.
  if (auto errors = models::Validate(models::Setting{.key = key, .value = *text}); !errors.empty()) {
    return publishValidationError(topic, request, errors);
  }
  const Status stored = models::UnderSettingLock(key, [&] {
    Status set = models::SetSetting(key, *text);
    if (set && key == models::kMailFreeText) helpers::Cache(key, *text);
    return set;
  });
  if (!stored) return PublishServerError(topic, reply, "An error occurred while saving setting.", stored);
  replyValue(topic, reply, *text);
}

}  // namespace core::services
