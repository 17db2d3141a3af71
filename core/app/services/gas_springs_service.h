#pragma once
// The gas springs of the catalogue and the spring fitted to a sensor
// (standalone and cloud).
//
// GasSpringsService lists the catalogue's spring identifiers (of the German
// table, whatever the user's language). SensorGasSpringsService shows, sets
// and removes the spring of one live sensor: a catalogue spring, shown as
// its display table in the user's language, or a diameter alone. Setting
// or removing drops the sensor's cached force factor, so the force shown
// follows the new spring at once. Both need a session and the right for
// the action; the sensor's service also the user's right for the sensor.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> GasSpringsService(mqtt_client::Client& client);
std::shared_ptr<MQTTServiceMethods> SensorGasSpringsService(mqtt_client::Client& client);

}  // namespace core::services
