#include "core/startup/run_mode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/app/helpers/process_stop.h"
#include "core/app/jobs/press_mode_engine.h"
#include "core/app/mailers/mailers.h"
#include "core/app/services/admin_hooks.h"
#include "core/app/services/service_lists.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_proxy/mqtt_proxy.h"
#include "core/lib/notifications/email.h"
#include "core/lib/victoria/victoria.h"
#include "core/startup/connection.h"
#include "core/startup/operating_mode.h"
#include "core/startup/presence.h"
#include "core/startup/state.h"
#include "core/startup/stop_grace.h"
#include "core/startup/termination.h"

namespace core::startup {
namespace {

// The services' calls into the forwarder, the mail side and the time-series
// store.
void installAdminHooks() {
  services::InstallAdminHooks({
      .restartForwarder = mqtt_proxy::Restart,
      .forwarderError = [] {
        Status st = mqtt_proxy::ConnectionErr();
        return st ? std::string() : st.message();
      },
      .testMailserver = notifications::TestMailserver,
      .sendUserSettingsMail = mailers::SendUserSettingsMail,
      .clearTimeseries = victoria::ClearTimeseries,
  });
}

// How often the waits for running requests look at the connection.
constexpr auto kConnectionLook = std::chrono::milliseconds(50);

// Waits up to `limit` for the running requests while the connection lasts:
// once it is lost no reply can go out any more.
mqtt_client::TaskPool::Drained drainRequests(mqtt_client::Client& client, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto drained = client.Tasks().Drain(std::chrono::milliseconds(0));
  while (drained.running > 0 && client.IsConnected() && std::chrono::steady_clock::now() < end) {
    drained.running = client.Tasks().Drain(kConnectionLook).running;
  }
  return drained;
}

void shutDown(const OperatingMode& mode, mqtt_client::Client& client) {
  shouldRestart = false;
  // The next `core` may take the client id over from now on; coming back
  // would push it off the broker.
  client.EndReconnection();
  log::Info("Core services terminating.");
  // The grace covers the requests waiting for gateways, so that each is
  // answered by what the gateway did (and what it confirmed is stored).
  auto drained = drainRequests(client, kRequestsAtStop);
  // Device switching and the waits for the gateways left end now, before
  // the steps below wait for them; the requests cut so refuse.
  helpers::BeginProcessStop();
  if (drained.running > 0) drained.running = drainRequests(client, kRefusalsAtStop).running;
  for (auto step : mode.onShutdown) step();
  const bool lost = !client.IsConnected();
  if (drained.dropped > 0) log::Warning("Gave up {} request(s) waiting to run", drained.dropped);
  // The replies are out, or can go no more: the next core may connect, and
  // DISCONNECT ends the connection.
  if (!lost) ClearPresence(client);
  if (auto st = client.Disconnect(); !st) log::Warning("Could not disconnect from the broker: {}", st.message());
  services::StopServices();
  if (drained.running > 0) {
    // Nothing can cut them short from outside (a mail server that does not
    // answer): the process ends without waiting for them.
    if (lost) {
      log::Warning("Gave up {} request(s) still running once the connection was lost", drained.running);
    } else {
      log::Warning("Gave up {} request(s) still running after {} s", drained.running, kStopGrace.count());
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace

Status RunMode(std::string_view modeName, const BrokerLogin& broker) {
  const OperatingMode& mode = ModeNamed(modeName);
  CatchTermination();
  log::Notice("{}", mode.startNotice);
  std::vector<std::jthread> besides;  // joined on every way out
  for (auto step : mode.beside) besides.emplace_back(step);
  if (mode.registerListeners) mode.registerListeners();
  installAdminHooks();
  jobs::InstallPressModeEngine();

  mqtt_api::SetBrokerAddress(broker.address);
  auto client = mqtt_api::ConnectServices(
      "core_services", broker.username, broker.password,
      [&mode](mqtt_client::Client& c) { coreConnected(mode, c); }, connectionLost, TerminationRequested,
      PresenceWill());
  if (!client && TerminationRequested()) {
    log::Info("Core services terminating.");
    return Status();
  }
  if (!client) return Error{"No MQTT connection"};
  mqtt_api::SetClient(client.get());
  mqttConnected.Wait();

  for (auto step : mode.afterFirstConnection) step();

  WaitForTermination();
  shutDown(mode, *client);
  mqtt_api::SetClient(nullptr);
  return Status();
}

}  // namespace core::startup
