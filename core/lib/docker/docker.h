#pragma once
// The host's Docker engine, through its API on the unix socket named by
// the configuration (app.docker_socket, default "/var/run/docker.sock"):
// load an image, create, start, restart and signal containers, list them.
// Requests go over libcurl; no program and no shell is run. A container
// is named by its id or name, which must be made of letters, digits and
// "_.-" (anything else could change the request's path and is refused).
//
// Failures are results (empty text, false, an error, an empty list) with
// an ERROR line carrying the engine's answer; nothing is retried. Stateless;
// any thread; each call blocks until the engine answered.

#include <string>
#include <vector>

#include "shared/result/result.h"

namespace core::docker {

struct Container {
  std::string Id;
  std::string Image;
};

struct ContainerListEntry : Container {
  std::vector<std::string> Names;
};

// The name of the image loaded from the archive at `path`; empty on failure.
std::string ImportImage(const std::string& path);
// The id of the container created from the JSON `body`; empty on failure.
std::string CreateContainer(const std::string& body);
bool StartContainer(const std::string& container);
bool RestartContainer(const std::string& container);
// `signal` as "SIGHUP". The engine's refusal is an error too.
Status SendSignal(const std::string& container, const std::string& signal);
std::vector<ContainerListEntry> ListContainers();

}  // namespace core::docker
