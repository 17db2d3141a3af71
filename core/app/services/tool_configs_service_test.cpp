/*
 * Runs the tool configuration service against a broker and a simulated gateway and checks what
 * comes back. A test scripts the gateway's answers with gateway().On, sends a request with ask as
 * the signed-in admin, and then checks the reply, the requests the gateway recorded and that no
 * busy marker stayed behind. The fixture starts the service in SetUp and unsubscribes it in
 * TearDown.
 */
#include "core/app/services/tool_configs_service.h"

#include <gtest/gtest.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/relays.h"
#include "core/app/services/device_services_test_support.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

class ToolConfigsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // The base SetUp may have skipped or failed; service_ then stays null, which TearDown allows
    // for.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = makeUser("admin@example.com", "password1", "admin");
    makeSession(admin_, "admin-ui", "web");
    setMode("standalone");
    service_ = ToolConfigsService(client());
    Start(*service_);
  }
  void TearDown() override {
    if (service_) service_->Deregister();
    // The timeout is shared by the whole process and one test shortens it, so it is put back here
    // for later tests.
    ble_api::SetRequestTimeoutSeconds(mqtt_api::DefaultTimeoutSeconds);
    DeviceApiTest::TearDown();
  }
  models::User admin_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(ToolConfigsServiceTest, ShowUpdateAndTheSensorLists) {
  const std::string tool = liveTool(2);
  const auto sensors = data_store::GetSensors(tool);
  // Lists only the first of the tool's two sensors, so that remove_sensors further down does not
  // know the second.
  const Script full{.body = {{"config", {{"TeileName", "Press 1"}, {"SerialNumber", 1000}}},
                               {"sensors", {{{"SNr", sensors[0].serialNumber}, {"SensorName", "S"}}}}}};
  gateway().On("kyv", "readFullConfig", full);
  auto show = ask("admin-ui", "tools/" + tool + "/config/show");
  EXPECT_EQ(show["status"], "ok");
  EXPECT_EQ(show["gateways"], (Json{{"", 1}}));
  EXPECT_EQ(show["body"]["config"]["name"], "Press 1");
  EXPECT_EQ(show["body"]["sensors"][0]["serialNumber"], sensors[0].serialNumber);

  gateway().On("kyv", "readConfig", Script{.body = {{"config", {{"TeileName", "Old"}, {"TransmitStay", 4}}}}});
  const std::string update = "tools/" + tool + "/config/update";
  // The first body has a name of 16 characters, the second a fractional interval; both must be
  // refused.
  for (const Json& body : {Json{{"name", "sixteen-bytes-xx"}, {"measurementInterval", 1}, {"transmissionInterval", 1}},
                           Json{{"name", "T"}, {"MEASUREMENTINTERVAL", 10.5}, {"transmissionInterval", 1}}}) {
    EXPECT_EQ(ask("admin-ui", update, body)["status"], "bad_request") << body;
  }
  // Forgets the requests made so far, so that the update below accounts for exactly two:
  // readConfig, then writeConfig.
  gateway().Reset();
  gateway().On("kyv", "readConfig", Script{.body = {{"config", {{"TeileName", "Old"}, {"TransmitStay", 4}}}}});
  EXPECT_EQ(ask("admin-ui", update, {{"name", "New"}, {"MeasurementInterval", 2}, {"transmissionInterval", 3}}),
            (Json{{"status", "ok"}, {"body", Json::object()}}));
  auto requests = gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].action, "writeConfig");
  EXPECT_EQ(requests[1].body["config"]["TeileName"], "New");
  // Not in the request: the 4 was read from the tool and has to survive the write.
  EXPECT_EQ(requests[1].body["config"]["TransmitStay"], 4);
  EXPECT_EQ(requests[1].body["config"]["User"], admin_.Identifier());

  const std::string other = liveSensor(liveTool(0));
  const std::string unknown = NextMac();
  // The three ids take different ways through the loop: other sits on a different tool, unknown is
  // in no record, and the first sensor goes on to the gateway.
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/add_sensors",
                {{"sensors", {sensors[0].macAddress, other, unknown}}}),
            (Json{{"status", "ok"},
                  {"body", {{other, "bad_request"}, {unknown, "not_found"}, {sensors[0].macAddress, "ok"}}}}));
  gateway().On("kyv", "readFullConfig", full);
  // An error that does not mean busy, so the request stays ok and the one sensor that was sent
  // gets "server_error".
  gateway().On("kyv", "removeSensors", Script{.status = "err_kyv_other"});
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/remove_sensors",
                {{"serialNumbers", {0, sensors[1].serialNumber, sensors[0].serialNumber}}}),
            (Json{{"status", "ok"},
                  {"gateways", {{"", 1}}},
                  {"body",
                   {{"0", "not_found"},
                    {std::to_string(sensors[1].serialNumber), "not_found"},
                    {std::to_string(sensors[0].serialNumber), "server_error"}}}}));
  // The tool is looked up before the list, so an empty list does not hide the missing tool.
  EXPECT_EQ(ask("admin-ui", "tools/" + NextMac() + "/add_sensors", {{"sensors", Json::array()}}),
            (Json{{"status", "not_found"}, {"body", {{"errors", "could not find tool"}}}}));
  EXPECT_TRUE(toolReleased(tool));
  for (const auto& s : sensors) EXPECT_TRUE(sensorReleased(s.macAddress));
}

