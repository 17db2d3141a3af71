#pragma once
// The installation's broker for process tests: mosquitto with
// deploy/mosquitto's files as local-broker readies them (the accounts, the
// ACL, the client id plugin, persistence), in a folder of its own that also
// holds the installation's volume.
//
// Test code only; belongs to the test's thread. The folder goes with it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::test {

class ShippedBroker {
 public:
  ShippedBroker();
  ~ShippedBroker();
  ShippedBroker(const ShippedBroker&) = delete;
  ShippedBroker& operator=(const ShippedBroker&) = delete;

  // Readies the folder and starts the broker, with an account for each of
  // `gateways` besides the template's; false when either failed.
  bool Start(const std::vector<std::string>& gateways = {});
  std::string Address() const;
  std::string Log() const;
  // The password local-broker made for `account` ("core", "ui", ...).
  std::string Password(const std::string& account) const;
  // The installation's volume, which `core` sees as its vol/.
  std::filesystem::path Volume() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<OwnBroker> broker_;
};

}  // namespace core::test
