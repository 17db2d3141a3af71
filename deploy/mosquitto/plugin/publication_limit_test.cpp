/*
 * Checks that LargestPublication picks the size limit from the topic alone: the gateway limit
 * below gateways/, a request's burst for the rest.
 */
#include "publication_limit.h"

#include <gtest/gtest.h>

#include "request_pace.h"

namespace kyv::broker {
namespace {

// The slash is part of the match: "gateways/" with nothing after it gets the gateway limit, while
// "gateways" and "gatewaysx/1" get the burst, as does an empty topic.
TEST(LargestPublication, AGatewaysTopicsCarryWhatCoreTakesOfAGatewayTheRestARequestsBurst) {
  const struct {
    const char* topic;
    std::size_t largest;
  } cases[] = {
      {"gateways/00-11-22-33-44-55", kGatewayMessageBytes},
      {"gateways/00-11-22-33-44-55/tools/t1/config", kGatewayMessageBytes},
      {"gateways/00-11-22-33-44-55/press_mode_request", kGatewayMessageBytes},
      {"gateways/", kGatewayMessageBytes},
      {"ui-1/7/req/core/factories/3/image/update", RequestPace::kBurstBytes},
      {"core_services/3/res/00-11-22-33-44-55/kyv/sensor", RequestPace::kBurstBytes},
      {"evt2/tools/t1/images/top", RequestPace::kBurstBytes},
      {"gateways", RequestPace::kBurstBytes},
      {"gatewaysx/1", RequestPace::kBurstBytes},
      {"", RequestPace::kBurstBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(LargestPublication(c.topic), c.largest) << c.topic;
}

}  // namespace
}  // namespace kyv::broker
