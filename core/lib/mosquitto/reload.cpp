/*
 * Picks one container name from the engine's list and signals it; an empty name means no match and
 * stops Reload before anything is sent.
 */
#include "core/lib/mosquitto/reload.h"

#include "core/config/config.h"

namespace core::mosquitto {

std::string FindCloudMosquitto(const std::vector<docker::ContainerListEntry>& containers) {
  const std::string prefix = "/" + config::Env.Cloud.AppName + "_mqtt-broker";
  // With AppName "demo", "/demo_mqtt-broker-1" matches and yields "demo_mqtt-broker-1".
  for (const auto& c : containers)
    for (const auto& name : c.Names)
      if (name.starts_with(prefix)) return name.substr(1);
  return "";
}

Status Reload() {
  const std::string broker = FindCloudMosquitto(docker::ListContainers());
  if (broker.empty()) return Error{"could not find cloud MQTT broker container"};
  return docker::SendSignal(broker, "SIGHUP");
}

}  // namespace core::mosquitto
