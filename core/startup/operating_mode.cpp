#include "core/startup/operating_mode.h"

#include "core/app/services/service_lists.h"

namespace core::startup {
namespace {

const OperatingMode kStandalone{
    .name = "standalone",
    .startNotice = "Starting in standalone mode.",
    .onConnect = {{services::StartStandaloneServices, true}},
    .afterFirstConnection = {},
    .onShutdown = {},
};

const OperatingMode kSlim{
    .name = "slim",
    .startNotice = "Starting in slim mode.",
    .onConnect = {{services::StartSlimServices, true}},
    .afterFirstConnection = {},
    .onShutdown = {},
};

const OperatingMode kCloud{
    .name = "cloud",
    .startNotice = "Starting in cloud mode.",
    .onConnect = {{services::StartCloudServices, true}},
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
