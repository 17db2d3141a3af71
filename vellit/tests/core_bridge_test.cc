// vellit beside the real core binary on a broker of their own: the coupler
// check that decides whether a coupler is admitted is answered by core from
// its registry. The couplers are played by the npm mqtt client
// (js/core_bridge.mjs, js/core_press_mode.mjs); this test owns the
// database, the broker and core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace vellit {
namespace {

using namespace std::chrono_literals;

const std::string kCoupler = "3f2a1b0c-5d4e-4f6a-8b7c-9d0e1f2a3b4c";

class CoreBridgeTest : public core::models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    location_ = core::models::test::MakeLocation("Halle", core::models::test::MakeFactory("Werk").id);
    core::models::test::MakeCoupler(kCoupler, location_.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }

  // Runs `script` with the couplers against vellit and `core`; its exit status.
  int runCouplers(core::test::CoreProcess& core, const std::string& script, const std::string& env = "") {
    std::string command = "cd '" VELLIT_JS_DIR "' && KYV_TEST_MQTT_ADDRESS='" + broker_.Address() +
                          "' VELLIT_PROGRAM='" VELLIT_PROGRAM_PATH "' COUPLER_ID=" + kCoupler + " " + env +
                          " node " + script;
    int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << core.Output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The admission script against a core in `mode`.
  int runAdmission(const std::string& mode) {
    core::test::CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = mode});
    core.Start();
    EXPECT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
    return runCouplers(core, "core_bridge.mjs", "CORE_MODE=" + mode);
  }

  core::models::Location location_;
  core::test::OwnBroker broker_;
};

TEST_F(CoreBridgeTest, ACloudCoreAdmitsRegisteredCouplersOnly) { EXPECT_EQ(runAdmission("cloud"), 0); }

TEST_F(CoreBridgeTest, AStandaloneCoreLeavesCouplersUnanswered) { EXPECT_EQ(runAdmission("standalone"), 0); }

// A simulated gateway of the coupler's location makes a tool live there; the
// coupler starts and ends its press mode. Core's debug log shows the coupler
// entering its store of connected gateways and leaving it when it went.
TEST_F(CoreBridgeTest, ACouplerCountsAsConnectedGatewayAndItsPressModeIsRecordedUnderIt) {
  const std::string prefix = core::test::UniqueName("vgw");
  core::models::test::MakeGateway(prefix + "-0", location_.id);
  // Answers core's device switching through the simulated gateway.
  auto devices = core::simulator::GatewayServices::Start(broker_.Address(), "core_services");
  ASSERT_TRUE(devices) << devices.message();
  core::test::CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
  auto ran = core::simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix, .gateways = 1, .tools = 1,
                                   .sensors = 2, .rate = 20, .duration = 3s});
  ASSERT_TRUE(ran.ok()) << ran.message();

  EXPECT_EQ(runCouplers(core, "core_press_mode.mjs", "TOOL_MAC=" + core::simulator::ToolMac(prefix, 0, 0)), 0);
  auto added = core.WaitForLine("Added '" + kCoupler + "' to gateways store", 0, 0s);
  ASSERT_TRUE(added) << core.Output();
  EXPECT_TRUE(core.WaitForLine("Deleted '" + kCoupler + "' from gateways store", *added, 20s)) << core.Output();
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
}

}  // namespace
}  // namespace vellit
