#pragma once
// The registered gateways that relayed a device lately, from the live
// store's relay records (through EachGatewayOfDevice) and the `gateways`
// table. Runs in the calling thread.

#include <string>
#include <vector>

#include "core/app/models/device_time.h"
#include "core/app/models/site.h"

namespace core::models {

// Gateways with a row of their own whose relay of the device is younger
// than 600 s; unregistered ones, "local" among them, are skipped.
std::vector<Gateway> RecentGateways(const std::string& deviceId, TimePoint now);
std::vector<Gateway> RecentGateways(const std::string& deviceId);

}  // namespace core::models
