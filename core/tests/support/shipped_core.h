#pragma once
// `core` as the installation runs it behind the shipped broker: logged in
// with the broker's account "core", the broker's volume as its vol/ (the
// gateways' key file a cloud start reads). Not yet started.
//
// Test code only; the broker must outlive the process.

#include <filesystem>
#include <memory>
#include <string>

#include "core/startup/core_process.h"
#include "core/tests/support/shipped_broker.h"

namespace core::test {

inline std::unique_ptr<CoreProcess> CoreBehind(const ShippedBroker& broker, const std::string& operationMode,
                                               const std::string& logLevel = "info") {
  auto core = std::make_unique<CoreProcess>(CoreProcess::Setup{.brokerAddress = broker.Address(),
                                                               .brokerUsername = "core",
                                                               .brokerPassword = broker.Password("core"),
                                                               .operationMode = operationMode,
                                                               .logLevel = logLevel});
  std::filesystem::create_directory_symlink(broker.Volume(), core->Dir() / "vol");
  return core;
}

}  // namespace core::test
