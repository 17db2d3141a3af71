// A press mode's traffic light in cloud mode, whatever other gateways do and
// whichever program restarted: `core` beside the gateway services' stand-in,
// which answers the device and output requests relayed through a gateway
// (or, scripted, never answers them), and the gateway simulator, whose
// tools become live. Press modes start as a slim gateway forwards them.
// On a broker of its own: the tests stop it, and core clears retained
// topics at each connection.

#include <algorithm>
#include <csignal>
#include <thread>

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

// Silent gateways that keep more than all of core's light senders waiting
// for 20 s each (four outputs of 5 s), named to come first.
constexpr int kSilentGateways = 64;

class CloudLights : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    location_ = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id).id;
    models::test::MakeGateway(gateway(), location_);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_NO_FATAL_FAILURE(connectGateway());
  }
  void TearDown() override {
    stopSimulator();
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  }

  // The stand-in and a client of the gateway; neither survives a broker
  // restart, so each new broker gets new ones, as a gateway reconnects.
  void connectGateway() {
    services_.reset();
    gateways_.reset();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    seen_ = std::make_unique<Inbox>();
    gateways_ = ConnectClient(broker_.Address(), UniqueName("gateways"));
    ASSERT_TRUE(gateways_);
    ASSERT_TRUE(gateways_->Subscribe(statusTopic(), 1, seen_->Handler()));
  }

  std::string gateway() const { return simulator::GatewayName(prefix_, 0); }
  std::string tool() const { return simulator::ToolMac(prefix_, 0, 0); }
  std::string statusTopic() const { return "gateways/" + gateway() + "/press_mode_status"; }

  void startCore() {
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
  }
  void stopCore() {
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
    core_.reset();
  }

  // Rounds of the simulator without hellos until core has the tool (with
  // no simulator of the gateway running: they share its client ids).
  void makeToolLive() {
    auto added = [&] { return core_->WaitForLine("Added '" + tool() + "' to tools store", 0, 0s).has_value(); };
    // A round's time counts from before its connection, which a busy
    // machine may take all of.
    for (int round = 0; round < 10 && !added(); ++round) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1, .tools = 1,
                                 .sensors = 1, .rate = 20, .duration = 2s, .hellos = false});
      ASSERT_TRUE(ran.ok()) << ran.message();
    }
    ASSERT_TRUE(added()) << core_->Output();
  }

  // The simulator playing the gateway, hellos included, until the test ends.
  void startSimulator() {
    simulator_ = std::jthread([this](std::stop_token stop) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1, .tools = 1,
                                 .sensors = 1, .rate = 4, .duration = 600s, .stop = stop});
      if (!ran.ok()) ADD_FAILURE() << ran.message();
    });
  }
  void stopSimulator() {
    if (!simulator_.joinable()) return;
    simulator_.request_stop();
    simulator_.join();
  }

  void requestPressMode(bool activate) {
    const Json trigger = {{"Activate", activate}, {"InitiatedVia", "web"}, {"InitiatedBy", 1}};
    ASSERT_TRUE(gateways_->Publish("gateways/" + gateway() + "/press_mode_request/" + tool(), trigger.dump(), 1, false));
  }
  // Repeats the request until its status shows: after a reconnection core
  // may not have subscribed the requests yet.
  void startPressMode() {
    ASSERT_TRUE(Eventually([&] {
      requestPressMode(true);
      return Eventually([&] { return shown(); }, 2s);
    }, 60s)) << core_->Output();
  }

  bool shown() {
    std::string last;
    for (const auto& d : seen_->Items())
      if (d.topic == statusTopic()) last = d.payload;
    return !last.empty() && last != "{}";
  }

  // Whether the stand-in's output service got `state` for output `pin` of `gw`.
  bool sent(const std::string& gw, int pin, const std::string& state) {
    const std::string resource = "gpio/" + std::to_string(pin);
    const auto requests = services_->Requests();
    return std::any_of(requests.begin(), requests.end(), [&](const simulator::ServiceRequest& r) {
      return r.gateway == gw && r.service == "ble" && r.resource == resource && r.action == state;
    });
  }
  bool allSent(const std::string& gw, const std::string& state) {
    for (int pin = 0; pin < 4; ++pin)
      if (!sent(gw, pin, state)) return false;
    return true;
  }
  // Green and blue on: the press mode runs and no sensor is flagged.
  bool pressModeLit() { return sent(gateway(), 0, "on") && sent(gateway(), 3, "on"); }

  // Registered at the same location, named to sort before the simulator's.
  const std::string silentPrefix_ = UniqueName("a-silent");
  const std::string prefix_ = UniqueName("z-lights");
  uint64_t location_ = 0;
  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<mqtt_client::Client> gateways_;
  std::unique_ptr<Inbox> seen_;
  std::unique_ptr<CoreProcess> core_;
  std::jthread simulator_;
};

