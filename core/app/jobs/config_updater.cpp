/*
 * Spends one budget of configuration reads, first on sensors, then on tools. Perform passes
 * updateConfigs a DeviceKind, whose function pointers supply the due list and the read, so that
 * the loop, the marker and the logging exist once for both kinds. What the sensor pass used is
 * taken off the limit of the tool pass. The key switch is looked at on entry and again before each
 * read.
 */
#include "core/app/jobs/config_updater.h"

#include <functional>
#include <vector>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/activity.h"
#include "core/app/models/key_switch.h"
#include "core/app/services/device_marker.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

// What differs between reading sensors and reading tools.
struct DeviceKind {
  const char* name;  // in the log lines
  services::DeviceKind marker;
  const char* busy;
  std::vector<std::string> (*due)();
  Status (*read)(const ble_api::ViaGateway& gateway, const std::string& mac);
};

std::vector<std::string> dueSensors() {
  std::vector<std::string> out;
  for (const auto& s : data_store::AllSensors()) {
    if (s.Alive() && !data_store::SensorConfigStored(s.macAddress)) out.push_back(s.macAddress);
  }
  return out;
}

std::vector<std::string> dueTools() {
  std::vector<std::string> out;
  for (const auto& t : data_store::AllTools()) {
    if (t.Exists() && t.Alive() && !data_store::ToolConfigStored(t.macAddress)) out.push_back(t.macAddress);
  }
  return out;
}

const DeviceKind kSensors{"sensor", services::DeviceKind::kSensor, "sensor is busy", dueSensors,
                          [](const ble_api::ViaGateway& g, const std::string& mac) {
                            return g.FetchSensorConfig(mac).error;
                          }};
const DeviceKind kTools{"tool", services::DeviceKind::kTool, "tool is busy", dueTools,
                        [](const ble_api::ViaGateway& g, const std::string& mac) {
                          return g.FetchFullToolConfig(mac).error;
                        }};

// One read under the device's busy marker.
Status fetchConfig(const ConfigUpdaterJob::Reach& reach, const DeviceKind& kind, const std::string& mac) {
  const auto gateway = data_store::RelayGateway(mac);
  // The marker is a local, so it stays held until the read has returned. When it is refused, no
  // request is sent and the busy text becomes the error.
  services::DeviceMarker marker(kind.marker, gateway, mac, models::MakeActivity("reading", 0, ""));
  if (!marker.Held()) return Error{kind.busy};
  return kind.read(ble_api::ViaGateway(reach(gateway)), mac);
}

// The number of reads made, at most `limit`.
int updateConfigs(const ConfigUpdaterJob::Reach& reach, const DeviceKind& kind, int limit) {
  int reads = 0;
  // The due list is built once, before the first read; configurations stored during the loop do
  // not shorten it.
  for (const auto& mac : kind.due()) {
    if (reads >= limit || models::KeySwitchActive) break;
    log::Debug("Refreshing {} '{}' config.", kind.name, mac);
    if (Status read = fetchConfig(reach, kind, mac); !read) {
      log::Warning("Could not refresh {} '{}' config: {}", kind.name, mac, read.message());
    }
    ++reads;
  }
  return reads;
}

}  // namespace

void ConfigUpdaterJob::Perform() {
  if (models::KeySwitchActive) {
    log::Info("Key switch is active, cancelling config updates.");
    return;
  }
  const int reads = updateConfigs(reach_, kSensors, kMaxReads);
  // Three sensor reads, failed ones included, leave 5 - 3 = 2 for the tools. Five leave 0, and the
  // tools are not even listed.
  if (kMaxReads - reads > 0) updateConfigs(reach_, kTools, kMaxReads - reads);
}

}  // namespace core::jobs
