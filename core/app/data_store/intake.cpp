#include "core/app/data_store/intake.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/listeners.h"
#include "core/app/data_store/relays.h"
#include "core/app/data_store/serial_lanes.h"
#include "core/app/data_store/tool_sensors.h"
#include "core/app/data_store/topic_levels.h"
#include "core/app/helpers/timestamp.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

// A packet as it arrived: its topic levels, payload and receive time.
struct Packet {
  std::vector<std::string> levels;
  std::string payload;
  std::string stamp;
  Clock::time_point at;

  const std::string& gateway() const { return levels[1]; }
  const std::string& tool() const { return levels[3]; }
  const std::string& sensor() const { return levels[5]; }
};

SerialLanes toolLanes;
SerialLanes sensorLanes;

Packet arrived(const mqtt_client::Delivery& message) {
  return {TopicLevels(message.topic), message.payload, helpers::ISO8601Date(), Clock::now()};
}

// The packet's record, checked, decoded and stamped; none when refused.
template <typename Record>
std::optional<Record> decode(const Packet& p, const std::string& mac, std::string_view storeName) {
  if (!IsValidGateway(p.gateway())) return std::nullopt;
  Record r;
  if (auto st = models::FromJson(p.payload, r); !st) {
    log::Error("Could not add '{}' to {} store: {}", mac, storeName, st.message());
    return std::nullopt;
  }
  r.macAddress = mac;
  r.gatewayID = p.gateway();
  r.timestamp = p.stamp;
  return r;
}

void takeTool(const Packet& p) {
  auto tool = decode<models::Tool>(p, p.tool(), "tools");
  if (!tool) return;
  StoreTool(*tool);
  PutRelayGateway(tool->macAddress, p.gateway(), tool->rssi, p.at);
  NotifyTool(kToolReceived, *tool);
  log::Debug("Added '{}' to tools store", tool->macAddress);
}

void takeSensor(const Packet& p) {
  auto sensor = decode<models::Sensor>(p, p.sensor(), "sensors");
  if (!sensor) return;
  const std::string& mac = sensor->macAddress;
  if (auto previous = FindSensor(mac); previous && previous->toolIdentifier && *previous->toolIdentifier != p.tool()) {
    RemoveToolSensor(*previous->toolIdentifier, mac);
  }
  if (p.tool() != kNoTool) {
    sensor->toolIdentifier = p.tool();
    AddToolSensor(p.tool(), mac);
    StubTool(p.tool());
  }
  StoreSensor(*sensor);
  PutRelayGateway(mac, p.gateway(), sensor->rssi, p.at);
  NotifySensor(*sensor);
  log::Debug("Added '{}' to sensors store", mac);
}

}  // namespace

bool IsValidGateway(const std::string& gateway) {
  if (gateway == "local") return true;
  // Refused again while it is remembered as unknown: said once already.
  if (KnownUnknownGateway(gateway)) return false;
  if (GatewayExists(gateway)) return true;
  log::Warning("Ignoring data from unknown gateway: '{}'", gateway);
  return false;
}

void ToolPacketReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  if (message.payload.empty()) return;
  auto packet = arrived(message);
  std::string key = packet.tool();
  toolLanes.Run(key, [p = std::move(packet)] { takeTool(p); }, client.IntakeTasks());
}

void SensorPacketReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  if (message.payload.empty()) return;
  auto packet = arrived(message);
  std::string key = packet.sensor();
  sensorLanes.Run(key, [p = std::move(packet)] { takeSensor(p); }, client.IntakeTasks());
}

}  // namespace core::data_store
