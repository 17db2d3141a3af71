/*
 * Takes tool and sensor packets from the broker client and turns them into stored records. The
 * network thread stamps a packet and queues it in its device's lane; a pool thread later runs
 * takeTool or takeSensor on it. Both refuse an unknown gateway or undecodable payload before
 * changing any state, then update the store and the relay and call the listeners last, so a
 * listener that reads the store finds the record there.
 */
#include "core/app/data_store/intake.h"

#include <atomic>
#include <chrono>
#include <memory>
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
#include "core/lib/log/rate_limit.h"

namespace core::data_store {
namespace {

// A packet as it arrived: its topic, payload and receive time.
struct Packet {
  std::string topic;
  std::string payload;
  std::string stamp;
  Clock::time_point at;

  // Levels count from 0: in gateways/g/tools/t/sensors/s, g is level 1, t is 3 and s is 5. The
  // views point into `topic` and live no longer than the packet.
  std::string_view gateway() const { return TopicLevel(topic, 1); }
  std::string_view tool() const { return TopicLevel(topic, 3); }
  std::string_view sensor() const { return TopicLevel(topic, 5); }
};

// Tools and sensors have separate lanes, so a tool's own packet and a packet of one of its sensors
// may run at the same time.
SerialLanes toolLanes;
SerialLanes sensorLanes;
std::atomic<uint64_t> shed{0};
log::RateLimit shedReport(std::chrono::seconds(10));

Packet arrived(mqtt_client::Delivery&& message) {
  return {std::move(message.topic), std::move(message.payload), helpers::ISO8601Date(), Clock::now()};
}

// The packet's record, checked, decoded and stamped; none when refused.
template <typename Record>
std::optional<Record> decode(const Packet& p, std::string_view mac, std::string_view storeName) {
  std::string gateway(p.gateway());
  // Checked before decoding, so the payload of an unknown gateway is never parsed.
  if (!IsValidGateway(gateway)) return std::nullopt;
  Record r;
  if (auto st = models::FromJson(p.payload, r); !st) {
    log::Error("Could not add '{}' to {} store: {}", mac, storeName, st.message());
    return std::nullopt;
  }
  // Set after decoding, so topic and arrival time override whatever the payload says about them.
  r.macAddress = mac;
  r.gatewayID = std::move(gateway);
  r.timestamp = p.stamp;
  return r;
}

void takeTool(const Packet& p) {
  auto tool = decode<models::Tool>(p, p.tool(), "tools");
  if (!tool) return;
  StoreTool(*tool);
  PutRelayGateway(tool->macAddress, tool->gatewayID, tool->rssi, p.at);
  NotifyTool(kToolReceived, *tool);
  log::Debug("Added '{}' to tools store", tool->macAddress);
}

void takeSensor(const Packet& p) {
  auto sensor = decode<models::Sensor>(p, p.sensor(), "sensors");
  if (!sensor) return;
  // A reference into the record, which is therefore copied, not moved, into the store below.
  const std::string& mac = sensor->macAddress;
  const std::string_view toolMac = p.tool();
  // The stored record is what names the previous tool, so this must run before StoreSensor
  // replaces it; otherwise the sensor would stay indexed under both tools.
  if (auto previous = SensorToolIdentifier(mac); previous && *previous != toolMac) RemoveToolSensor(*previous, mac);
  if (toolMac != kNoTool) {
    sensor->toolIdentifier = std::string(toolMac);
    AddToolSensor(*sensor->toolIdentifier, mac);
    StubTool(*sensor->toolIdentifier);
  }
  StoreSensor(*sensor);
  PutRelayGateway(mac, sensor->gatewayID, sensor->rssi, p.at);
  NotifySensor(*sensor);
  log::Debug("Added '{}' to sensors store", mac);
}

// Hands the packet to its device's lane; a full intake sheds it, counted and
// reported at most once per interval. The packet is shared, not moved, so the
// device key read from its topic stays valid.
template <void (*take)(const Packet&)>
void enqueue(SerialLanes& lanes, std::string_view (Packet::*key)() const, mqtt_client::Client& client,
             mqtt_client::Delivery&& message) {
  // Dropped without a log line and without taking a place in a lane.
  if (message.payload.empty()) return;
  auto packet = std::make_shared<const Packet>(arrived(std::move(message)));
  const std::string_view device = (*packet.*key)();
  if (lanes.Run(device, [packet] { take(*packet); }, client.IntakeTasks())) return;
  ++shed;
  if (auto n = shedReport.Allow()) log::Warning("Intake cannot keep up: {} packet(s) shed since the last report", *n);
}

}  // namespace

bool IsValidGateway(const std::string& gateway) {
  if (gateway == "local") return true;
  // Refused again while it is remembered as unknown: said once already.
  if (KnownUnknownGateway(gateway)) return false;
  // When the database has no location for it, this lookup also remembers the identifier, which
  // silences the warning for the following packets. After a failed read nothing is remembered, so
  // the next packet may warn again.
  if (GatewayExists(gateway)) return true;
  log::Warning("Ignoring data from unknown gateway: '{}'", gateway);
  return false;
}

void ToolPacketReceived(mqtt_client::Client& client, mqtt_client::Delivery&& message) {
  enqueue<takeTool>(toolLanes, &Packet::tool, client, std::move(message));
}

void SensorPacketReceived(mqtt_client::Client& client, mqtt_client::Delivery&& message) {
  enqueue<takeSensor>(sensorLanes, &Packet::sensor, client, std::move(message));
}

uint64_t ShedPackets() { return shed.load(); }

}  // namespace core::data_store
