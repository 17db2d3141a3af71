// `core` in cloud mode ends promptly on SIGTERM while a press-mode request
// switches a tool's devices through a gateway that never answers. The
// requester is "vellit" (a system user in cloud mode), the tool is made
// live by a simulated gateway, and the signal comes during the first try
// of the first device: a try waits 15 s for the answer and each device has
// 6 of them. On a broker of its own: core clears retained topics at each
// connection and answers requests under its fixed client id.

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

class PressModeShutdown : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto location = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    models::test::MakeGateway(prefix_ + "-0", location.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }

  // A cloud core with the simulator's tool in its live store.
  void startCore(std::unique_ptr<CoreProcess>& core) {
    core = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
    core->Start();
    ASSERT_TRUE(core->WaitForLine("Services started.", 0, 30s)) << core->Output();
    // A round's time counts from before its connection, which a busy
    // machine may take all of: rounds until the tool is in.
    bool added = false;
    for (int round = 0; round < 10 && !added; ++round) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1, .tools = 1,
                                 .sensors = 2, .rate = 20, .duration = 2s});
      ASSERT_TRUE(ran.ok()) << ran.message();
      added = core->WaitForLine("Added '" + tool_ + "' to tools store", 0, 2s).has_value();
    }
    ASSERT_TRUE(added) << core->Output();
  }

  void setPressMode(mqtt_client::Client& vellit, bool activate) {
    const std::string topic = "vellit/" + UniqueName("req") + "/req/core/tools/" + tool_ + "/set_press_mode";
    const Json body = {{"body", {{"activate", activate}, {"gateway", ""}}}};
    ASSERT_TRUE(vellit.Publish(topic, body.dump(), 1, false));
  }

  const std::string prefix_ = UniqueName("stop");
  const std::string tool_ = simulator::ToolMac(prefix_, 0, 0);
  OwnBroker broker_;
};

TEST_F(PressModeShutdown, ASignalWhileTheDevicesAreSwitchedOnOrOffEndsCoreWithoutWaitingForTheGateway) {
  for (bool activate : {true, false}) {
    SCOPED_TRACE(activate ? "switching on" : "switching off");
    const std::string action = activate ? "activate" : "deactivate";
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    std::unique_ptr<CoreProcess> core;
    ASSERT_NO_FATAL_FAILURE(startCore(core));
    // Before the client: its delivery threads, which write here, end with it.
    Inbox replies;
    auto vellit = ConnectClient(broker_.Address(), "vellit");
    ASSERT_TRUE(vellit);
    ASSERT_TRUE(vellit->Subscribe("vellit/+/res/core/tools/" + tool_ + "/set_press_mode", 1, replies.Handler()));
    if (!activate) {
      // A press mode to end, its devices switched on by the answering stand-in.
      setPressMode(*vellit, true);
      ASSERT_TRUE(replies.WaitFor(1, 30s)) << core->Output();
      ASSERT_EQ(Json::parse(replies.Items().front().payload).value("status", "ok"), "ok");
    }
    auto calls = [&] {
      std::vector<std::string> out;
      for (const auto& r : (*services)->Requests())
        if (r.service == "kyv" && r.action == action) out.push_back(r.gateway + " " + r.resource);
      return out;
    };
    (*services)->On("kyv", action, simulator::Script{.silent = true});
    setPressMode(*vellit, activate);
    ASSERT_TRUE(Eventually([&] { return calls().size() == 1; })) << core->Output();

    core->Signal(SIGTERM);
    EXPECT_EQ(core->WaitForExit(30s), 0) << core->Output();
    // The tool's try was cut short; neither it nor its sensors had another.
    EXPECT_EQ(calls(), std::vector<std::string>{prefix_ + "-0 tool/" + tool_});
  }
}

}  // namespace
}  // namespace core::test
