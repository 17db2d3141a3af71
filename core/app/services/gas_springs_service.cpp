/*
 * Answers requests about the catalogue's gas springs and about the spring or diameter stored for
 * one sensor. The checks added in each constructor run before a handler, which then either fills
 * the reply's body and publishes it, or publishes an error and returns. The catalogue is read
 * through one table per language: the list uses a fixed language, while the sensor's handlers use
 * the locale found in the request. An absent language therefore shows up as an empty table, which
 * has to be tested before a spring is looked up.
 */
#include "core/app/services/gas_springs_service.h"

#include "core/app/models/sensor_gas_spring.h"
#include "core/app/services/device_service.h"
#include "core/app/services/parameters/gas_spring_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/lib/gas_springs/catalogue.h"
#include "core/lib/gas_springs/force.h"

namespace core::services {
namespace {

// The catalogue's language for the list of identifiers.
constexpr const char* kListLanguage = "de";

// An empty table: the language is missing or the catalogue did not load.
bool missing(const gas_springs::GasSpringTable& table) { return table.values->empty(); }

class gasSpringsService final : public coreService {
 public:
  explicit gasSpringsService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<gasSpringsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<gasSpringsService>(*this, routes()); }

 private:
  // The table is built on the first call and lives until the process ends, so the returned span
  // stays valid. Register and Deregister both use it and so cover the same topics.
  static std::span<const Route<gasSpringsService>> routes() {
    static const std::vector<Route<gasSpringsService>> kRoutes = {
        {"list", CoreRequestFilter("gas_springs", "show"), &gasSpringsService::list},
    };
    return kRoutes;
  }

  void list(const ApiTopic& topic, Message&, Message& reply) {
    const auto& table = gas_springs::Table(kListLanguage);
    if (missing(table)) return PublishError(topic, reply, "not_found", "Could not find gas springs table");
    reply.Body["identifiers"] = table.Identifiers();
    PublishResponse(topic, reply);
  }
};

class sensorGasSpringsService final : public deviceService {
 public:
  // The order matters: authorizeDevice and the handlers use the sensor kept under meta::kSensor,
  // so findSensor has to come before them. The role is checked first, so a user without the right
  // is refused before the sensor is looked up.
  explicit sensorGasSpringsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeResource("gas_spring"));
    BeforeAction(findSensor());
    BeforeAction(authorizeDevice(meta::kSensor));
  }
  void Register() override { SubscribeRoutes<sensorGasSpringsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<sensorGasSpringsService>(*this, routes()); }

 private:
  static std::span<const Route<sensorGasSpringsService>> routes() {
    static const std::vector<Route<sensorGasSpringsService>> kRoutes = {
        {"show", CoreRequestFilter("sensors/+/gas_spring", "show"), &sensorGasSpringsService::show},
        {"update", CoreRequestFilter("sensors/+/gas_spring", "update"), &sensorGasSpringsService::update},
        {"delete", CoreRequestFilter("sensors/+/gas_spring", "delete"), &sensorGasSpringsService::remove},
    };
    return kRoutes;
  }

  // Gives an empty text when the request carries no locale; that text is then used as the
  // language.
  static std::string localeOf(const Message& request) {
    const auto* locale = meta::Get<std::string>(request, meta::kLocale);
    return locale ? *locale : std::string();
  }
  // Dereferences the entry without a check, so it may be called only after findSensor has
  // succeeded.
  static std::string sensorOf(const Message& request) {
    return meta::Get<models::Sensor>(request, meta::kSensor)->macAddress;
  }

  // An id of 0 means that no row is stored. A row with an empty spring identifier holds a diameter
  // alone and is answered without the catalogue, so it can be shown in a language that has no
  // table.
  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const auto row = models::FindSensorGasSpring(sensorOf(request));
    if (row.id == 0) return PublishError(topic, reply, "not_found", "Sensor has no associated gas spring");
    if (row.springIdentifier.empty()) {
      reply.Body["diameter"] = row.diameter;
      return PublishResponse(topic, reply);
    }
    const auto& table = gas_springs::Table(localeOf(request));
    // The empty table is ruled out before DisplayTable is called. A stored spring thus gives
    // "not_found" in a language without a table, though its row remains.
    auto display = missing(table) ? std::nullopt : table.DisplayTable(row.springIdentifier);
    if (!display) return PublishError(topic, reply, "not_found", "Could not find associated gas spring");
    reply.Body["springIdentifier"] = row.springIdentifier;
    reply.Body["gasSpring"] = *display;
    PublishResponse(topic, reply);
  }

  // Nothing is stored until the body has been decoded and validated. A decoding failure is
  // answered with one text, a validation failure with errors by field.
  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto params = parameters::UpdateSensorGasSpring(request.Body, localeOf(request));
    if (!params) return PublishError(topic, reply, "bad_request", params.message());
    if (auto errors = params->Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
    // Both values are stored even when the reply names only one. A spring sent with diameter 30 is
    // answered with the spring and its table, while the row also keeps the 30.
    Status set = gas_springs::SetSensorGasSpring(sensorOf(request), params->SpringIdentifier, params->Diameter);
    if (!set) return PublishServerError(topic, reply, "Error setting sensor gas spring", set);
    if (params->GasSpring) {
      reply.Body["springIdentifier"] = params->SpringIdentifier;
      reply.Body["gasSpring"] = *params->GasSpring;
    } else {
      reply.Body["diameter"] = params->Diameter;
    }
    PublishResponse(topic, reply);
  }

  // Does not look first whether a spring is stored; success is answered with an empty body.
  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    Status unset = gas_springs::UnsetSensorGasSpring(sensorOf(request));
    if (!unset) return PublishServerError(topic, reply, "Error removing sensor gas spring", unset);
    PublishResponse(topic, reply);
  }
};

}  // namespace

// Callers get only the interface, since the class itself is local to this source.
std::shared_ptr<MQTTServiceMethods> GasSpringsService(mqtt_client::Client& client) {
  return std::make_shared<gasSpringsService>(client);
}

std::shared_ptr<MQTTServiceMethods> SensorGasSpringsService(mqtt_client::Client& client) {
  return std::make_shared<sensorGasSpringsService>(client);
}

}  // namespace core::services
