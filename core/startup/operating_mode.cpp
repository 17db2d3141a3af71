/*
 * Holds the step tables that drive a core from connect to shutdown; the start-up picks one through
 * ModeNamed and walks its lists front to back. In a connect list, a step marked false ends before
 * the next begins, while one marked true may still be running beside those after it. Whatever a
 * later step relies on must therefore come from a false step. The small functions at the top give
 * calls that need no client the signature a connect step has.
 */
#include "core/startup/operating_mode.h"

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/broadcasts/state_topics.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/subscriptions.h"
#include "core/app/data_store/tool_backups.h"
#include "core/app/device_status/timers.h"
#include "core/app/jobs/key_switch.h"
#include "core/app/jobs/mode_jobs.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/services/service_lists.h"
#include "core/lib/cloud/gateway_psk.h"
#include "core/lib/gpio/gpio.h"
#include "core/lib/log/log.h"
#include "core/startup/monitoring_steps.h"
#include "core/lib/mqtt_proxy/mqtt_proxy.h"

namespace core::startup {
namespace {

// ConnectStep::run is a plain function pointer taking a client, so these adapters accept one and
// leave it unused.
void loadToolsBackup(mqtt_client::Client&) { data_store::LoadToolsBackup(); }
void preloadGatewayLocations(mqtt_client::Client&) { data_store::PreloadGatewayLocations(); }
void resetLocalOutputs(mqtt_client::Client&) { gpio::Reset(data_store::LocalGateway()); }
void broadcastGatewayMode(mqtt_client::Client&) { broadcasts::BroadcastGatewayMode(); }
void restartForwarder(mqtt_client::Client&) { mqtt_proxy::Restart(); }

// The broker admits gateways by this file: without it none can connect.
void verifyGatewayPSKFile() {
  // Runs through kCloud's `beside` list in a thread of its own, so it may overlap with connecting
  // and with the connect steps.
  if (auto repaired = cloud::RepairPSKFile(); !repaired)
    log::Fatal("Could not verify gateways PSK file: {}", repaired.message());
  log::Info("Successfully verified gateway PSK file");
}

// The event store is ready before anything else runs. resetLocalOutputs may still be running
// during CleanupActivities, but the cleanup has ended before the last four steps start, and those
// four may overlap. Fields must stay in the order OperatingMode declares them, as designated
// initializers require.
const OperatingMode kStandalone{
    .name = "standalone",
    .startNotice = "Starting in standalone mode.",
    .onConnect = {{data_store::InitEventStore, false},
                  {broadcastGatewayMode, false},
                  {broadcasts::ForceKillPressModes, false},
                  {resetLocalOutputs, true},
                  {broadcasts::CleanupActivities, false},
                  {loadToolsBackup, true},
                  {services::StartStandaloneServices, true},
                  {jobs::StartMQTTJobs, true},
                  {restartForwarder, true}},
    .afterFirstConnection = {broadcasts::NotifyGatewayUpdateStopped, jobs::StartStandaloneBackgroundJobs},
    .onShutdown = {jobs::StopBackgroundJobs, mqtt_proxy::Stop, device_status::StopTimers},
    .registerListeners = registerStandaloneListeners,
};

// Uses its own event store set-up and neither resets outputs nor loads the tool backup. No
// background jobs start after the first connection.
const OperatingMode kSlim{
    .name = "slim",
    .startNotice = "Starting in slim mode.",
    .onConnect = {{data_store::InitSlimEventStore, false},
                  {broadcastGatewayMode, false},
                  {broadcasts::ForceKillPressModes, false},
                  {broadcasts::CleanupActivities, false},
                  {services::StartSlimServices, true},
                  {jobs::StartMQTTJobs, true}},
    .afterFirstConnection = {broadcasts::NotifyGatewayUpdateStopped},
    .onShutdown = {jobs::StopBackgroundJobs, mqtt_proxy::Stop, device_status::StopTimers},
    .registerListeners = registerSlimListeners,
};

// Gateway locations and the tool backup are false steps here, so both have been handled before the
// services start; in standalone mode the backup loads beside them. StartMQTTJobs is absent, so no
// connect step starts those jobs.
const OperatingMode kCloud{
    .name = "cloud",
    .startNotice = "Starting in cloud mode.",
    .onConnect = {{data_store::InitEventStore, false},
                  {broadcastGatewayMode, false},
                  {broadcasts::ForceKillPressModes, false},
                  {preloadGatewayLocations, false},
                  {loadToolsBackup, false},
                  {services::StartCloudServices, true},
                  {publishDeviceLocations, true},
                  {loadVirtualTools, true},
                  {restartForwarder, true}},
    .afterFirstConnection = {jobs::SendFirstTrafficLights, jobs::StartCloudBackgroundJobs,
                             jobs::StartStressTestWhenConfigured},
    .onShutdown = {jobs::StopBackgroundJobs, device_status::StopTimers},
    .registerListeners = registerCloudListeners,
    .beside = {verifyGatewayPSKFile},
};

}  // namespace

// The reference stays valid until the program ends. The tables hold vectors filled during static
// initialization, so a static initializer in another source file must not call this.
const OperatingMode& ModeNamed(std::string_view name) {
  if (name == kSlim.name) return kSlim;
  if (name == kCloud.name) return kCloud;
  // Comparison is exact: "Cloud", "cloud " and an empty name all end here, as does "standalone"
  // itself.
  return kStandalone;
}

}  // namespace core::startup
