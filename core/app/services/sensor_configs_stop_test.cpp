// The process's stop cuts the waits for gateways that outlast the grace: a
// sensor's configuration read or write cut so is refused as the server
// stopping, never answered as if the sensor were unknown, and the options
// of an unconfirmed write are not stored. A program of its own: the stop is
// for good.
#include <gtest/gtest.h>

#include "core/app/helpers/process_stop.h"
#include "core/app/models/sensor_options.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/services/sensor_configs_service.h"
#include "core/tests/support/eventually.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

class SensorConfigsStopTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeSession(makeUser("admin@example.com", "password1", "admin"), "admin-ui", "web");
    setMode("standalone");
    service_ = SensorConfigsService(client());
    Start(*service_);
  }
  void TearDown() override {
    if (service_) service_->Deregister();
    DeviceApiTest::TearDown();
  }

  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(SensorConfigsStopTest, ReadsAndWritesCutByTheStopAreRefusedAsTheServerStopping) {
  const std::string tool = liveTool(0, "");
  const std::string read = liveSensor(tool, "");
  const std::string written = liveSensor(tool, "");
  gateway().On("kyv", "readConfig", Script{.silent = true}, "sensor/" + read);
  gateway().On("kyv", "readConfig", Script{.body = {{"config", {{"Name", "Old"}, {"PressureWarning", 90.0}}}}},
               "sensor/" + written);
  gateway().On("kyv", "writeConfig", Script{.silent = true});
  const Json update = {{"config",
                        {{"name", "New"}, {"pressureWarning", 100}, {"pressureAlert", 50}, {"temperatureWarning", 40},
                         {"measurementInterval", 0.5}, {"transmissionInterval", 5}}},
                       {"options", {{"maxPressureWarning", 150}}}};
  const auto topics = sendAll({{"admin-ui", "sensors/" + read + "/config/show"},
                               {"admin-ui", "sensors/" + written + "/config/update", update}});
  // The show's read and the update's write are out (its read came first).
  auto received = [&](const std::string& action, const std::string& sensor) {
    return core::test::Eventually([&] {
      for (const auto& r : gateway().Requests()) {
        if (r.action == action && r.resource == "sensor/" + sensor) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(received("readConfig", read));
  ASSERT_TRUE(received("writeConfig", written));
  helpers::BeginProcessStop();
  const Json refused = {{"status", "busy"}, {"gateways", {{"", 1}}}, {"body", {{"errors", "server is stopping"}}}};
  const auto replies = repliesOn(topics);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], refused);
  EXPECT_EQ(replies[1]["status"], "busy") << replies[1].dump();
  EXPECT_EQ(replies[1]["body"], refused["body"]);
  EXPECT_FALSE(models::FindSensorOptions(written).has_value());
}

}  // namespace
}  // namespace core::services
