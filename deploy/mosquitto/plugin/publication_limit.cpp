/*
 * Chooses the size limit by topic prefix: 64 KiB under "gateways/", otherwise the request burst.
 */
#include "publication_limit.h"

#include "request_pace.h"

namespace kyv::broker {

std::size_t LargestPublication(std::string_view topic) {
  constexpr std::string_view kGateways = "gateways/";
  return topic.starts_with(kGateways) ? kGatewayMessageBytes : RequestPace::kBurstBytes;
}

}  // namespace kyv::broker
