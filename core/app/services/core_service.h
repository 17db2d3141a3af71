#pragma once
// The base of every API service of `core`: MQTTService plus the hooks that
// establish who sends a request, whether that user holds the right for it
// and may see the device or location concerned, and the two reply helpers
// every action uses.
//
// A service installs the hooks in its constructor with BeforeAction; each
// hook that refuses has already published exactly one reply. The hooks keep
// no state: they read the database and the field-bus session, and leave what
// they found in the request's Meta (keys in request_meta.h). The hooks are
// bound to the service and live as long as it does.

#include <optional>
#include <string>

#include "core/app/models/site.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/app/services/mqtt_service.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::services {

// The error text a gateway's Bluetooth service gives when it is busy.
inline constexpr const char* kBusyError = ble_api::kBusy;
// The refusal of a request cut short as the server stops.
inline constexpr const char* kServerStopping = "server is stopping";

class coreService : public MQTTService {
 public:
  using MQTTService::MQTTService;

  // A built-in system user, else the active, unexpired session of the
  // topic's client id; fills userID, currentUser, locale, i18n and platform
  // (and cloudUserID). Refuses "unauthorized" "No active session found".
  ActionHook authenticate();
  // The right (topic action, first resource segment).
  ActionHook authorize();
  // The right (topic action, resource).
  ActionHook authorizeResource(std::string resource);
  // The fixed right (action, resource). Refuses "forbidden" "user cannot <action> <resource>".
  ActionHook authorizeAction(std::string action, std::string resource);
  // The device an earlier lookup hook left in the meta under `metaField`
  // (a models::Tool or models::Sensor). Refuses "forbidden"
  // "user not authorized for device <id>".
  ActionHook authorizeDevice(std::string metaField);
  ActionHook authorizeDeviceID(std::string deviceId);
  // Refuses "forbidden" "user not authorized for location '<name>'".
  ActionHook authorizeLocation(std::optional<models::Location> location);

  // The record whose database id is the topic's second resource segment
  // (decimal digits only), left in the meta (meta::kFactory, meta::kLocation).
  // Refuses "not_found" "Could not find factory <segment>" or
  // "Could not find location <segment>", also when the read fails.
  ActionHook findFactory();
  ActionHook findLocation();

  // The busy error of a gateway service, a request refused because too
  // many wait for gateways, and a wait for a gateway cut by the process's
  // stop (StoppedWaiting, answered "server is stopping") become "busy";
  // any other error or
  // text goes to MQTTService's "server_error" with its text. Only for the
  // errors of requests to a gateway's services, whose texts are the
  // requester's own ("request timed out") and the gateway's status; a
  // database, file or library error goes with what failed as `cause`.
  using MQTTService::PublishServerError;
  void PublishServerError(const ApiTopic& topic, Message& reply, const Status& error);
  // MQTTService's, but "busy" when `cause` is the password work's overload
  // (models::kPasswordWorkBusy) or a setting's lock that did not come in
  // time (models::kSettingBusy), logged at WARNING.
  void PublishServerError(const ApiTopic& topic, Message& reply, const std::string& what, const Status& cause);
  // True for the error of a gateway request that the process's stop cut
  // short: the device's state is unknown, so the request is refused.
  static bool StoppedWaiting(const Status& error);

  // A fresh reply "bad_request" whose errors are the field errors translated
  // by the request's translator (meta `i18n`); the action's own reply is not sent.
  void publishValidationError(const ApiTopic& topic, const Message& request, const i18n::ValidationErrors& errors);
  // The field errors as body.errors holds them, in the request's language.
  static Json translatedErrors(const Message& request, const i18n::ValidationErrors& errors);

 private:
  bool refuse(const ApiTopic& topic, Message& reply, const std::string& status, const std::string& text);
};

}  // namespace core::services
