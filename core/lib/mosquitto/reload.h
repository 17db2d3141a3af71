#pragma once
// The broker of a cloud installation rereads its gateway key file on
// SIGHUP. Reload finds the broker's container through the Docker engine:
// the first one, in the engine's order, with a name beginning
// "/<cloud.app_name>_mqtt-broker", and signals it by that name. Stateless;
// any thread; blocks until the engine answered.

#include <string>
#include <vector>

#include "core/lib/docker/docker.h"
#include "shared/result/result.h"

namespace core::mosquitto {

// The broker container's name without its leading "/"; empty when none.
std::string FindCloudMosquitto(const std::vector<docker::ContainerListEntry>& containers);

// "could not find cloud MQTT broker container" when the engine lists none
// (or cannot be asked); else the error of the signal.
Status Reload();

}  // namespace core::mosquitto
