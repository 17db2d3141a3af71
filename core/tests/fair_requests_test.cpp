// `core` in cloud mode keeps answering a client whose other requests wait
// for a gateway that never answers: "vellit" starts press modes on more tools
// than it may run requests at once, and its coupler check is answered while
// every press mode still waits (a try waits 15 s, each device has 6).
// On a broker of its own: core clears retained topics at each connection
// and answers requests under its fixed client id.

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

// More than the requests one client may run at once.
constexpr int kTools = 6;

class FairRequests : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto location = models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id);
    models::test::MakeGateway(prefix_ + "-0", location.id);
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services");
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    core_ = std::make_unique<CoreProcess>(
        CoreProcess::Setup{.brokerAddress = broker_.Address(), .operationMode = "cloud", .logLevel = "debug"});
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 30s)) << core_->Output();
    // Rounds until every tool is in: a busy machine may take a round's time
    // for its connection.
    auto allIn = [&] {
      for (int t = 0; t < kTools; ++t)
        if (!core_->WaitForLine("Added '" + simulator::ToolMac(prefix_, 0, t) + "' to tools store", 0, 0s)) return false;
      return true;
    };
    for (int round = 0; round < 10 && !allIn(); ++round) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1,
                                 .tools = kTools, .sensors = 1, .rate = 20, .duration = 2s});
      ASSERT_TRUE(ran.ok()) << ran.message();
    }
    ASSERT_TRUE(allIn()) << core_->Output();
  }
  void TearDown() override {
    if (!core_) return;
    core_->Signal(SIGTERM);
    EXPECT_EQ(core_->WaitForExit(30s), 0) << core_->Output();
  }

  const std::string prefix_ = UniqueName("fair");
  OwnBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(FairRequests, ACouplerCheckIsAnsweredWhilePressModesWaitForASilentGateway) {
  services_->On("kyv", "activate", simulator::Script{.silent = true});
  auto vellit = ConnectClient(broker_.Address(), "vellit");
  ASSERT_TRUE(vellit);
  Inbox pressModes, checks;
  ASSERT_TRUE(vellit->Subscribe("vellit/+/res/core/tools/+/set_press_mode", 1, pressModes.Handler()));
  ASSERT_TRUE(vellit->Subscribe("vellit/+/res/core/fieldbus_couplers/+/verify", 1, checks.Handler()));
  for (int t = 0; t < kTools; ++t) {
    const Json body = {{"body", {{"activate", true}, {"gateway", ""}}}};
    ASSERT_TRUE(vellit->Publish("vellit/" + UniqueName("pm") + "/req/core/tools/" + simulator::ToolMac(prefix_, 0, t) +
                                    "/set_press_mode",
                                body.dump(), 1, false));
  }
  // Every press mode is under way: each tool's first device waits.
  auto tries = [&] {
    std::size_t n = 0;
    for (const auto& r : services_->Requests()) n += r.service == "kyv" && r.action == "activate";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return tries() >= static_cast<std::size_t>(kTools); }, 60s)) << core_->Output();

  ASSERT_TRUE(vellit->Publish("vellit/" + UniqueName("check") + "/req/core/fieldbus_couplers/c1/verify",
                              R"({"body":{}})", 1, false));
  ASSERT_TRUE(checks.WaitFor(1, 60s)) << core_->Output();
  EXPECT_EQ(checks.Items().front().payload, "false");
  EXPECT_TRUE(pressModes.Items().empty()) << "the check waited for the press modes";
}

}  // namespace
}  // namespace core::test
