/*
 * Builds the checks that run before an action and the error replies shared by services. Each
 * factory returns a closure over the service; authenticate writes the user, locale and translator
 * into the request's Meta, and the rights and device checks read them from there, so it has to run
 * first. The topic-based rights checks narrow down step by step to authorizeAction, which asks the
 * user. A failed check publishes its reply through refuse and returns false. The error helpers
 * choose between "busy", "server_error" and "bad_request".
 */
#include "core/app/services/core_service.h"

#include <fmt/format.h>

#include "core/app/helpers/process_stop.h"
#include "core/app/models/db.h"
#include "core/app/models/device.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/session.h"
#include "core/app/models/settings.h"
#include "core/app/models/user.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/system_users.h"
#include "core/config/i18n/i18n.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// The device a lookup hook found, as either record.
const models::Device* deviceIn(const Message& request, const std::string& field) {
  // Tried as a tool first, then as a sensor; null when the field holds neither. The pointer leads
  // into the request's Meta and must not outlive that entry.
  if (const auto* tool = meta::Get<models::Tool>(request, field)) return tool;
  return meta::Get<models::Sensor>(request, field);
}

// The filters narrow q in place: their results are dropped, and q itself is what FirstSession
// runs.
std::optional<models::Session> activeSession(const std::string& clientId) {
  auto q = models::SessionsQuery();
  models::Alive(models::Actives(models::ByClientID(q, clientId)));
  auto found = models::FirstSession(q);
  if (found) return std::move(*found);
  // A missing session is ordinary and stays out of the log. A failed lookup is logged but also
  // yields nothing, so a database error refuses the request instead of admitting it.
  if (found.message() != models::kRecordNotFound) log::Error("Could not look up session: {}", found.message());
  return std::nullopt;
}

}  // namespace

// The result is always false, so a hook can publish its refusal and stop the request in one return
// statement.
bool coreService::refuse(const ApiTopic& topic, Message& reply, const std::string& status, const std::string& text) {
  PublishError(topic, reply, status, text);
  return false;
}

ActionHook coreService::authenticate() {
  return [this](const ApiTopic& topic, Message& request, Message& reply) {
    models::User user;
    // System users are tried first, and a match skips the session lookup altogether.
    if (auto system = authenticateSystemUser(topic, request)) {
      user = std::move(system->user);
      // Set even when it is the empty string, unlike a session's platform, which leaves no entry
      // when absent.
      request.Meta[meta::kPlatform] = system->platform;
      if (system->cloudUserID) request.Meta[meta::kCloudUserID] = *system->cloudUserID;
    } else {
      auto session = activeSession(topic.ClientId);
      if (!session) return refuse(topic, reply, "unauthorized", "No active session found");
      user = session->GetUser();
      if (session->platform) request.Meta[meta::kPlatform] = *session->platform;
    }
    request.Meta[meta::kUserID] = user.id;
    request.Meta[meta::kLocale] = user.locale;
    request.Meta[meta::kI18n] = i18n::Translator(user.locale);
    // Moved last, because the id and locale above are still read from user.
    request.Meta[meta::kCurrentUser] = std::move(user);
    return true;
  };
}

ActionHook coreService::authorize() {
  return [this](const ApiTopic& topic, Message& request, Message& reply) {
    // Read for each request, as one hook may serve several resources. A topic without resource
    // segments asks for the right on the empty name.
    std::string resource = topic.Resource.empty() ? std::string() : topic.Resource.front();
    return authorizeResource(std::move(resource))(topic, request, reply);
  };
}

ActionHook coreService::authorizeResource(std::string resource) {
  return [this, resource = std::move(resource)](const ApiTopic& topic, Message& request, Message& reply) {
    return authorizeAction(topic.Action, resource)(topic, request, reply);
  };
}

ActionHook coreService::authorizeAction(std::string action, std::string resource) {
  return [this, action = std::move(action), resource = std::move(resource)](const ApiTopic& topic, Message& request,
                                                                             Message& reply) {
    // The text of a failed check becomes the refusal, such as "user cannot remove tools".
    auto allowed = meta::CurrentUser(request).MustBeAbleTo(action, resource);
    return allowed ? true : refuse(topic, reply, "forbidden", allowed.message());
  };
}

