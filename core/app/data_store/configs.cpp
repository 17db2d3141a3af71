/*
 * Keeps the latest configuration of each tool and sensor, and the sensors' options, in
 * process-wide maps. A delivery passes through enqueue(), which queues take() on the device's
 * lane; take() checks the gateway, decodes, stores and then notifies. Tools and sensors share this
 * path through a Kind constant that names their map, field, event and lanes. Options take another
 * way: FindSensorOptions fills the cache from the database on a miss, and StoreSensorOptions
 * overwrites the entry.
 */
#include "core/app/data_store/configs.h"

#include <utility>

#include "core/app/data_store/intake.h"
#include "core/app/data_store/listeners.h"
#include "core/app/data_store/serial_lanes.h"
#include "core/app/data_store/tool_sensors.h"
#include "core/app/data_store/topic_levels.h"
#include "core/app/helpers/sharded_map.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

helpers::ShardedMap<models::ToolConfig> toolConfigs;
helpers::ShardedMap<models::SensorConfig> sensorConfigs;
// A sensor without a row is remembered too: the per-packet time series and
// the per-second broadcast read no row.
helpers::ShardedMap<std::optional<models::SensorOptions>> sensorOptions;

// One set of lanes per kind: order holds among a device's messages of one kind, not between tools
// and sensors.
SerialLanes toolConfigLanes;
SerialLanes sensorConfigLanes;

// gateways/<gateway>/tools/<tool>/config: the tool is level 3;
// gateways/<gateway>/sensors/<sensor>/config: the sensor is level 3.
struct ConfigMessage {
  std::string gateway;
  std::string device;
  std::string payload;
};

// For gateways/g1/tools/t1/config, levels[1] is g1 and levels[3] is t1. The topic must have at
// least these four levels.
ConfigMessage configMessage(const mqtt_client::Delivery& message) {
  auto levels = TopicLevels(message.topic);
  return {std::move(levels[1]), std::move(levels[3]), message.payload};
}

// One kind of configuration: where it is kept, which field the topic's
// device fills, whom it is announced to.
template <typename Config>
struct Kind {
  std::string_view storeName;  // in the log lines
  helpers::ShardedMap<Config>& map;
  std::string Config::*deviceField;
  std::string_view event;
  void (*notify)(std::string_view, const Config&);
  SerialLanes& lanes;
};

const Kind<models::ToolConfig> kToolConfigs{"tool configs", toolConfigs, &models::ToolConfig::toolIdentifier,
                                            kToolConfigReceived, NotifyToolConfig, toolConfigLanes};
const Kind<models::SensorConfig> kSensorConfigs{"sensor configs", sensorConfigs,
                                                &models::SensorConfig::sensorIdentifier, kSensorConfigReceived,
                                                NotifySensorConfig, sensorConfigLanes};

template <typename Config>
void take(const Kind<Config>& kind, const ConfigMessage& m) {
  if (!IsValidGateway(m.gateway)) return;
  Config config;
  // Decoded into a local, so a payload that fails leaves the stored configuration as it was and no
  // listener hears of it.
  if (auto st = models::FromJson(m.payload, config, models::Keys::kDevice); !st) {
    log::Error("Could not add '{}' to {} store: {}", m.device, kind.storeName, st.message());
    return;
  }
  // Set after decoding, so the topic's device wins over an identifier in the payload.
  config.*kind.deviceField = m.device;
  // Stored before the listeners run, so one that looks the device up finds the new configuration.
  kind.map.Set(m.device, config);
  kind.notify(kind.event, config);
  log::Debug("Added '{}' to {} store", m.device, kind.storeName);
}

template <typename Config>
void enqueue(const Kind<Config>& kind, mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  // In MQTT an empty payload is how a retained message is cleared; it carries no configuration.
  if (message.payload.empty()) return;
  auto m = configMessage(message);
  // Copied first, because the capture in the next line moves m away.
  std::string key = m.device;
  // The task may run after this call has returned: it owns m, and it may refer to kind only
  // because both kinds live as long as the process.
  kind.lanes.Run(key, [&kind, m = std::move(m)] { take(kind, m); }, client.IntakeTasks());
}

}  // namespace

void ToolConfigReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  enqueue(kToolConfigs, client, message);
}

void SensorConfigReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  enqueue(kSensorConfigs, client, message);
}

std::optional<models::ToolConfig> FindToolConfig(const std::string& toolMac) { return toolConfigs.Get(toolMac); }

std::optional<models::SensorConfig> FindSensorConfig(const std::string& sensorMac) {
  return sensorConfigs.Get(sensorMac);
}

bool ToolConfigStored(const std::string& toolMac) { return toolConfigs.Has(toolMac); }

bool SensorConfigStored(const std::string& sensorMac) { return sensorConfigs.Has(sensorMac); }

// The index decides which sensors belong to the tool, not the toolIdentifier inside their
// configurations.
std::vector<models::SensorConfig> GetSensorConfigs(const std::string& toolMac) {
  std::vector<models::SensorConfig> out;
  EachIndexedSensor(toolMac, [&](const std::string& mac) {
    if (auto c = sensorConfigs.Get(mac)) out.push_back(std::move(*c));
  });
  return out;
}

std::optional<models::SensorOptions> FindSensorOptions(const std::string& sensorMac) {
  // Two layers: the outer optional says whether the sensor is cached, the inner whether it has
  // options. A cached "none" returns here without a database read.
  if (auto cached = sensorOptions.Get(sensorMac)) return *cached;
  auto row = models::ReadSensorOptions(sensorMac);
  // Not cached: an outage would hide the options for the process's life.
  if (!row) return std::nullopt;
  sensorOptions.SetIfAbsent(sensorMac, *row);  // a write meanwhile wins
  return std::move(*row);
}

void StoreSensorOptions(const std::string& sensorMac, models::SensorOptions options) {
  sensorOptions.Set(sensorMac, std::move(options));
}

// Stores a known absence instead of removing the entry, so the next lookup does not go to the
// database.
void StoreSensorOptions(const std::string& sensorMac, std::nullopt_t) { sensorOptions.Set(sensorMac, std::nullopt); }

}  // namespace core::data_store
