/*
 * Reacts to the broker connection coming and going: a connect runs the mode's steps, a loss stops
 * the services and the MQTT jobs.
 */
#include "core/startup/connection.h"

#include "core/app/jobs/key_switch.h"
#include "core/app/services/service_lists.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/startup/presence.h"
#include "core/startup/state.h"

namespace core::startup {

void coreConnected(const OperatingMode& mode, mqtt_client::Client& client) {
  if (!shouldRestart) return;
  log::Info("MQTT client connected.");
  mqtt_api::SetClient(&client);
  AnnouncePresence(client);
  for (const auto& step : mode.onConnect) {
    if (step.task) {
      // The task holds its own copy of `run` but only a reference to the client, which must
      // outlive it.
      client.ControlTasks().Post([run = step.run, &client] { run(client); });
    } else {
      step.run(client);
    }
  }
  // exchange returns the old value, so only the first completed connect gives mqttConnected, after
  // the loop above.
  if (!mqttInitialized.exchange(true)) mqttConnected.Give();
}

void connectionLost(mqtt_client::Client&, const std::string& cause) {
  log::Notice("Lost MQTT connection: {}", cause);
  services::StopServices();
  jobs::StopMQTTJobs();
  if (shouldRestart) log::Notice("Attempting to reconnect...");
}

}  // namespace core::startup
