// A gateway announcing signal outputs gets them switched off once per appearance.

#include <gtest/gtest.h>

#include "core/app/data_store/gateways.h"
#include "core/lib/cloud/testing/gateway_services_fixture.h"
#include "core/lib/mqtt_api/request.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::data_store {
namespace {

using namespace std::chrono_literals;

// Calls the hello handler directly, without the broker, and checks which requests reach the
// gateway's services.
class GpioHelloTest : public cloud::test::GatewayServicesTest {
 protected:
  void hello(const std::string& payload) { GatewayHelloReceived({"gateways/" + gw, payload, 1, false}); }
  std::vector<std::string> outputsSent() {
    std::vector<std::string> out;
    // Keeps this gateway's "ble" requests in the order they came, written like "gpio/0=off".
    for (const auto& r : services().Requests()) {
      if (r.gateway == gw && r.service == "ble") out.push_back(r.resource + "=" + r.action);
    }
    return out;
  }

  const std::string gw = core::test::UniqueName("gpio-hello");
};

TEST_F(GpioHelloTest, OutputsAreSwitchedOffWhenTheGatewayAppears) {
  const std::vector<std::string> fourOff{"gpio/0=off", "gpio/1=off", "gpio/2=off", "gpio/3=off"};
  // "GPIO" is listed twice, yet four requests are expected: the feature is tested for membership,
  // not counted.
  hello(R"({"Connected":"yes","FeatureList":["PressMode","GPIO","GPIO"]})");
  ASSERT_TRUE(services().WaitForRequests(4));
  EXPECT_EQ(outputsSent(), fourOff);

  // Again while connected: nothing. Gone and back: off again.
  hello(R"({"Connected":"yes","FeatureList":["GPIO"],"Version":"2"})");
  // An empty payload removes the gateway, so the next hello counts as a new appearance.
  hello("");
  // Clears the recorded requests, so the wait for four below does not count the first reset.
  services().Reset();
  hello(R"({"Connected":"yes","FeatureList":["GPIO"]})");
  ASSERT_TRUE(services().WaitForRequests(4));
  EXPECT_EQ(outputsSent(), fourOff);
}

TEST_F(GpioHelloTest, AGatewayWithoutOutputsIsLeftAlone) {
  // Feature names are compared in exact case, so "gpio" does not announce outputs.
  hello(R"({"Connected":"yes","FeatureList":["gpio","PressMode"]})");
  ASSERT_TRUE(GatewayConnected(gw));
  // A request sent after it is the first the services see.
  ASSERT_TRUE(mqtt_api::RequestWithTimeout("kyv", "version", "show", mqtt_api::Json(), 5).error);
  // A reset would have shown up here as additional requests.
  ASSERT_EQ(services().Requests().size(), 1u);
  EXPECT_EQ(services().Requests()[0].service, "kyv");
}

}  // namespace
}  // namespace core::data_store
