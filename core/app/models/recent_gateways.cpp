#include "recent_gateways.h"

#include "core/app/models/device_lookups.h"

namespace core::models {

std::vector<Gateway> RecentGateways(const std::string& deviceId, TimePoint now) {
  std::vector<Relay> recent;
  EachGatewayOfDevice(deviceId, [&](const Relay& r) {
    if (r.timestamp > now - kRelayWindow) recent.push_back(r);
    return true;
  });
  // Database reads stay outside the live store's walk and its locks.
  std::vector<Gateway> out;
  for (const auto& r : recent)
    if (auto g = FindGateway(r.gatewayID)) out.push_back(std::move(*g));
  return out;
}

std::vector<Gateway> RecentGateways(const std::string& deviceId) {
  return RecentGateways(deviceId, std::chrono::system_clock::now());
}

}  // namespace core::models
