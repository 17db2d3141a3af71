#include "core/startup/operating_mode.h"

#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/subscriptions.h"
#include "core/app/data_store/tool_backups.h"
#include "core/app/services/service_lists.h"
#include "core/lib/mqtt_proxy/mqtt_proxy.h"

namespace core::startup {
namespace {

void loadToolsBackup(mqtt_client::Client&) { data_store::LoadToolsBackup(); }
void preloadGatewayLocations(mqtt_client::Client&) { data_store::PreloadGatewayLocations(); }
void restartForwarder(mqtt_client::Client&) { mqtt_proxy::Restart(); }

const OperatingMode kStandalone{
    .name = "standalone",
    .startNotice = "Starting in standalone mode.",
    .onConnect = {{data_store::InitEventStore, false},
                  {loadToolsBackup, true},
                  {services::StartStandaloneServices, true},
                  {restartForwarder, true}},
    .afterFirstConnection = {},
    .onShutdown = {mqtt_proxy::Stop},
};

const OperatingMode kSlim{
    .name = "slim",
    .startNotice = "Starting in slim mode.",
    .onConnect = {{data_store::InitSlimEventStore, false}, {services::StartSlimServices, true}},
    .afterFirstConnection = {},
    .onShutdown = {mqtt_proxy::Stop},
};

const OperatingMode kCloud{
    .name = "cloud",
    .startNotice = "Starting in cloud mode.",
    .onConnect = {{data_store::InitEventStore, false},
                  {preloadGatewayLocations, false},
                  {loadToolsBackup, false},
                  {services::StartCloudServices, true},
                  {restartForwarder, true}},
    .afterFirstConnection = {},
    .onShutdown = {},
};

}  // namespace

const OperatingMode& ModeNamed(std::string_view name) {
  if (name == kSlim.name) return kSlim;
  if (name == kCloud.name) return kCloud;
  return kStandalone;
}

}  // namespace core::startup
