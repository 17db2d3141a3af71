// `core` in cloud mode killed while two gateways show a press mode on
// their traffic lights, then started again: the new process knows no press
// mode, so its first status pass switches both gateways' outputs to the
// disabled state, although nothing changed for it. The gateways announced
// themselves once, to the first process, and not retained, so the new one
// learns of them from their registration only; the simulator makes
// their tools live, and the gateway services' stand-in answers the device
// and output requests relayed through them.
// On a broker of its own: core clears retained topics at each connection.

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kGateways = 2;

class PressModeCloudRestart : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto location = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    for (int g = 0; g < kGateways; ++g) models::test::MakeGateway(gateway(g), location.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    gateways_ = ConnectClient(broker_.Address(), UniqueName("gateways"));
    ASSERT_TRUE(gateways_);
    for (int g = 0; g < kGateways; ++g) ASSERT_TRUE(gateways_->Subscribe(statusTopic(g), 1, seen_.Handler()));
  }
  void TearDown() override {
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(), 0) << core_->Output();
  }

  std::string gateway(int g) const { return prefix_ + "-" + std::to_string(g); }
  std::string statusTopic(int g) const { return "gateways/" + gateway(g) + "/press_mode_status"; }

  // A cloud core with each gateway's tool in its live store.
  void startCore() {
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
    auto added = [&] {
      for (int g = 0; g < kGateways; ++g)
        if (!core_->WaitForLine("Added '" + simulator::ToolMac(prefix_, g, 0) + "' to tools store", 0, 0s)) return false;
      return true;
    };
    // A round's time counts from before its connection, which a busy
    // machine may take all of: rounds until the tools are in.
    for (int round = 0; round < 10 && !added(); ++round) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = kGateways,
                                 .tools = 1, .sensors = 1, .rate = 20, .duration = 2s, .hellos = false});
      ASSERT_TRUE(ran.ok()) << ran.message();
    }
    ASSERT_TRUE(added()) << core_->Output();
  }

  // The press-mode request a slim gateway forwards for its tool.
  void startPressMode(int g) {
    const Json trigger = {{"Activate", true}, {"InitiatedVia", "web"}, {"InitiatedBy", 1}};
    ASSERT_TRUE(gateways_->Publish("gateways/" + gateway(g) + "/press_mode_request/" + simulator::ToolMac(prefix_, g, 0),
                                   trigger.dump(), 1, false));
  }

  bool shown(int g) {
    std::string last;
    bool any = false;
    for (const auto& d : seen_.Items())
      if (d.topic == statusTopic(g)) any = true, last = d.payload;
    return any && !last.empty() && last != "{}";
  }

  // Whether the stand-in's output service got `state` for output `pin` of gateway `g`.
  bool sent(int g, int pin, const std::string& state) {
    const std::string resource = "gpio/" + std::to_string(pin);
    const auto requests = services_->Requests();
    return std::any_of(requests.begin(), requests.end(), [&](const simulator::ServiceRequest& r) {
      return r.gateway == gateway(g) && r.service == "ble" && r.resource == resource && r.action == state;
    });
  }
  bool allOff(int g) {
    for (int pin = 0; pin < 4; ++pin)
      if (!sent(g, pin, "off")) return false;
    return true;
  }

  const std::string prefix_ = UniqueName("lights");
  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<mqtt_client::Client> gateways_;
  Inbox seen_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(PressModeCloudRestart, TheFirstPassAfterACrashSwitchesEveryGatewaysLightsToDisabled) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  for (int g = 0; g < kGateways; ++g) {
    ASSERT_TRUE(gateways_->Publish("gateways/" + gateway(g), simulator::kPressModeGatewayHello, 1, false));
    ASSERT_TRUE(core_->WaitForLine("Added '" + gateway(g) + "' to gateways store", 0, 30s)) << core_->Output();
  }
  for (int g = 0; g < kGateways; ++g) ASSERT_NO_FATAL_FAILURE(startPressMode(g));
  // Blue on at each gateway once its devices are on.
  for (int g = 0; g < kGateways; ++g) {
    ASSERT_TRUE(Eventually([&] { return shown(g) && sent(g, 3, "on"); }, 60s))
        << gateway(g) << "\n" << core_->Output();
  }

  // A crash: the old process clears nothing and leaves the lights as they are.
  core_->Signal(SIGKILL);
  core_->WaitForExit();
  services_->Reset();
  ASSERT_NO_FATAL_FAILURE(startCore());

  for (int g = 0; g < kGateways; ++g) {
    EXPECT_TRUE(Eventually([&] { return allOff(g); }, 60s)) << gateway(g) << "\n" << core_->Output();
  }
}

}  // namespace
}  // namespace core::test