TEST_F(ToolConfigsServiceTest, BusyToolsAndGateways) {
  const std::string tool = liveTool(1);
  // The activity set here marks the tool, so the request is refused with "tool is busy". Once it
  // is removed, the refusal comes from the gateway's own answer and carries another text.
  ASSERT_TRUE(broadcasts::SetToolActivity(std::string(), tool, models::Activity{.name = "stress"}));
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/info/show"),
            (Json{{"status", "busy"}, {"body", {{"errors", "tool is busy"}}}}));
  broadcasts::RemoveToolActivity(std::string(), tool);
  gateway().On("kyv", "readConfig", Script{.status = "err_kyv_busy"});
  EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/info/show"),
            (Json{{"status", "busy"}, {"body", {{"errors", "BLE service is busy"}}}}));
  EXPECT_TRUE(toolReleased(tool));
}

TEST_F(ToolConfigsServiceTest, ASilentGatewayTimesOutEachRequestAndLeavesNoMarker) {
  ble_api::SetRequestTimeoutSeconds(1);
  const std::string tool = liveTool(1);
  const auto sensor = data_store::GetSensors(tool)[0];
  const std::string serial = std::to_string(sensor.serialNumber);
  const std::string toolMarker = "activity/tools/" + tool;
  const std::string sensorMarker = "activity/sensors/" + sensor.macAddress;
  // A missing entry counts as 0. Later values are compared with the one taken before the loop, so
  // it need not start at 0.
  const auto activities = [] { return data_store::GatewayActivities().Get("").value_or(0); };
  const int64_t activitiesBefore = activities();
  const Json valid = {{"name", "T"}, {"measurementInterval", 1}, {"transmissionInterval", 1}};
  const Json timedOut = Refused("server_error", mqtt_api::kRequestTimedOut);
  struct Case {
    std::string silent;  // the gateway's action that gets no answer
    std::string path;
    Json body;
    std::string marker;  // the tool's busy marker while the gateway is silent
    Json expected;
  };
  // Reading the full configuration waits its own 5 s.
  const Case cases[] = {
      {"readFullConfig", "config/show", Json::object(), "reading",
       {{"status", "server_error"}, {"gateways", {{"", 1}}}, {"body", {{"errors", mqtt_api::kRequestTimedOut}}}}},
      {"readConfig", "info/show", Json::object(), "reading", timedOut},
      {"readConfig", "config/update", valid, "reading", timedOut},
      {"writeConfig", "config/update", valid, "configuring", timedOut},
      {"addSensors", "add_sensors", {{"sensors", {sensor.macAddress}}}, "configuring",
       {{"status", "ok"}, {"body", {{sensor.macAddress, "server_error"}}}}},
      {"removeSensors", "remove_sensors", {{"serialNumbers", {sensor.serialNumber}}}, "configuring",
       {{"status", "ok"}, {"gateways", {{"", 1}}}, {"body", {{serial, "server_error"}}}}},
  };
  // Declared before watcher, so it is destroyed after the client whose handler fills it.
  core::test::Inbox markers;
  auto watcher = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("markers"));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Subscribe(toolMarker, 1, markers.Handler()));
  // Whether the tool's marker `name` was published from the `from`th message on.
  const auto published = [&](const std::string& name, std::size_t from) {
    const auto items = markers.Items();
    for (std::size_t i = from; i < items.size(); ++i) {
      // An empty payload is a cleared marker and no JSON to parse.
      if (!items[i].payload.empty() && Json::parse(items[i].payload)["name"] == name) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.silent + " unanswered");
    gateway().Reset();
    gateway().On("kyv", "readFullConfig",
                 Script{.body = {{"config", {{"TeileName", "P"}}}, {"sensors", {{{"SNr", sensor.serialNumber}}}}}});
    // Set last: in the config/show case it replaces the script just given for the same action.
    gateway().On("kyv", c.silent, Script{.silent = true});
    // Markers of earlier cases lie below this index and must not count for this one.
    const std::size_t from = markers.Items().size();
    EXPECT_EQ(ask("admin-ui", "tools/" + tool + "/" + c.path, c.body), c.expected);
    auto requests = gateway().Requests();
    ASSERT_FALSE(requests.empty());
    // The unanswered request is the last one: nothing more is sent after the timeout. For
    // writeConfig it also shows that the read before it went through.
    EXPECT_EQ(requests.back().action, c.silent);
    // Messages reach the watcher in their own time, so the marker may show up after the reply.
    EXPECT_TRUE(eventually([&] { return published(c.marker, from); }));
    EXPECT_TRUE(toolReleased(tool));
    EXPECT_TRUE(sensorReleased(sensor.macAddress));
    EXPECT_TRUE(eventually([&] { return activities() == activitiesBefore; }));
    EXPECT_TRUE(eventually([&] { return retainedOn({toolMarker, sensorMarker}).empty(); }));
  }
}

}  // namespace
}  // namespace core::services
