// A running press mode of `core` in standalone mode when the broker or
// `core` itself restarts. The press mode is started through the key
// switch's log-in, the gateway services' stand-in answers the device and
// output requests, and a reader on the broker sees the press-mode topics.
// After a broker restart the press mode lives on: its topics, its status and
// its lights come back at the next status pass. After a restart of `core`
// the press mode is gone: the new process clears the retained topics that
// the old one left and switches the lights off.
// On a broker of its own: the test stops and starts it, and core clears
// retained topics at each connection.

#include <algorithm>
#include <csignal>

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

constexpr const char* kTool = "70:00:00:00:41:01";
constexpr const char* kStatusTopic = "gateways/local/press_mode_status";
const std::string kPressModeTopic = std::string("gateways/local/press_mode/") + kTool;

class PressModeRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_NO_FATAL_FAILURE(connectGateway());
    ASSERT_NO_FATAL_FAILURE(startCore());
  }
  void TearDown() override {
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(), 0) << core_->Output();
  }

  // The gateway's services and a reader of its press-mode topics; neither
  // survives a broker restart (subscriptions are not resumed), so each new
  // broker gets new ones, as a gateway reconnects.
  void connectGateway() {
    services_.reset();
    gateway_.reset();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    seen_ = std::make_unique<Inbox>();
    gateway_ = ConnectClient(broker_.Address(), UniqueName("gateway"));
    ASSERT_TRUE(gateway_);
    ASSERT_TRUE(gateway_->Subscribe("gateways/local/press_mode/+", 1, seen_->Handler()));
    ASSERT_TRUE(gateway_->Subscribe(kStatusTopic, 1, seen_->Handler()));
  }

  void startCore() {
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "standalone", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output() << core_->Errors();
  }

  // Repeats the key switch's true report and the tool's log-in until its
  // press mode shows: the listener subscribes after its log line.
  void startPressMode() {
    const std::string login = R"({"SNr":4712,"SCnt":0,"name":"Press 5","batt":3.6,"rssi":-50,)"
                              R"("action":"LogInActive","MEASURE":true,"ACTIVE":false,"LOCK":false})";
    ASSERT_TRUE(Eventually([&] {
      EXPECT_TRUE(gateway_->Publish("evt2/gpio/in/0", OrderedJson{{"value", true}}.dump(), 1, false));
      EXPECT_TRUE(gateway_->Publish(std::string("gateways/local/tools/") + kTool, login, 0, false));
      return Eventually([&] { return !payloads(kPressModeTopic).empty(); }, 500ms);
    })) << core_->Output();
  }

  std::vector<std::string> payloads(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& d : seen_->Items())
      if (d.topic == topic) out.push_back(d.payload);
    return out;
  }
  // The last payload on `topic` is a press mode or status, not a clearing.
  bool shown(const std::string& topic) {
    auto all = payloads(topic);
    return !all.empty() && !all.back().empty();
  }
  bool cleared(const std::string& topic) {
    auto all = payloads(topic);
    return !all.empty() && all.back().empty();
  }

  // "<resource> <action>" of the requests to `service` the stand-in got.
  std::vector<std::string> calls(const std::string& service) {
    std::vector<std::string> out;
    for (const auto& r : services_->Requests())
      if (r.service == service) out.push_back(r.resource + " " + r.action);
    return out;
  }
  bool called(const std::string& service, const std::string& call) {
    auto all = calls(service);
    return std::find(all.begin(), all.end(), call) != all.end();
  }

  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<mqtt_client::Client> gateway_;
  std::unique_ptr<Inbox> seen_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(PressModeRestart, AfterABrokerRestartThePressModeItsStatusAndItsLightsAreBackAtTheNextPass) {
  // Outputs that fail are not remembered and go out again at every pass:
  // the lights are asked for while the press mode runs, before and after.
  for (const char* state : {"on", "off", "blink"}) services_->On("ble", state, simulator::Script{.status = "error"});
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  ASSERT_TRUE(Eventually([&] { return shown(kStatusTopic) && called("ble", "gpio/3 on"); })) << core_->Output();

  const auto lost = core_->Output().size();
  gateway_.reset();
  services_.reset();
  broker_.Stop();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_NO_FATAL_FAILURE(connectGateway());  // the stand-in now answers "ok"

  // The new broker holds nothing: the press mode and its status are
  // published again, and the lights are set.
  EXPECT_TRUE(Eventually([&] { return shown(kPressModeTopic); }, 60s)) << core_->Output().substr(lost);
  EXPECT_TRUE(Eventually([&] { return shown(kStatusTopic); }, 60s)) << core_->Output().substr(lost);
  EXPECT_TRUE(Eventually([&] { return called("ble", "gpio/0 on") && called("ble", "gpio/3 on"); }, 60s))
      << core_->Output().substr(lost);
  EXPECT_EQ(OrderedJson::parse(payloads(kStatusTopic).back()),
            (OrderedJson{{"hasWarningSensor", false}, {"hasAlarmSensor", false}, {"hasDeadSensor", false},
                  {"currentlyActivating", false}}));
  EXPECT_FALSE(called("kyv", std::string("tool/") + kTool + " deactivate"));
}

TEST_F(PressModeRestart, AfterACoreRestartThePressModeIsGoneItsTopicsClearedAndTheLightsOff) {
  ASSERT_NO_FATAL_FAILURE(startPressMode());
  ASSERT_TRUE(Eventually([&] { return shown(kStatusTopic) && called("ble", "gpio/3 on"); })) << core_->Output();

  // A crash: the old process clears nothing.
  core_->Signal(SIGKILL);
  core_->WaitForExit();
  services_->Reset();
  ASSERT_NO_FATAL_FAILURE(startCore());

  EXPECT_TRUE(Eventually([&] { return cleared(kPressModeTopic); }, 60s)) << core_->Output();
  EXPECT_TRUE(Eventually([&] { return cleared(kStatusTopic); }, 60s)) << core_->Output();
  EXPECT_TRUE(Eventually([&] {
    return called("ble", "gpio/0 off") && called("ble", "gpio/1 off") && called("ble", "gpio/2 off") &&
           called("ble", "gpio/3 off");
  }, 60s)) << core_->Output();
  // A newcomer gets neither retained, and the devices were not switched again.
  Inbox retained;
  auto late = ConnectClient(broker_.Address(), UniqueName("late"));
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Subscribe("gateways/local/#", 1, retained.Handler()));
  // The retained messages come before a message published after the subscription.
  ASSERT_TRUE(late->Publish("gateways/local/marker", "x", 1, false));
  ASSERT_TRUE(Eventually([&] {
    auto all = retained.Items();
    return std::any_of(all.begin(), all.end(), [](const auto& d) { return d.topic == "gateways/local/marker"; });
  }));
  for (const auto& d : retained.Items())
    EXPECT_TRUE(d.topic != kPressModeTopic && d.topic != kStatusTopic) << d.topic << " " << d.payload;
  EXPECT_TRUE(calls("kyv").empty()) << ::testing::PrintToString(calls("kyv"));
}

}  // namespace
}  // namespace core::test