TEST_F(CloudLights, SilentGatewaysHoldUpNeitherTheFirstPassNorAPressModeOfAnAnsweringGateway) {
  for (int g = 0; g < kSilentGateways; ++g) {
    const std::string silent = silentPrefix_ + "-" + std::to_string(g);
    models::test::MakeGateway(silent, location_);
    for (const char* state : {"on", "off", "blink"})
      services_->On("ble", state, simulator::Script{.silent = true}, std::nullopt, silent);
  }
  ASSERT_NO_FATAL_FAILURE(startCore());

  // The first pass after the start sends every registered gateway its four
  // outputs; the answering one gets them while the silent ones still wait.
  // (It announces itself only then: its hello has its outputs switched off too.)
  EXPECT_TRUE(Eventually([&] { return allSent(gateway(), "off"); }, 60s)) << core_->Output();
  ASSERT_TRUE(gateways_->Publish("gateways/" + gateway(), simulator::kPressModeGatewayHello, 1, true));
  ASSERT_TRUE(core_->WaitForLine("Added '" + gateway() + "' to gateways store", 0, 30s)) << core_->Output();
  ASSERT_NO_FATAL_FAILURE(makeToolLive());
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  EXPECT_TRUE(Eventually([&] { return pressModeLit(); }, 60s)) << core_->Output();
  EXPECT_TRUE(sent(silentPrefix_ + "-0", 0, "off")) << "the silent gateways were asked as well";
}

TEST_F(CloudLights, APressModeGetsItsLightsAfterACoreRestartAndAfterABrokerRestart) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  ASSERT_NO_FATAL_FAILURE(startSimulator());
  ASSERT_TRUE(core_->WaitForLine("Added '" + gateway() + "' to gateways store", 0, 30s)) << core_->Output();

  // A new core hears the gateway's hello from the broker, not from the
  // gateway, which announced itself to the old one.
  stopCore();
  services_->Reset();
  ASSERT_NO_FATAL_FAILURE(startCore());
  ASSERT_TRUE(core_->WaitForLine("Added '" + tool() + "' to tools store", 0, 30s)) << core_->Output();
  // After the start's first pass, which sets every registered gateway's lights.
  ASSERT_TRUE(Eventually([&] { return allSent(gateway(), "off"); }, 60s)) << core_->Output();
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  ASSERT_TRUE(Eventually([&] { return pressModeLit(); }, 60s)) << core_->Output();

  services_->Reset();
  requestPressMode(false);
  ASSERT_TRUE(Eventually([&] { return sent(gateway(), 0, "off") && sent(gateway(), 3, "off"); }, 60s))
      << core_->Output();

  // The broker comes back empty; the gateway announces itself again as it
  // reconnects, maybe before core subscribes again.
  gateways_.reset();
  services_.reset();
  broker_.Stop();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_NO_FATAL_FAILURE(connectGateway());
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  EXPECT_TRUE(Eventually([&] { return pressModeLit(); }, 60s)) << core_->Output();
}

}  // namespace
}  // namespace core::test
