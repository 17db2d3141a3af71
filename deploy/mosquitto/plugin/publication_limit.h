#pragma once
// The largest publication the broker takes on, by topic. A gateway's topics
// (gateways/<identifier>..., its hello, packets, configurations, press modes
// and busy markers, as gateways, vellit and core send them) carry small JSON
// that core refuses above its limit of a gateway message (64 KiB by
// default); held to it here, what waits for a stopped core at QoS 1 (its
// hellos, configurations and press-mode requests) stays within the broker's
// count of queued messages times 64 KiB. Every other topic: the largest
// request core takes (its burst), well above the largest reply it sends.
// Stateless; any thread.

#include <cstddef>
#include <string_view>

namespace kyv::broker {

inline constexpr std::size_t kGatewayMessageBytes = 64 << 10;

std::size_t LargestPublication(std::string_view topic);

}  // namespace kyv::broker
