// `core` in standalone mode logs tools in through the key switch, all of it
// over the broker: the gateway's key-switch input arms the log-in, the next
// tool packet with the action "LogInActive" starts that tool's press mode,
// and a change of the input ends the press modes without device traffic.
// A signal while the log-in's switch waits for a silent gateway ends core
// at once.
// On a broker of its own: core clears retained topics at each connection
// and answers the gateways' requests under its fixed client id.

#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kKeySwitchInput = "evt2/gpio/in/0";

std::string loginPacket() {
  return R"({"SNr":4711,"SCnt":0,"name":"Press 4","batt":3.6,"rssi":-50,"action":"LogInActive",)"
         R"("MEASURE":true,"ACTIVE":false,"LOCK":false})";
}

class KeySwitchLogIn : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    gateway_ = ConnectClient(broker_.Address(), UniqueName("gateway"));
    ASSERT_TRUE(gateway_);
    ASSERT_TRUE(gateway_->Subscribe("gateways/local/press_mode/+", 1, seen_.Handler()));
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "standalone", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
  }
  void TearDown() override {
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(), 0) << core_->Output();
  }

  void keySwitch(bool value) {
    ASSERT_TRUE(gateway_->Publish(kKeySwitchInput, OrderedJson{{"value", value}}.dump(), 1, false));
  }
  void loginOf(const std::string& tool) {
    ASSERT_TRUE(gateway_->Publish("gateways/local/tools/" + tool, loginPacket(), 0, false));
  }
  // The live payloads on the tool's press-mode topic.
  std::vector<std::string> pressModeOf(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& d : seen_.Items())
      if (d.topic == "gateways/local/press_mode/" + tool && !d.retained) out.push_back(d.payload);
    return out;
  }
  std::vector<std::string> kyvCalls() {
    std::vector<std::string> out;
    for (const auto& r : services_->Requests())
      if (r.service == "kyv") out.push_back(r.resource + " " + r.action);
    return out;
  }
  // Repeats the input's true report and the tool's log-in until its press
  // mode shows: a report of true re-arms without changing the input, and
  // a repeated log-in of a tool in press mode does nothing.
  bool armAndLogIn(const std::string& tool) {
    for (int i = 0; i < 40; ++i) {
      keySwitch(true);
      loginOf(tool);
      if (Eventually([&] { return !pressModeOf(tool).empty(); }, 500ms)) return true;
    }
    return false;
  }

  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<mqtt_client::Client> gateway_;
  Inbox seen_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(KeySwitchLogIn, ALogInPacketStartsOnePressModeAndTheSwitchEndsThemWithoutDeviceTraffic) {
  const std::string first = "70:00:00:00:40:01", second = "70:00:00:00:40:02", third = "70:00:00:00:40:03";
  // The listener subscribes after its log line: repeat until the input's first report counts.
  ASSERT_TRUE(Eventually([&] {
    keySwitch(true);
    return core_->WaitForLine("Key switch toggled. State: true", 0, 1s).has_value();
  })) << core_->Output();

  loginOf(first);
  ASSERT_TRUE(Eventually([&] { return !pressModeOf(first).empty(); })) << core_->Output();
  const std::string started = OrderedJson{{"tool", first}, {"initiatedVia", "keyswitch"}, {"initiatedBy", 0}}.dump();
  EXPECT_EQ(pressModeOf(first), std::vector<std::string>{started});
  EXPECT_TRUE(Eventually([&] { return kyvCalls().size() == 1; })) << core_->Output();
  EXPECT_EQ(kyvCalls(), std::vector<std::string>{"tool/" + first + " activate"});
  {
    Inbox retained;
    auto late = ConnectClient(broker_.Address(), UniqueName("late"));
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->Subscribe("gateways/local/press_mode/" + first, 1, retained.Handler()));
    ASSERT_TRUE(retained.WaitFor(1));
    EXPECT_TRUE(retained.Items().front().retained);
    EXPECT_EQ(retained.Items().front().payload, started);
  }

  // The log-in disarmed the listener: the next log-in packet only feeds the live store.
  loginOf(second);
  ASSERT_TRUE(core_->WaitForLine("Added '" + second + "' to tools store")) << core_->Output();
  ASSERT_TRUE(armAndLogIn(third)) << core_->Output();
  EXPECT_TRUE(pressModeOf(second).empty());
  // The third tool's devices are switched on before the switch ends its
  // press mode (else core rightly skips them).
  EXPECT_TRUE(Eventually([&] { return kyvCalls().size() >= 2; })) << core_->Output();

  keySwitch(false);
  ASSERT_TRUE(core_->WaitForLine("Key switch toggled. State: false")) << core_->Output();
  for (const auto& tool : {first, third}) {
    EXPECT_TRUE(Eventually([&] {
      auto shown = pressModeOf(tool);
      return !shown.empty() && shown.back().empty();
    })) << tool;
  }
  // Ending them sent nothing to the devices.
  EXPECT_EQ(kyvCalls(),
            (std::vector<std::string>{"tool/" + first + " activate", "tool/" + third + " activate"}));
}

// A try waits 15 s for the gateway's answer and a device has 6 of them; a
// signal in the first try ends it, and core exits well before its time-out.
TEST_F(KeySwitchLogIn, ASignalWhileThePressModesDevicesAreSwitchedEndsCoreWithoutWaitingForTheGateway) {
  const std::string tool = "70:00:00:00:40:04";
  services_->On("kyv", "activate", simulator::Script{.silent = true});
  ASSERT_TRUE(armAndLogIn(tool)) << core_->Output();
  ASSERT_TRUE(Eventually([&] { return kyvCalls().size() == 1; })) << core_->Output();

  core_->Signal(SIGTERM);
  EXPECT_EQ(core_->WaitForExit(10s), 0) << core_->Output();
  EXPECT_EQ(kyvCalls(), std::vector<std::string>{"tool/" + tool + " activate"}) << "no try after the signal";
  core_.reset();
}

}  // namespace
}  // namespace core::test
