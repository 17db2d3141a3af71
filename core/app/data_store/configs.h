#pragma once
// The last configuration each tool and sensor reported through its
// gateway's configuration topic (the only way configurations reach the
// store), and a cache of the users' per-sensor options.
//
// Threads: the handlers run on the broker client's delivery thread and hand
// the message to the device's lane on the client's task pool, where it is
// checked, decoded, stored and the listeners are called, one message of a
// device after the other. Reads may come from any thread and return copies.
// GetSensorConfigs takes the index lock before the map's (devices.h).

#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device_config.h"
#include "core/app/models/sensor_options.h"
#include "shared/mqtt_client/client.h"

namespace core::data_store {

// gateways/<gateway>/tools/<tool>/config and gateways/<gateway>/sensors/<sensor>/config.
// Both apply the gateway check of the packets (intake.h).
void ToolConfigReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message);
void SensorConfigReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message);

std::optional<models::ToolConfig> FindToolConfig(const std::string& toolMac);
std::optional<models::SensorConfig> FindSensorConfig(const std::string& sensorMac);
bool ToolConfigStored(const std::string& toolMac);
bool SensorConfigStored(const std::string& sensorMac);
// The stored configurations of the sensors indexed under the tool, in no
// fixed order; sensors without one are skipped.
std::vector<models::SensorConfig> GetSensorConfigs(const std::string& toolMac);

// From the cache, else the database row, cached whether found or not; so
// the operations that change a sensor's options must tell the cache through
// StoreSensorOptions. A read error gives none and is not cached.
std::optional<models::SensorOptions> FindSensorOptions(const std::string& sensorMac);
// The sensor configuration service's write after saving a sensor's options.
void StoreSensorOptions(const std::string& sensorMac, models::SensorOptions options);
// After deleting a sensor's options row: the sensor has none.
void StoreSensorOptions(const std::string& sensorMac, std::nullopt_t);

}  // namespace core::data_store
