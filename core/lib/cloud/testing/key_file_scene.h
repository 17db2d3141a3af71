#pragma once
// What the tests of the gateway key file need around it: a working
// directory of the test's own (readable by a broker run as its own user),
// the Docker engine's stand-in listing the installation's broker container
// "kyv_mqtt-broker_1", and the configuration pointing at both. Test code
// only; the test's thread. The destructor restores the working directory
// and the configuration.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config/config.h"
#include "core/lib/docker/testing/docker_standin.h"
#include "shared/result/result.h"

namespace core::cloud::test {

inline constexpr const char* kBrokerSignal = "/containers/kyv_mqtt-broker_1/kill?signal=SIGHUP";

class KeyFileScene {
 public:
  KeyFileScene() = default;
  ~KeyFileScene();
  KeyFileScene(const KeyFileScene&) = delete;
  KeyFileScene& operator=(const KeyFileScene&) = delete;

  Status Start();
  const std::filesystem::path& Dir() const { return dir_; }
  docker::test::DockerStandIn& Engine() { return *engine_; }
  // The key file's text ("" when it cannot be read).
  std::string KeyFile() const;
  // The SIGHUPs the engine was asked to send the broker.
  std::size_t Reloads();

 private:
  config::Config saved_;
  std::filesystem::path dir_, previous_;
  std::unique_ptr<docker::test::DockerStandIn> engine_;
};

}  // namespace core::cloud::test
