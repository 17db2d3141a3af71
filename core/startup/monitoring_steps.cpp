/*
 * Connects live-store events to the broadcasts and jobs that react to them, and pushes what the
 * models' queries return to the broker and the live store. The register functions run once per
 * process, because the store appends each listener and a second call would make every event count
 * twice. The two functions taking a client are connect steps: they run again on each broker
 * connection and ignore the client.
 */
#include "core/startup/monitoring_steps.h"

#include "core/app/broadcasts/config_topics.h"
#include "core/app/broadcasts/state_topics.h"
#include "core/app/broadcasts/timeseries.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/listeners.h"
#include "core/app/jobs/key_switch.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/models/site.h"
#include "core/app/models/virtual_tool.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/gateway/gateway.h"
#include "core/lib/log/log.h"

namespace core::startup {
namespace {

// Time series, configuration events and the sensor lists the tools' modules
// report; standalone and cloud alike.
void registerBroadcastListeners() {
  data_store::AddToolEventListener(data_store::kToolReceived, broadcasts::BroadcastToolTimeseries);
  data_store::AddSensorEventListener(broadcasts::BroadcastSensorTimeseries);
  data_store::AddSensorConfigEventListener(data_store::kSensorConfigReceived, broadcasts::BroadcastSensorConfig);
  data_store::AddToolConfigEventListener(data_store::kToolConfigReceived, broadcasts::BroadcastToolConfig);
  // Captures nothing, so the publisher depends on no object's lifetime; `auto` takes the sensor
  // list in whatever type ble_api hands over.
  ble_api::SetConfiguredSensorsPublisher([](const std::string& tool, const auto& sensors) {
    broadcasts::BroadcastConfiguredSensors(tool, sensors);
  });
}

void publishGatewayLocations() {
  auto gateways = models::AllGateways();
  // Logs and ends here; an empty result is no error and publishes nothing.
  if (!gateways) return log::Error("Could not query gateways. {}", gateways.message());
  for (const auto& gateway : *gateways) broadcasts::BroadcastGatewayLocation(gateway);
}

// Has its own query, so it still runs when the gateways could not be read.
void publishCouplerLocations() {
  auto couplers = models::AllFieldbusCouplers();
  if (!couplers) return log::Error("Could not query couplers. {}", couplers.message());
  for (const auto& coupler : *couplers) broadcasts::BroadcastFieldbusCouplerLocation(coupler);
}

}  // namespace

void registerStandaloneListeners() {
  registerBroadcastListeners();
  data_store::AddToolEventListener(data_store::kToolReceived, jobs::CheckLoginActive);
}

// No login check here: in this mode a received tool event goes to the time series alone.
void registerCloudListeners() {
  registerBroadcastListeners();
  data_store::AddPressModeTriggerListener(jobs::HandlePressModeTrigger);
}

// Leaves out the shared broadcasts, so this mode registers no time-series or configuration
// listener.
void registerSlimListeners() { data_store::AddToolEventListener(data_store::kToolReceived, jobs::CheckLoginActive); }

void publishDeviceLocations(mqtt_client::Client&) {
  publishGatewayLocations();
  publishCouplerLocations();
}

void loadVirtualTools(mqtt_client::Client&) {
  auto tools = models::AllVirtualTools();
  if (!tools) return log::Error("Could not query virtual tools. {}", tools.message());
  // Read once after the query succeeded, so all tools of one load are stored under the same
  // identity.
  const std::string identity = gateway::DeviceIdentifier();
  for (const auto& tool : *tools) data_store::StoreVirtualTool(tool, identity);
}

}  // namespace core::startup
