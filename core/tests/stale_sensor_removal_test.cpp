// `core` in cloud mode behind the shipped broker: a sensor relayed by two
// gateways of one factory is shown under both their locations; the
// gateways fall silent and `core` restarts, so the sensor is stale and the
// running process never published its state. Its removal still finds the
// two retained topics: another factory's admin is refused and nothing is
// cleared, the admin of the sensor's locations clears both.

#include <csignal>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/user.h"
#include "core/app/models/user_store.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/shipped_core.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kAdminPassword = "admin password";

// The fixture builds two factories, one with a hall for each of the two gateways and one with a
// single unrelated hall, and stores one admin for each side. Both admins have the same role and
// password, so only the halls stored with them can make their removals end differently.
class StaleSensorRemoval : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so without this
    // check the rest would run on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto plant = models::test::MakeFactory("Werk");
    // `halls_[i]` belongs to `gateways_[i]`, and `stateTopics_` is later filled in the same order.
    for (std::size_t i = 0; i < gateways_.size(); ++i) {
      halls_.push_back(models::test::MakeLocation("Halle " + std::to_string(i), plant.id).id);
      models::test::MakeGateway(gateways_[i], halls_[i]);
    }
    const auto elsewhere = models::test::MakeLocation("Other hall", models::test::MakeFactory("Other plant").id);
    storeAdmin("own@example.com", halls_);
    storeAdmin("other@example.com", {elsewhere.id});
    ASSERT_TRUE(broker_.Start(gateways_)) << broker_.Log();
    core_ = CoreBehind(broker_, "cloud");
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output();
    // One topic per hall, with the same tool and sensor in each: halls with ids 7 and 8 give two
    // topics that differ only in that number.
    for (std::size_t i = 0; i < halls_.size(); ++i) {
      stateTopics_.push_back("evt2/locations/" + std::to_string(halls_[i]) + "/tools/" + tool_ + "/sensors/" +
                             sensor_);
    }
  }

  static void storeAdmin(const std::string& email, const std::vector<uint64_t>& halls) {
    auto user = models::NewUser(email, kAdminPassword);
    user.role = "admin", user.locale = "en", user.pressureUnit = "bar", user.temperatureUnit = "celsius";
    ASSERT_TRUE(models::InsertUser(user, halls).ok());
  }

  // Both gateways relay the same tool and sensor until core shows the
  // sensor under both their locations.
  void relayUntilShown() {
    // The clients live only as long as this function, so both gateways fall silent once it
    // returns.
    std::vector<std::unique_ptr<mqtt_client::Client>> relays;
    for (const auto& gateway : gateways_) {
      relays.push_back(ConnectClient(broker_.Address(), gateway, gateway, broker_.Password(gateway)));
      ASSERT_TRUE(relays.back());
      const std::string hello = R"({"Connected":"2024-01-01T00:00:00Z","LastConnected":"2024-01-01T00:00:00Z",)"
                                R"("FeatureList":["GPIO","PressMode"],"Version":"test","Hardware":"simulator"})";
      ASSERT_TRUE(relays.back()->Publish("gateways/" + gateway, hello, 1, true));
    }
    const simulator::Options packets{.gatewayPrefix = prefix_, .sensors = 1};
    uint64_t round = 0;
    // Each poll also sends: it publishes one more round from both gateways and then looks at the
    // broker. The checks inside are EXPECT because ASSERT returns without a value, which a lambda
    // returning bool cannot do.
    auto shown = [&] {
      for (std::size_t i = 0; i < relays.size(); ++i) {
        const std::string tool = "gateways/" + gateways_[i] + "/tools/" + tool_;
        EXPECT_TRUE(relays[i]->Publish(tool, simulator::ToolPayload(packets, 0, 0, round), 1, false));
        EXPECT_TRUE(relays[i]->Publish(tool + "/sensors/" + sensor_,
                                       simulator::SensorPayload(prefix_, 0, 0, 0, round), 1, false));
      }
      ++round;
      std::this_thread::sleep_for(200ms);  // a gateway's pace, no synchronisation
      // Both halls must have their topic: with only one retained the sizes are 1 and 2, and
      // another round is sent.
      return retained().size() == stateTopics_.size();
    };
    ASSERT_TRUE(Eventually(shown, 60s)) << core_->Output();
  }

  // The sensor's state topics the broker retains.
  std::map<std::string, std::string> retained() {
    // Asks the broker and not core, so the answer does not depend on what the running process
    // remembers.
    return RetainedOn(broker_.Address(), stateTopics_, "core", broker_.Password("core"));
  }

  // Both admins come in through the same broker account, "ui"; what tells them apart is the login
  // sent here.
  std::unique_ptr<ApiAsker> loggedIn(const std::string& email) {
    auto ui = std::make_unique<ApiAsker>(broker_.Address(), "ui", "ui", broker_.Password("ui"));
    const Json reply = ui->AskBody("auth/login", {{"email", email}, {"password", kAdminPassword}}, 30s);
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    return ui;
  }

  // Must stay declared before the three members below, which are initialised from it in
  // declaration order.
  const std::string prefix_ = UniqueName("stale");
  const std::vector<std::string> gateways_ = {prefix_ + "-0", prefix_ + "-1"};
  const std::string tool_ = simulator::ToolMac(prefix_, 0, 0);
  const std::string sensor_ = simulator::SensorMac(prefix_, 0, 0, 0);
  std::vector<uint64_t> halls_;
  std::vector<std::string> stateTopics_;
  ShippedBroker broker_;
  // Declared after `broker_` so that it is destroyed first and core does not outlive its broker.
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(StaleSensorRemoval, ASensorShownBeforeARestartIsRemovedByTheAdminOfItsLocationsOnly) {
  ASSERT_NO_FATAL_FAILURE(relayUntilShown());
  core_->Signal(SIGTERM);
  // The first core has fully ended before its successor starts, so the two never overlap.
  ASSERT_EQ(core_->WaitForExit(60s), 0) << core_->Output();
  auto restarted = core_->Successor();
  restarted->Start();
  ASSERT_TRUE(restarted->WaitForLine("Services started.", 0, 60s)) << restarted->Output();
  // Without this check the final one for no retained topics could pass although the removal
  // cleared nothing.
  ASSERT_EQ(retained().size(), stateTopics_.size()) << "the restart cleared the stale sensor by itself";

  const std::string removal = "sensors/" + sensor_ + "/remove";
  auto other = loggedIn("other@example.com");
  // The whole reply is compared, so a change to the error text fails here too.
  EXPECT_EQ(other->AskBody(removal, Json::object()),
            (Json{{"status", "forbidden"}, {"body", {{"errors", "user not authorized for device " + sensor_}}}}));
  // The refused request must leave both topics, which also gives the next removal something to
  // clear.
  EXPECT_EQ(retained().size(), stateTopics_.size());
  auto own = loggedIn("own@example.com");
  EXPECT_EQ(own->AskBody(removal, Json::object()), (Json{{"status", "ok"}, {"body", Json::object()}}))
      << restarted->Output();
  // Read once, without polling: both topics have to be gone by the time the "ok" reply has
  // arrived.
  EXPECT_TRUE(retained().empty());
  restarted->Signal(SIGTERM);
  EXPECT_EQ(restarted->WaitForExit(60s), 0) << restarted->Output();
}

}  // namespace
}  // namespace core::test