ActionHook coreService::authorizeDevice(std::string metaField) {
  return [this, metaField = std::move(metaField)](const ApiTopic& topic, Message& request, Message& reply) {
    const models::Device* device = deviceIn(request, metaField);
    // A field that no earlier hook filled is refused like a forbidden device, with an empty
    // identifier in the text.
    if (device && models::AuthorizedForDevice(meta::CurrentUser(request), *device)) return true;
    return refuse(topic, reply, "forbidden",
                  fmt::format("user not authorized for device {}", device ? device->Identifier() : ""));
  };
}

ActionHook coreService::authorizeDeviceID(std::string deviceId) {
  return [this, deviceId = std::move(deviceId)](const ApiTopic& topic, Message& request, Message& reply) {
    if (models::AuthorizedForDeviceID(meta::CurrentUser(request), deviceId)) return true;
    return refuse(topic, reply, "forbidden", fmt::format("user not authorized for device {}", deviceId));
  };
}

// The location is fixed when the hook is made. An action that finds its location per request makes
// the hook then and calls it directly.
ActionHook coreService::authorizeLocation(std::optional<models::Location> location) {
  return [this, location = std::move(location)](const ApiTopic& topic, Message& request, Message& reply) {
    // No location means refusal, with '' as the name.
    if (location && models::AuthorizedForLocationID(meta::CurrentUser(request), location->id)) return true;
    return refuse(topic, reply, "forbidden",
                  fmt::format("user not authorized for location '{}'", location ? location->name : ""));
  };
}

bool coreService::StoppedWaiting(const Status& error) {
  // Both conditions are needed: a request cancelled while the process keeps running is an ordinary
  // error and ends as "server_error".
  return error.message() == mqtt_api::kRequestCancelled && helpers::ProcessStopping();
}

void coreService::PublishServerError(const ApiTopic& topic, Message& reply, const Status& error) {
  if (error.message() == kBusyError || error.message() == mqtt_api::kTooManyWaiting) {
    PublishError(topic, reply, "busy", error.message());
    return;
  }
  if (StoppedWaiting(error)) {
    PublishError(topic, reply, "busy", kServerStopping);
    return;
  }
  MQTTService::PublishServerError(topic, reply, error.message());
}

void coreService::PublishServerError(const ApiTopic& topic, Message& reply, const std::string& what,
                                     const Status& cause) {
  const bool overloaded = cause.message() == models::kPasswordWorkBusy || cause.message() == models::kSettingBusy;
  if (!overloaded) return MQTTService::PublishServerError(topic, reply, what, cause);
  // The log gets both texts; the requester gets the cause alone.
  log::Warning("{}: {}", what, cause.message());
  PublishError(topic, reply, "busy", Json(cause.message()));
}

Json coreService::translatedErrors(const Message& request, const i18n::ValidationErrors& errors) {
  const i18n::I18n* const* translator = meta::Get<const i18n::I18n*>(request, meta::kI18n);
  // Without a translator the errors keep their source texts.
  auto translated = translator && *translator ? (*translator)->TranslateValidation(errors) : errors;
  Json fields = Json::object();
  for (const auto& [key, e] : translated) {
    // A field holds either finished text or a coded error, of which the message is sent. For a
    // German user, name with "cannot be blank" becomes {"name": "darf nicht leer sein"}.
    fields[key] = std::holds_alternative<std::string>(e) ? std::get<std::string>(e)
                                                         : std::get<i18n::CodedError>(e).message;
  }
  return fields;
}

void coreService::publishValidationError(const ApiTopic& topic, const Message& request,
                                         const i18n::ValidationErrors& errors) {
  // Starting afresh drops whatever the action had already put in its own reply. With no errors the
  // body is an empty object without an "errors" key.
  Message reply;
  reply.Status = "bad_request";
  reply.Body = Json::object();
  if (!errors.empty()) reply.Body["errors"] = translatedErrors(request, errors);
  PublishResponse(topic, reply);
}

}  // namespace core::services
