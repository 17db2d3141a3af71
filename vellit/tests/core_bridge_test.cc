// vellit beside the real core binary on a broker of their own: the coupler
// check that decides whether a coupler is admitted is answered by core from
// its registry. The couplers are played by the npm mqtt client
// (js/core_bridge.mjs); this test owns the database, the broker and core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"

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
    auto location = core::models::test::MakeLocation("Halle", core::models::test::MakeFactory("Werk").id);
    core::models::test::MakeCoupler(kCoupler, location.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }

  // Runs the coupler script against vellit and core in `mode`; its exit status.
  int runCouplers(const std::string& mode) {
    core::test::CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = mode});
    core.Start();
    EXPECT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
    std::string command = "cd '" VELLIT_JS_DIR "' && KYV_TEST_MQTT_ADDRESS='" + broker_.Address() +
                          "' VELLIT_PROGRAM='" VELLIT_PROGRAM_PATH "' CORE_MODE=" + mode + " COUPLER_ID=" + kCoupler +
                          " node core_bridge.mjs";
    int status = std::system(command.c_str());
    if (status != 0) ADD_FAILURE() << core.Output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  core::test::OwnBroker broker_;
};

TEST_F(CoreBridgeTest, ACloudCoreAdmitsRegisteredCouplersOnly) { EXPECT_EQ(runCouplers("cloud"), 0); }

TEST_F(CoreBridgeTest, AStandaloneCoreLeavesCouplersUnanswered) { EXPECT_EQ(runCouplers("standalone"), 0); }

}  // namespace
}  // namespace vellit
