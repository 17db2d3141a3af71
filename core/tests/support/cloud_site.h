#pragma once
// `core` in cloud mode behind the shipped broker, with one gateway of a
// registered site, as process tests of requests to devices want it: the
// gateway's broker account, the stand-in of its services taking the
// requests relayed through it, `core` logging at DEBUG (which names each
// device that becomes live), an administrator (kAdmin, kPassword) logged in
// on the `ui` account, and the gateway simulator's devices made live on
// demand.
//
// Test code only: a fixture; its members belong to the test's thread.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/user.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/services.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/shipped_core.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {

class CloudSite : public models::test::DbTest {
 protected:
  // The gateway is "<name, made unique>-0", the simulator's first.
  explicit CloudSite(const std::string& name) : prefix_(UniqueName(name)), gateway_(prefix_ + "-0") {}

  void SetUp() override {
    using namespace std::chrono_literals;
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = models::NewUser(kAdmin, kPassword);
    admin.role = "super_admin", admin.locale = "en", admin.pressureUnit = "bar", admin.temperatureUnit = "celsius";
    ASSERT_TRUE(admin.Save());
    models::test::MakeGateway(gateway_, models::test::MakeLocation("Halle", models::test::MakeFactory("Werk").id).id);
    ASSERT_TRUE(broker_.Start({gateway_})) << broker_.Log();
    auto services = simulator::GatewayServices::Start(broker_.Address(), "core_services",
                                                      {.gateway = gateway_, .password = broker_.Password(gateway_)});
    ASSERT_TRUE(services) << services.message();
    services_ = std::move(*services);
    core_ = CoreBehind(broker_, "cloud", "debug");
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output();
    ui_ = std::make_unique<ApiAsker>(broker_.Address(), "ui", "ui", broker_.Password("ui"));
    ASSERT_EQ(ui_->AskBody("auth/login", {{"email", kAdmin}, {"password", kPassword}}, 30s)["status"], "ok")
        << core_->Output();
  }
  void TearDown() override {
    ui_.reset();
    core_.reset();
    services_.reset();
    DbTest::TearDown();
  }

  // Rounds of the simulated gateway's packets (`tools` tools of `sensors`
  // sensors, `rate` packets a second) until every one of its devices is in
  // core's live store: a round's time counts from before its connection,
  // which a busy machine may take all of.
  void MakeLive(int tools, int sensors, double rate) {
    using namespace std::chrono_literals;
    auto live = [&] {
      for (int t = 0; t < tools; ++t) {
        if (!core_->WaitForLine("Added '" + simulator::ToolMac(prefix_, 0, t) + "' to tools store", 0, 0s))
          return false;
        for (int s = 0; s < sensors; ++s)
          if (!core_->WaitForLine("Added '" + simulator::SensorMac(prefix_, 0, t, s) + "' to sensors store", 0, 0s))
            return false;
      }
      return true;
    };
    for (int round = 0; round < 10 && !live(); ++round) {
      auto ran = simulator::Run({.broker = broker_.Address(), .gatewayPrefix = prefix_, .gateways = 1,
                                 .tools = tools, .sensors = sensors, .rate = rate, .duration = 2s,
                                 .username = gateway_, .password = broker_.Password(gateway_)});
      ASSERT_TRUE(ran.ok()) << ran.message();
    }
    ASSERT_TRUE(live()) << core_->Output();
  }

  static constexpr const char* kAdmin = "admin@example.com";
  static constexpr const char* kPassword = "admin password";
  const std::string prefix_;
  const std::string gateway_;
  ShippedBroker broker_;
  std::unique_ptr<simulator::GatewayServices> services_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> ui_;
};

}  // namespace core::test
