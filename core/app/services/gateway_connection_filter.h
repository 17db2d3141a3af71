#pragma once
// Narrowing a list of registered gateways to the connected ones, as the
// gateway lists offer it. Reads the live store; any thread.

#include <string>
#include <vector>

#include "core/app/models/site.h"

namespace core::services {

// The gateways with a hello in the live store, in list order. With a device
// identifier, only those of them that relayed the device within 600 s and
// are still connected, each once, in no fixed order.
std::vector<models::Gateway> filterByConnectionStatus(const std::vector<models::Gateway>& gateways,
                                                      const std::string& device);

}  // namespace core::services
