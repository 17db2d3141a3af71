/*
 * Drives the sensors service through requests and compares replies, progress messages, gateway
 * requests and the state left in the database and the live store. The base fixture makes a user of
 * each role and helpers for loose sensors and virtual tools; one derived fixture adds a fake
 * dashboard generator, another a real time-series process. A test starts the service, sets up
 * devices, scripts the gateway's answers and then asks. Markers are let go only after the reply,
 * so a test that asks the same device again waits for sensorReleased or toolReleased first.
 */
#include "core/app/services/sensors_service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/data_store/relays.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/forecast.h"
#include "core/app/models/graph.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/views/forecast_payload.h"
#include "core/config/config.h"
#include "core/lib/http/http_client.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using test::Json;

// Sets one of the three advertisement channels and the lock, so the assignment test can check that
// the omitted channels 37 and 39 are sent as false. The tests add the toolID themselves.
Json validConfig() {
  return {{"name", "Spring"},          {"pressureWarning", 100},    {"pressureAlert", 50},
          {"temperatureWarning", 40},  {"measurementInterval", 0.5}, {"transmissionInterval", 5},
          {"locked", true},            {"advertisementChannel38", true}};
}

// Builds the text of a gateway's progress message, because a script holds its progress as raw
// payloads and not as Json.
std::string progressOf(const std::string& word) { return Json{{"status", word}}.dump(); }

class SensorsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // The base SetUp may have skipped or failed, which does not stop this function by itself;
    // without the check the users would be made on an unprepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = makeUser("admin@example.com", "password1", "admin");
    makeSession(admin_, "admin-ui", "web");
    makeSession(makeUser("user@example.com", "password1", "default"), "user-ui", "web");
    makeSession(makeUser("root@example.com", "password1", "super_admin"), "root-ui", "web");
  }
  void start(const std::string& mode = "standalone") { startService(mode, SensorsService); }
  // A live sensor on no tool.
  std::string looseSensor(const std::string& relay = "") {
    // Static, so it counts on across tests and no two loose sensors of a run share a serial
    // number.
    static uint32_t serial = 5000;
    models::Sensor s;
    s.macAddress = NextMac();
    s.serialNumber = serial++;
    data_store::StoreSensor(s);
    // Without a relay the sensor is live but no gateway is recorded for it; in cloud mode
    // switching it then fails with "no relay gateway available".
    if (!relay.empty()) data_store::PutRelayGateway(s.macAddress, relay, -40);
    return s.macAddress;
  }
  // A stored virtual tool, live as well, with `count` sensors counted.
  models::VirtualTool virtualTool(int count = 0) {
    models::VirtualTool vt;
    vt.name = "Virtual";
    vt.sensorCount = count;
    // A failed save is only noted and the helper goes on, since it has to return a tool;
    // storedCount() would then find no matching row.
    EXPECT_TRUE(models::SaveVirtualTool(vt));
    data_store::StoreVirtualTool(vt, "device");
    return vt;
  }
  // Gives -1 for a missing row, which cannot be confused with a count of zero. liveCount() does
  // the same for the live store, so a test can check both places.
  static int storedCount(const models::VirtualTool& vt) {
    auto row = models::FindVirtualTool(vt.id);
    return row ? row->sensorCount : -1;
  }
  static int liveCount(const std::string& tool) {
    auto live = data_store::FindTool(tool);
    return live ? live->sensorCount : -1;
  }
  // One line for each request, in the order received, as gateway, resource and action. Comparing
  // the whole list also catches additional requests.
  std::vector<std::string> requestLines() {
    std::vector<std::string> out;
    for (const auto& r : gateway().Requests()) out.push_back(r.gateway + "|" + r.resource + "|" + r.action);
    return out;
  }
  // Adds the errors to a body that may already hold other fields, such as the dataIntegrity of a
  // factory reset.
  static Json errorReply(const std::string& status, const Json& errors, Json body = Json::object()) {
    body["errors"] = errors;
    return {{"status", status}, {"body", body}};
  }
  // Reads the live cache and not the table, so that tests can show that both changed or that
  // neither did.
  static std::optional<float> cachedMaximum(const std::string& mac) {
    auto options = data_store::FindSensorOptions(mac);
    return options ? options->maxPressureWarning : std::nullopt;
  }

  models::User admin_;
};

TEST_F(SensorsServiceTest, HooksRefuseUnknownSensorsMissingRightsAndForeignDevices) {
  start("cloud");
  const std::string mac = looseSensor("gw-1");
  const std::string unknown = NextMac();
  struct Case {
    std::string client;
    std::string path;
    Json expected;
  };
  // Each case passes the checks before the one it is about: the unknown sensor is asked for by the
  // super_admin, who has the right, and the last case by an admin whose role allows switching but
  // not for this device.
  const Case cases[] = {
      {"nobody", "sensors/" + mac + "/activate", errorReply("unauthorized", "No active session found")},
      {"root-ui", "sensors/" + unknown + "/activate", errorReply("not_found", "Could not find sensor " + unknown)},
      {"user-ui", "sensors/" + mac + "/assign", errorReply("forbidden", "user cannot assign sensors")},
      {"user-ui", "sensors/" + mac + "/factory_reset", errorReply("forbidden", "user cannot factory_reset sensors")},
      {"admin-ui", "sensors/" + mac + "/activate",
       errorReply("forbidden", "user not authorized for device " + mac)},
  };
  // All cases send the same body. It does not fit an assignment or a reset, which does not matter
  // because the hooks refuse before an action reads it.
  for (const auto& c : cases) EXPECT_EQ(ask(c.client, c.path, {{"activate", true}}), c.expected) << c.path;
  EXPECT_TRUE(gateway().Requests().empty());
}

TEST_F(SensorsServiceTest, SwitchingGoesThroughTheRelayUnderAMarker) {
  start("cloud");
  const std::string mac = looseSensor("gw-1");
  const std::string path = "sensors/" + mac + "/activate";
  EXPECT_EQ(ask("root-ui", path, {{"activate", true}}), (Json{{"status", "ok"}, {"body", Json::object()}}));
  // The first request's marker may still be held after its reply; without the wait the second
  // could be answered "device is busy".
  ASSERT_TRUE(sensorReleased(mac));
  EXPECT_EQ(ask("root-ui", path, {{"activate", false}})["status"], "ok");
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"gw-1|sensor/" + mac + "|activate",
                                                      "gw-1|sensor/" + mac + "|deactivate"}));
  ASSERT_TRUE(sensorReleased(mac));

  // The gateway's own busy status and a marked sensor both give the status busy; the text tells
  // them apart, here "BLE service is busy".
  gateway().On("kyv", "activate", Script{.status = "err_kyv_busy"});
  EXPECT_EQ(ask("root-ui", path, {{"activate", true}}), errorReply("busy", "BLE service is busy"));
  gateway().On("kyv", "activate", Script{.status = "err_radio"});
  // The failed attempt lets go of the sensor as well, and the next one must not start before that.
  ASSERT_TRUE(sensorReleased(mac));
  EXPECT_EQ(ask("root-ui", path, {{"activate", true}}),
            errorReply("server_error", "service responded with status 'err_radio'"));
  EXPECT_TRUE(sensorReleased(mac));

  // A sensor that no gateway relays is live and passes the hooks, so the refusal comes only when a
  // gateway is needed.
  const std::string unrelayed = looseSensor();
  EXPECT_EQ(ask("root-ui", "sensors/" + unrelayed + "/activate", {{"activate", true}}),
            errorReply("server_error", "no relay gateway available"));
}

TEST_F(SensorsServiceTest, SwitchingRefusalsComeBeforeTheGateway) {
  start();
  const std::string tool = liveTool();
  const std::string pressed = liveSensor(tool);
  // The press mode is stored for the tool, and the sensor on that tool is refused because of it.
  models::PressMode pm;
  pm.toolID = tool;
  data_store::StorePressMode(pm);
  const std::string busy = looseSensor();
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), busy, models::Activity{.name = "stress"}));
  const std::string free = looseSensor();
  struct Case {
    std::string sensor;
    Json body;
    Json expected;
  };
  // A value that is not a JSON boolean, be it a text, null or missing, is refused and not read as
  // false, which would switch the sensor off.
  const Case cases[] = {
      {free, {{"activate", "true"}}, errorReply("bad_request", "activate is invalid")},
      {free, Json::object(), errorReply("bad_request", "activate is invalid")},
      {free, {{"activate", nullptr}}, errorReply("bad_request", "activate is invalid")},
      {pressed, {{"activate", false}}, errorReply("forbidden", "sensor is in press mode")},
      {busy, {{"activate", true}}, errorReply("busy", "device is busy")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("admin-ui", "sensors/" + c.sensor + "/activate", c.body), c.expected) << c.body;
  }
  EXPECT_TRUE(sensorReleased(pressed));
  // The refused request must leave the marker it found: it belongs to the other activity.
  EXPECT_FALSE(sensorFree(busy));
  broadcasts::RemoveSensorActivity(std::string(), busy);
  data_store::RemovePressMode(tool);
  EXPECT_TRUE(gateway().Requests().empty());
}

TEST_F(SensorsServiceTest, AssignmentToAToolSendsTheSettingsAndTranslatesTheGatewaysSteps) {
  start();
  const std::string tool = liveTool();
  const std::string mac = looseSensor();
  // Six messages with repeats, one without a status and a return to the tool step. After
  // validating, which the service publishes itself, only three more words reach the client, so
  // repeats and unknown messages are not passed on.
  gateway().On("kyv", "addSensors",
               Script{.progress = {progressOf("connectTool"), progressOf("connectTool"), progressOf("connectSensor"),
                                   R"({"other":1})", progressOf("connectSensor"), progressOf("connectTool")}});
  Json body = {{"config", validConfig()}, {"options", {{"maxPressureWarning", 150}}}};
  body["config"]["toolID"] = tool;
  auto a = askWithProgress("admin-ui", "sensors/" + mac + "/assign", body);
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"body", Json::object()}}));
  EXPECT_EQ(statuses(a.progress),
            (std::vector<std::string>{"validating", "fetching_config", "configuring", "assigning"}));
  auto requests = gateway().Requests();
  // The settings travel inside addSensors, so a real tool needs no separate write to the sensor.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].resource + "|" + requests[0].action, "tool/" + tool + "|addSensors");
  EXPECT_EQ(requests[0].body["User"], admin_.Identifier());
  // The entries are keyed by the sensor's address and use the gateway's names, for example
  // SensorName for name and TransmitCycle for transmissionInterval.
  EXPECT_EQ(requests[0].body["Sensors"],
            (Json{{mac,
                   {{"SensorName", "Spring"}, {"MeasurementCycle", 0.5}, {"TransmitCycle", 5.0},
                    {"StatusLock", true}, {"PressureWarning", 100.0}, {"PressureAlarm", 50.0},
                    {"TemperatureWarning", 40.0}, {"AdvertisementChannel37", false},
                    {"AdvertisementChannel38", true}, {"AdvertisementChannel39", false}}}}));
  auto stored = models::FindSensorOptions(mac);
  ASSERT_TRUE(stored);
  // The maximum is checked in the table and in the live cache, since the assignment has to update
  // both.
  EXPECT_EQ(stored->maxPressureWarning, 150.0f);
  EXPECT_EQ(cachedMaximum(mac), 150.0f);
  EXPECT_TRUE(sensorReleased(mac));
  EXPECT_TRUE(toolReleased(tool));
}

TEST_F(SensorsServiceTest, AssignmentRefusals) {
  start();
  const std::string tool = liveTool();
  const std::string busyTool = liveTool();
  ASSERT_TRUE(broadcasts::SetToolActivity(std::string(), busyTool, models::Activity{.name = "stress"}));
  const std::string busySensor = looseSensor();
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), busySensor, models::Activity{.name = "stress"}));
  const std::string assigned = liveSensor(tool);
  const std::string mac = looseSensor();
  // Takes the configuration by value, so setting the toolID does not change the object the caller
  // passed.
  auto bodyFor = [](const std::string& toolID, Json config = validConfig(), Json options = Json::object()) {
    config["toolID"] = toolID;
    return Json{{"config", config}, {"options", options}};
  };
  Json noWarning = validConfig();
  noWarning.erase("pressureWarning");
  struct Case {
    std::string name;
    std::string sensor;
    Json body;
    std::string status;
    Json errors;  // null: only the status is compared
    std::vector<std::string> progress;
  };
  // The cases follow the assignment from its first check to its last. A sensor already on a tool
  // is refused before "validating" is published, so its progress is empty; the busy cases got
  // through validation.
  const Case cases[] = {
      {"already assigned", assigned, bodyFor(tool), "bad_request", "sensor is already assigned", {}},
      {"undecodable", mac, {{"config", {{"name", 5}}}}, "bad_request", nullptr, {"validating"}},
      {"invalid config",
       mac,
       bodyFor(tool, noWarning),
       "bad_request",
       {{"config", {{"pressureWarning", "is required"}}}, {"options", nullptr}, {"virtualTool", nullptr}},
       {"validating"}},
      {"invalid options",
       mac,
       bodyFor(tool, validConfig(), {{"maxPressureWarning", 99}}),
       "bad_request",
       nullptr,
       {"validating"}},
      {"unknown tool", mac, bodyFor(NextMac()), "not_found", "tool not found", {"validating"}},
      {"busy tool", mac, bodyFor(busyTool), "busy", "tool is busy", {"validating"}},
      {"busy sensor", busySensor, bodyFor(tool), "busy", "sensor is busy", {"validating"}},
  };
  for (const auto& c : cases) {
    auto a = askWithProgress("admin-ui", "sensors/" + c.sensor + "/assign", c.body);
    EXPECT_EQ(a.reply["status"], c.status) << c.name;
    if (!c.errors.is_null()) {
      EXPECT_EQ(a.reply["body"]["errors"], c.errors) << c.name;
    }
    EXPECT_EQ(statuses(a.progress), c.progress) << c.name;
  }
  // The table above compares only the status of the invalid options; this looks at which part of
  // errors is filled and that the configuration's part is null.
  auto options = ask("admin-ui", "sensors/" + mac + "/assign", bodyFor(tool, validConfig(), {{"maxPressureWarning", 99}}));
  EXPECT_TRUE(options["body"]["errors"]["options"].contains("maxPressureWarning"));
  EXPECT_TRUE(options["body"]["errors"]["config"].is_null());
  EXPECT_TRUE(ask("admin-ui", "sensors/" + mac + "/assign", {{"config", 1}})["body"]["errors"].is_string());
  EXPECT_TRUE(gateway().Requests().empty());
  // The tool is marked before the sensor, so the case with the busy sensor had already marked this
  // tool and must have let go of it again.
  EXPECT_TRUE(toolReleased(tool));
  EXPECT_TRUE(sensorReleased(mac));
  EXPECT_FALSE(toolFree(busyTool));
  broadcasts::RemoveToolActivity(std::string(), busyTool);
  broadcasts::RemoveSensorActivity(std::string(), busySensor);
  // None of the refusals above left an options row behind.
  EXPECT_EQ(models::FindSensorOptions(mac), std::nullopt);

  // Every failure of the gateway, its busy answer too, is a server error.
  for (const char* answer : {"err_kyv_busy", "err_radio"}) {
    gateway().On("kyv", "addSensors", Script{.status = answer});
    // Both devices took part in the previous attempt, so both markers have to be gone before the
    // gateway is asked again; otherwise the reply would be busy instead of server_error.
    ASSERT_TRUE(sensorReleased(mac));
    ASSERT_TRUE(toolReleased(tool));
    EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/assign", bodyFor(tool))["status"], "server_error") << answer;
  }
  EXPECT_TRUE(toolReleased(tool));
  EXPECT_TRUE(sensorReleased(mac));
}

// The hooks check the sensor's location; the assignment checks the tool's,
// before it marks the tool or asks a gateway.
TEST_F(SensorsServiceTest, CloudAssignmentNeedsTheTargetToolsLocation) {
  start("cloud");
  // Gives a user bound to one location and the names of a gateway inside and a gateway outside it.
  const auto sites = locationBoundUser("bound-ui", "admin");
  const std::string ownTool = liveTool(0, sites.own);
  const std::string foreignTool = liveTool(0, sites.foreign);
  const std::string silentTool = liveTool();  // no gateway relayed it lately
  auto bodyFor = [](const std::string& tool) {
    Json config = validConfig();
    config["toolID"] = tool;
    return Json{{"config", config}};
  };
  const struct {
    std::string name, client, tool;
    Json reply;
  } cases[] = {
      {"foreign tool", "bound-ui", foreignTool, errorReply("forbidden", "user not authorized for device " + foreignTool)},
      {"tool of no location", "bound-ui", silentTool,
       errorReply("forbidden", "user not authorized for device " + silentTool)},
      {"own tool", "bound-ui", ownTool, {{"status", "ok"}, {"body", Json::object()}}},
      {"super_admin, foreign tool", "root-ui", foreignTool, {{"status", "ok"}, {"body", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the case before, so that the checks below see only this case's.
    gateway().Reset();
    // The sensor is relayed by the user's own gateway in each case, so the hooks let it pass and
    // only the tool's location decides.
    const std::string sensor = looseSensor(sites.own);
    auto a = askWithProgress(c.client, "sensors/" + sensor + "/assign", bodyFor(c.tool));
    EXPECT_EQ(a.reply, c.reply);
    const bool refused = c.reply["status"] != "ok";
    if (refused) {
      EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"validating"}));
      EXPECT_TRUE(gateway().Requests().empty());
    } else {
      // Even for the foreign tool the request goes through the gateway of the sensor, not through
      // the one that relays the tool.
      EXPECT_EQ(requestLines(), (std::vector<std::string>{sites.own + "|tool/" + c.tool + "|addSensors"}));
    }
    EXPECT_TRUE(toolReleased(c.tool));
    EXPECT_TRUE(sensorReleased(sensor));
  }
}

TEST_F(SensorsServiceTest, AFailedSaveOfTheOptionsIsReportedBeforeTheSensorIsWritten) {
  start();
  const std::string tool = liveTool();
  const std::string mac = looseSensor();
  // Puts 120 in the cache but no row in the table. If the cache still says 120 at the end, the 150
  // was not stored there ahead of the failed save.
  data_store::StoreSensorOptions(mac, models::SensorOptions{.sensorIdentifier = mac, .maxPressureWarning = 120.0f});
  // Moving the table away makes the save fail with a real database error. The decoding and
  // validation of the request do not need the table.
  exec(R"(ALTER TABLE "sensor_options" RENAME TO "sensor_options_gone")");
  Json body = {{"config", validConfig()}, {"options", {{"maxPressureWarning", 150}}}};
  body["config"]["toolID"] = tool;
  auto reply = ask("admin-ui", "sensors/" + mac + "/assign", body);
  EXPECT_EQ(reply["status"], "server_error");
  EXPECT_EQ(reply["body"]["errors"], "Could not save sensor options");
  // The cause goes to the log after the colon; the reply carries the plain sentence only.
  EXPECT_TRUE(Logged("Could not save sensor options: "));
  EXPECT_EQ(cachedMaximum(mac), 120.0f);
  // An assignment saves the options before it asks the gateway, the reverse of a configuration
  // update, so a failed save leaves the device untouched.
  EXPECT_TRUE(gateway().Requests().empty());
  EXPECT_TRUE(toolReleased(tool));
  EXPECT_TRUE(sensorReleased(mac));
}

TEST_F(SensorsServiceTest, AssignmentToANewVirtualToolKeepsItOnlyWhenTheSensorTookIt) {
  start();
  // Sent as toolID beside a virtualTool. The new virtual tool takes precedence, which the write's
  // WerkzeugId shows further down.
  const std::string ignoredTool = liveTool();
  const std::string mac = looseSensor();
  auto bodyNamed = [&](const std::string& name) {
    Json config = validConfig();
    config["toolID"] = ignoredTool;
    return Json{{"config", config}, {"virtualTool", {{"name", name}}}};
  };

  // An empty name is reported under virtualTool, while the part for the configuration stays null.
  auto refused = ask("admin-ui", "sensors/" + mac + "/assign", bodyNamed(""));
  EXPECT_EQ(refused["status"], "bad_request");
  EXPECT_TRUE(refused["body"]["errors"]["virtualTool"].contains("name"));
  EXPECT_TRUE(refused["body"]["errors"]["config"].is_null());
  // Lets the virtual tool be created and then fails the write to the sensor, so the new tool has
  // to be taken back.
  gateway().On("kyv", "writeConfig", Script{.status = "err_kyv_busy"});
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/assign", bodyNamed("Press 4")),
            errorReply("server_error", "BLE service is busy"));
  // Deleted once the request let go of the sensor.
  EXPECT_TRUE(eventually([] {
    auto all = models::AllVirtualTools();
    return all && all->empty();
  }));

  ASSERT_TRUE(sensorReleased(mac));
  // An empty script replaces the busy answer with the simulator's ordinary success.
  gateway().On("kyv", "writeConfig", Script{});
  auto a = askWithProgress("admin-ui", "sensors/" + mac + "/assign", bodyNamed("Press 4"));
  EXPECT_EQ(a.reply["status"], "ok");
  // Unlike an assignment to a real tool, this goes without "fetching_config" and "assigning":
  // there is no tool device to connect to.
  EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"validating", "configuring"}));
  auto kept = models::AllVirtualTools();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  const auto& vt = kept->front();
  EXPECT_EQ(vt.id, 3u);  // the two refused ones used their numbers
  EXPECT_EQ(vt.name, "Press 4");
  // The count is raised from zero to one in the row and in the live store alike.
  EXPECT_EQ(vt.sensorCount, 1);
  EXPECT_EQ(liveCount(vt.Identifier()), 1);
  auto requests = gateway().Requests();
  ASSERT_FALSE(requests.empty());
  const auto& write = requests.back();
  EXPECT_EQ(write.resource + "|" + write.action, "sensor/" + mac + "|writeConfig");
  const Json& config = write.body["config"];
  EXPECT_EQ(config["WerkzeugId"], vt.Identifier());
  EXPECT_EQ(config["Name"], "Spring");
  EXPECT_EQ(config["PressureWarning"], 100.0);
  // The live sensor has a serial number of 5000 or more, yet zero is written: the configuration is
  // made from the request, and the number is not filled in from the live store.
  EXPECT_EQ(config["SerialNumber"], 0);
  EXPECT_EQ(config["User"], admin_.Identifier());
  EXPECT_TRUE(toolReleased(ignoredTool));
  EXPECT_TRUE(sensorReleased(mac));
}

TEST_F(SensorsServiceTest, AssignmentToALiveVirtualToolCountsTheSensorWithoutAToolMarker) {
  start();
  auto vt = virtualTool(2);
  auto live = data_store::FindTool(vt.Identifier());
  ASSERT_TRUE(live);
  // Changes something that only the live entry knows. If counting replaced that entry with one
  // built from the row, the flag would be lost, which the check further down would show.
  live->active = true;
  data_store::StoreTool(*live);
  // For a real tool this marker would give "tool is busy"; a virtual one is not marked during an
  // assignment, so the request passes.
  ASSERT_TRUE(broadcasts::SetToolActivity(std::string(), vt.Identifier(), models::Activity{.name = "stress"}));
  const std::string mac = looseSensor();
  Json config = validConfig();
  config["toolID"] = vt.Identifier();
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/assign", {{"config", config}})["status"], "ok");
  broadcasts::RemoveToolActivity(std::string(), vt.Identifier());
  // From two to three, in the row and in the live store.
  EXPECT_EQ(storedCount(vt), 3);
  EXPECT_EQ(liveCount(vt.Identifier()), 3);
  EXPECT_TRUE(data_store::FindTool(vt.Identifier())->active);
  // The only request goes to the sensor itself, as there is no tool device that could take it in.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"|sensor/" + mac + "|writeConfig"}));
}

TEST_F(SensorsServiceTest, FactoryResetTakesTheSensorOffItsToolFirstAndReportsIntegrity) {
  start();
  struct Case {
    std::string name;
    bool onTool;
    std::string removeStatus;
    std::string resetStatus;
    Json expected;
    std::vector<std::string> progress;
    std::vector<std::string> actions;
  };
  // Builds the whole expected reply; errors is left out when the case expects none, because the
  // comparison covers the complete body.
  auto reply = [](const std::string& status, bool integrity, const char* errors = nullptr) {
    Json body = {{"dataIntegrity", integrity}};
    if (errors) body["errors"] = errors;
    return Json{{"status", status}, {"body", body}};
  };
  // dataIntegrity is false in a single case: the removal worked and the reset then failed. When
  // the removal fails nothing has changed yet, so it stays true and no factoryReset is sent.
  const Case cases[] = {
      {"on a tool", true, "ok", "ok", reply("ok", true), {"unassigning", "resetting"},
       {"removeSensors", "factoryReset"}},
      {"without tool", false, "ok", "ok", reply("ok", true), {"resetting"}, {"factoryReset"}},
      {"reset fails after removal", true, "ok", "err_radio",
       reply("server_error", false, "service responded with status 'err_radio'"), {"unassigning", "resetting"},
       {"removeSensors", "factoryReset"}},
      {"reset fails without tool", false, "ok", "err_kyv_busy", reply("busy", true, "BLE service is busy"),
       {"resetting"}, {"factoryReset"}},
      {"removal fails", true, "err_kyv_busy", "ok", reply("busy", true, "BLE service is busy"), {"unassigning"},
       {"removeSensors"}},
  };
  for (const auto& c : cases) {
    // Drops the scripts and requests of the case before; the two lines below then set the answers
    // anew.
    gateway().Reset();
    gateway().On("kyv", "removeSensors", Script{.status = c.removeStatus});
    gateway().On("kyv", "factoryReset", Script{.status = c.resetStatus});
    const std::string tool = c.onTool ? liveTool() : std::string();
    const std::string mac = c.onTool ? liveSensor(tool) : looseSensor();
    // Stored in the table and in the cache by separate calls, so the checks below can follow each
    // of them.
    models::SensorOptions options{.sensorIdentifier = mac, .maxPressureWarning = 130.0f};
    ASSERT_TRUE(models::SaveSensorOptions(options));
    data_store::StoreSensorOptions(mac, options);
    auto a = askWithProgress("admin-ui", "sensors/" + mac + "/factory_reset");
    EXPECT_EQ(a.reply, c.expected) << c.name;
    EXPECT_EQ(statuses(a.progress), c.progress) << c.name;
    std::vector<std::string> actions;
    for (const auto& r : gateway().Requests()) {
      actions.push_back(r.action);
      EXPECT_EQ(r.body["User"], admin_.Identifier()) << c.name;
      if (r.action == "removeSensors") {
        EXPECT_EQ(r.resource, "tool/" + tool) << c.name;
        // The tool knows its sensors by serial number, whereas the resources in the requests use
        // addresses.
        EXPECT_EQ(r.body["Sensors"], Json::array({data_store::FindSensor(mac)->serialNumber})) << c.name;
      } else {
        EXPECT_EQ(r.resource, "sensor/" + mac) << c.name;
      }
    }
    EXPECT_EQ(actions, c.actions) << c.name;
    const bool reset = c.expected["status"] == "ok";
    // The options go only with a successful reset; after a failure the row and the cached 130 are
    // both still there.
    EXPECT_EQ(models::FindSensorOptions(mac).has_value(), !reset) << c.name;
    EXPECT_EQ(cachedMaximum(mac), reset ? std::nullopt : std::optional<float>(130.0f)) << c.name;
    EXPECT_TRUE(sensorReleased(mac)) << c.name;
    // Without a tool the identifier is empty and there is no marker to wait for.
    if (c.onTool) {
      EXPECT_TRUE(toolReleased(tool)) << c.name;
    }
  }
}

TEST_F(SensorsServiceTest, FactoryResetRefusesBusyDevices) {
  start();
  const std::string tool = liveTool();
  const std::string mac = liveSensor(tool);
  const std::string path = "sensors/" + mac + "/factory_reset";
  ASSERT_TRUE(broadcasts::SetToolActivity(std::string(), tool, models::Activity{.name = "stress"}));
  // Refused before anything was sent, so the tool and the sensor still agree and dataIntegrity is
  // true.
  EXPECT_EQ(ask("admin-ui", path), errorReply("busy", "tool is busy", {{"dataIntegrity", true}}));
  EXPECT_TRUE(gateway().Requests().empty());
  // The tool has to be free for the second attempt, which would otherwise stop at the same place
  // and never get to the sensor.
  broadcasts::RemoveToolActivity(std::string(), tool);

  // Taken off its tool, then refused: tool and sensor disagree.
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), mac, models::Activity{.name = "stress"}));
  EXPECT_EQ(ask("admin-ui", path), errorReply("busy", "sensor is busy", {{"dataIntegrity", false}}));
  // The removal went out before the sensor's marker was tried, and no factoryReset followed it.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"|tool/" + tool + "|removeSensors"}));
  EXPECT_TRUE(toolReleased(tool));
  broadcasts::RemoveSensorActivity(std::string(), mac);
}

TEST_F(SensorsServiceTest, FactoryResetOfAVirtualToolsSensorLowersItsCountNotBelowZero) {
  start();
  // Two becomes one, while zero stays zero instead of turning negative.
  for (int count : {2, 0}) {
    auto vt = virtualTool(count);
    const std::string mac = liveSensor(vt.Identifier());
    auto a = askWithProgress("admin-ui", "sensors/" + mac + "/factory_reset");
    EXPECT_EQ(a.reply["status"], "ok") << count;
    // There is no "unassigning", because a virtual tool is no device from which the sensor could
    // be removed.
    EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"resetting"})) << count;
    // Counted after the reply.
    const int expected = count ? count - 1 : 0;
    EXPECT_TRUE(eventually([&] { return storedCount(vt) == expected && liveCount(vt.Identifier()) == expected; }))
        << count;
  }
  // One factoryReset for each of the two rounds and nothing else.
  EXPECT_EQ(gateway().Requests().size(), 2u);
}

TEST_F(SensorsServiceTest, FirmwareUpdateForwardsTheGatewaysProgress) {
  start();
  const std::string mac = looseSensor();
  const std::string path = "sensors/" + mac + "/firmware_update";
  // The revision arrives in the final answer under the gateway's name, FirmwareRevision; the
  // percentages are raw payloads sent before it.
  gateway().On("kyv", "updateFirmware",
               Script{.body = {{"FirmwareRevision", "2.4"}}, .progress = {R"({"percent":10})", R"({"percent":90})"}});
  auto a = askWithProgress("admin-ui", path, {{"file", "AAEC"}});
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"body", {{"firmwareRevision", "2.4"}}}}));
  // The service adds "started" in front and passes the gateway's messages on unchanged, in
  // contrast to the translated steps of an assignment.
  EXPECT_EQ(a.progress, (std::vector<Json>{{{"status", "started"}}, {{"percent", 10}}, {{"percent", 90}}}));
  ASSERT_EQ(gateway().Requests().size(), 1u);
  EXPECT_EQ(gateway().Requests()[0].resource, "sensor/" + mac);
  EXPECT_EQ(gateway().Requests()[0].body["file"], "AAEC");

  // A gateway that succeeds without naming a revision gives an empty text in the reply and not a
  // missing key.
  gateway().On("kyv", "updateFirmware", Script{});
  ASSERT_TRUE(sensorReleased(mac));
  EXPECT_EQ(ask("admin-ui", path, {{"file", "AAEC"}})["body"], (Json{{"firmwareRevision", ""}}));
  gateway().On("kyv", "updateFirmware", Script{.status = "err_kyv_busy"});
  ASSERT_TRUE(sensorReleased(mac));
  EXPECT_EQ(ask("admin-ui", path, {{"file", "AAEC"}}), errorReply("busy", "BLE service is busy"));
  EXPECT_TRUE(sensorReleased(mac));

  // The missing file is refused before the update starts, so not even "started" is published.
  auto missing = askWithProgress("admin-ui", path, Json::object());
  EXPECT_EQ(missing.reply["status"], "bad_request");
  EXPECT_TRUE(missing.reply["body"]["errors"].contains("file"));
  EXPECT_TRUE(missing.progress.empty());
  // A file of the wrong type cannot be decoded, which gives one text, while a missing one gives an
  // object with the field's name.
  EXPECT_TRUE(ask("admin-ui", path, {{"file", 5}})["body"]["errors"].is_string());
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), mac, models::Activity{.name = "stress"}));
  EXPECT_EQ(ask("admin-ui", path, {{"file", "AAEC"}}), errorReply("busy", "sensor is busy"));
  broadcasts::RemoveSensorActivity(std::string(), mac);
  // The successful update, the one without a revision and the busy one reached the gateway; the
  // two bad bodies and the marked sensor did not.
  EXPECT_EQ(gateway().Requests().size(), 3u);
}

// Answers every dashboard with a new url; fails while `failing` is set.
class fakeDashboards final : public models::DashboardGenerator {
 public:
  // One recorded call. The id is the dashboard to overwrite, zero when a new one is wanted.
  struct Call {
    std::string what;
    uint64_t id;
    std::string tool;
    std::string sensor;
  };
  std::vector<Call> calls;
  bool failing = false;

  Result<models::Dashboard> GenerateSensorGraph(uint64_t id, const std::string& tool,
                                                const std::string& sensor) override {
    return answer("sensor", id, tool, sensor);
  }
  Result<models::Dashboard> GenerateSensorEvaluation(uint64_t id, const std::string& tool,
                                                     const std::string& sensor) override {
    return answer("evaluation", id, tool, sensor);
  }
  Result<models::Dashboard> GenerateToolGraph(uint64_t id, const std::string& tool,
                                              const std::map<std::string, uint32_t>&) override {
    return answer("tool", id, tool, "");
  }
  Result<models::Dashboard> GenerateForecastGraph(uint64_t id, const std::string& tool, const std::string& sensor,
                                                  const models::ForecastArr&, bool psi) override {
    return answer(psi ? "forecast_psi" : "forecast", id, tool, sensor);
  }
  Result<models::Dashboard> CreateStatsDashboard() override { return answer("statistics", 0, "", ""); }
  Result<models::Dashboard> GenerateDataViewer(uint64_t id, const std::map<std::string, models::ForecastArr>&,
                                               const std::string&) override {
    return answer("data_viewer", id, "", "");
  }

 private:
  // The common answer for all kinds. The call is recorded before the failure is decided, so failed
  // attempts are counted too.
  Result<models::Dashboard> answer(const std::string& what, uint64_t id, const std::string& tool,
                                   const std::string& sensor) {
    calls.push_back({what, id, tool, sensor});
    if (failing) return Error{"grafana is down"};
    // Keeps the id it is asked to overwrite; otherwise the first call gives 101, the second 102
    // and so on.
    const uint64_t given = id ? id : 100 + calls.size();
    // The url ends in the number of the call, so a dashboard that is made again under its old id
    // still gets a different url, such as /d/sensor-2 after /d/sensor-1.
    return models::Dashboard{given, "/d/" + what + "-" + std::to_string(calls.size())};
  }
};

class SensorDashboardsTest : public SensorsServiceTest {
 protected:
  void SetUp() override {
    SensorsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dashboards_ = std::make_shared<fakeDashboards>();
    // Installed before the service starts, so that no request can meet a missing generator. The
    // fixture keeps a pointer to it in order to read the calls and to set `failing`.
    models::InstallDashboards(dashboards_);
    start();
  }
  void TearDown() override {
    // The installed generator is shared by the whole process; without this the fake would stay in
    // place for the tests of other fixtures.
    models::InstallDashboards(nullptr);
    SensorsServiceTest::TearDown();
  }
  // The sensor's configuration as its gateway reports it.
  void reportConfig(const std::string& mac, double warning, double alarm) {
    mqtt_client::Delivery d;
    d.topic = "gateways/local/sensors/" + mac + "/config";
    d.payload = Json{{"PressureWarning", warning}, {"PressureAlarm", alarm}}.dump();
    // Hands the message straight to the live store's handler instead of sending it through the
    // broker.
    data_store::SensorConfigReceived(client(), d);
    // The configuration may show up after the call has returned, so this looks again every 100 ms,
    // 600 times at most, which is about a minute.
    for (int i = 0; i < 600 && !data_store::FindSensorConfig(mac); ++i) std::this_thread::sleep_for(100ms);
    // A failure here ends only this helper; the test that called it runs on.
    ASSERT_TRUE(data_store::FindSensorConfig(mac));
  }

  std::shared_ptr<fakeDashboards> dashboards_;
};

TEST_F(SensorDashboardsTest, DashboardsAreMadeOnceAndRemadeOnlyWhenMarked) {
  struct Case {
    std::string path;
    std::string kind;       // the generator's call
    std::string graphType;  // the row's type
  };
  const Case cases[] = {{"graph/show", "sensor", "sensor"}, {"evaluation/graph/show", "evaluation", "sensor_evaluation"}};
  for (const auto& c : cases) {
    // The fake derives its ids and urls from the number of calls, so clearing them makes both
    // cases start at 101 again.
    dashboards_->calls.clear();
    const std::string tool = liveTool();
    const std::string mac = liveSensor(tool);
    const std::string path = "sensors/" + mac + "/" + c.path;
    auto first = askWithProgress("admin-ui", path);
    EXPECT_EQ(first.reply["status"], "ok") << c.path;
    const std::string url = first.reply["body"]["url"];
    EXPECT_EQ(statuses(first.progress), (std::vector<std::string>{"generating_dashboard"})) << c.path;
    ASSERT_EQ(dashboards_->calls.size(), 1u) << c.path;
    EXPECT_EQ(dashboards_->calls[0].what + " " + dashboards_->calls[0].tool + " " + dashboards_->calls[0].sensor,
              c.kind + " " + tool + " " + mac);

    auto again = askWithProgress("admin-ui", path);
    EXPECT_EQ(again.reply, (Json{{"status", "ok"}, {"body", {{"url", url}}}})) << c.path;
    EXPECT_TRUE(again.progress.empty()) << c.path;
    EXPECT_EQ(dashboards_->calls.size(), 1u) << c.path;

    // Restricted to the type, so only the row of the kind under test is marked.
    exec(R"(UPDATE "graphs" SET "regenerate" = true WHERE "sensor_identifier" = $1 AND "type" = $2)",
         {mac, c.graphType});
    auto remade = askWithProgress("admin-ui", path);
    EXPECT_EQ(statuses(remade.progress), (std::vector<std::string>{"generating_dashboard"})) << c.path;
    ASSERT_EQ(dashboards_->calls.size(), 2u) << c.path;
    EXPECT_EQ(dashboards_->calls[1].id, 101u) << "the stored dashboard is overwritten";
    EXPECT_NE(remade.reply["body"]["url"], url) << c.path;
    // Making the dashboard again also clears the mark; if it stayed, this request would cause a
    // third call.
    EXPECT_EQ(ask("admin-ui", path)["body"]["url"], remade.reply["body"]["url"]) << c.path;
    EXPECT_EQ(dashboards_->calls.size(), 2u) << c.path;
  }
  EXPECT_TRUE(gateway().Requests().empty());
}

TEST_F(SensorDashboardsTest, ASensorWithoutToolOrOnANewToolGetsADashboardOfItsOwn) {
  const std::string mac = looseSensor();
  ASSERT_EQ(ask("admin-ui", "sensors/" + mac + "/graph/show")["status"], "ok");
  ASSERT_EQ(dashboards_->calls.size(), 1u);
  // The placeholder for "no tool" is passed on to the generator, so that a loose sensor gets a
  // dashboard too.
  EXPECT_EQ(dashboards_->calls[0].tool, "00:00:00:00:00:00");

  // Works on a copy of the live entry and stores it back, which leaves the sensor's address and
  // serial number as they were.
  auto moved = data_store::FindSensor(mac);
  moved->toolIdentifier = liveTool();
  data_store::StoreSensor(*moved);
  auto reply = ask("admin-ui", "sensors/" + mac + "/graph/show");
  ASSERT_EQ(dashboards_->calls.size(), 2u);
  EXPECT_EQ(dashboards_->calls[1].tool, *moved->toolIdentifier);
  // Zero asks for a new dashboard. The one made while the sensor had no tool is not overwritten,
  // so the table holds two rows afterwards.
  EXPECT_EQ(dashboards_->calls[1].id, 0u);
  EXPECT_EQ(models::test::Column(R"(SELECT count(*) FROM "graphs" WHERE "sensor_identifier" = $1)", {mac}),
            std::vector<std::string>{"2"});
}

TEST_F(SensorDashboardsTest, AFailedGenerationIsAServerError) {
  const std::string mac = looseSensor();
  dashboards_->failing = true;
  for (const char* path : {"graph/show", "evaluation/graph/show"}) {
    // The generator's own message, "grafana is down", does not appear in the reply.
    EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/" + path),
              errorReply("server_error", "Could not generate dashboard"))
        << path;
  }
  // Having no generator installed is answered in the same way as one that fails.
  models::InstallDashboards(nullptr);
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/graph/show"),
            errorReply("server_error", "Could not generate dashboard"));
}

TEST_F(SensorDashboardsTest, TheForecastNamesTheFirstShortfallOfEachThreshold) {
  const std::string path = "forecast/show";
  struct Case {
    std::string name;
    models::Forecast values;
    std::optional<std::pair<double, double>> thresholds;  // warning, alarm; none: no live configuration
    std::string warning;
    std::string alarm;
  };
  // Listed out of order; in order of time the values are 120, 85, 45 and 30. The first one below
  // the threshold counts: 85 for a warning at 90 and 45 for an alarm at 50.
  const models::Forecast falling = {
      {"1700000300000", 30}, {"1700000100000", 85}, {"1700000200000", 45}, {"1700000000000", 120}};
  // In the third case the lowest value, 30, is still above the alarm at 25, so only the warning
  // gets a timestamp.
  const Case cases[] = {
      {"both", falling, {{90, 50}}, "1700000100000", "1700000200000"},
      {"never below the warning", falling, {{20, 10}}, "", ""},
      {"only the warning", falling, {{100, 25}}, "1700000100000", ""},
      {"no live configuration", falling, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const std::string mac = looseSensor();
    // The last case skips this and so has a forecast without thresholds, which must still be
    // answered ok.
    if (c.thresholds) reportConfig(mac, c.thresholds->first, c.thresholds->second);
    auto row = models::SaveForecast(c.values, mac);
    ASSERT_TRUE(row) << c.name;
    auto reply = ask("admin-ui", "sensors/" + mac + "/" + path);
    EXPECT_EQ(reply["status"], "ok") << c.name;
    EXPECT_EQ(reply["body"]["forecast"], views::Forecast(c.warning, c.alarm, *row).ToJson()) << c.name;
    // An empty timestamp leaves the key out of the payload; the client does not receive an empty
    // text.
    EXPECT_EQ(reply["body"]["forecast"].contains("warning"), !c.warning.empty()) << c.name;
    EXPECT_EQ(reply["body"]["forecast"].contains("alarm"), !c.alarm.empty()) << c.name;
    EXPECT_TRUE(reply["body"]["forecast"]["lastSuccessful"].get<bool>()) << c.name;
  }

  const std::string none = looseSensor();
  EXPECT_EQ(ask("admin-ui", "sensors/" + none + "/" + path), errorReply("not_found", "forecast not found"));
  const std::string broken = looseSensor();
  reportConfig(broken, 90, 50);
  ASSERT_TRUE(models::SaveForecast(falling, broken));
  // The first text lacks its closing brace and is no JSON at all; the second is valid JSON, but
  // its key is no timestamp. Both count as no forecast, although the row exists.
  for (const char* values : {R"({"1700000000000": "low")", R"({"tomorrow": 10})"}) {
    exec(R"(UPDATE "sensor_forecasts" SET "values" = $2 WHERE "sensor_identifier" = $1)", {broken, std::string(values)});
    EXPECT_EQ(ask("admin-ui", "sensors/" + broken + "/" + path), errorReply("not_found", "forecast not found"))
        << values;
  }
}

TEST_F(SensorDashboardsTest, TheForecastDashboardOfTheChosenUnit) {
  const std::string mac = looseSensor();
  const std::string path = "sensors/" + mac + "/forecast/graph/show";
  EXPECT_EQ(ask("admin-ui", path), errorReply("not_found", "forecast for this sensor does not exist"));
  // Makes both units at once: the fake's first call is the ordinary dashboard, the second the psi
  // one, which explains the numbers in the urls. The first and the last timestamp become start and
  // end.
  models::GenerateForecastGraph(*dashboards_, *data_store::FindSensor(mac), {{"1000", 3.0}, {"2000", 1.0}});
  ASSERT_EQ(dashboards_->calls.size(), 2u);
  const Json bar = {{"url", "/d/forecast-1"}, {"start", "1000"}, {"end", "2000"}};
  const Json psi = {{"url", "/d/forecast_psi-2"}, {"start", "1000"}, {"end", "2000"}};
  struct Case {
    Json body;
    Json expected;
  };
  // Only a JSON true chooses psi. The text "true" and the number 1 get the ordinary dashboard and
  // no error.
  const Case cases[] = {
      {Json::object(), bar},        {{{"psi", false}}, bar}, {{{"psi", "true"}}, bar},
      {{{"psi", 1}}, bar},          {{{"psi", true}}, psi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("admin-ui", path, c.body), (Json{{"status", "ok"}, {"body", c.expected}})) << c.body;
  }
  // Rows without a time range are still shown, with both keys missing from the reply.
  exec(R"(UPDATE "graphs" SET "start" = NULL, "end" = NULL WHERE "sensor_identifier" = $1)", {mac});
  EXPECT_EQ(ask("admin-ui", path), (Json{{"status", "ok"}, {"body", {{"url", "/d/forecast-1"}}}}));
  EXPECT_EQ(dashboards_->calls.size(), 2u) << "showing never makes a forecast dashboard";
}

// The time-series store itself (Debian's victoria-metrics), on port 8428 of
// a loopback address of this process, with a data folder of its own.
class timeSeriesStore {
 public:
  static std::unique_ptr<timeSeriesStore> Start() {
    // The constructor is private, so make_unique cannot be used here.
    auto store = std::unique_ptr<timeSeriesStore>(new timeSeriesStore());
    const unsigned pid = static_cast<unsigned>(getpid());
    // The port is fixed, so processes that run at the same time need different addresses; each
    // takes its own from its process id. An id of 70000 gives 101, 17 and 1 for the last three
    // parts. The final part lies between 1 and 250 and is thus never 0 or 255.
    store->host_ = fmt::format("127.{}.{}.{}", 100 + (pid >> 16) % 100, (pid >> 8) & 0xff, 1 + pid % 250);
    store->dir_ = std::filesystem::temp_directory_path() / core::test::UniqueName("victoria");
    std::filesystem::create_directories(store->dir_);
    const std::string listen = "-httpListenAddr=" + store->host_ + ":8428";
    const std::string data = "-storageDataPath=" + store->dir_.string();
    // The array holds plain pointers into the strings above, so those must live until the process
    // has been spawned. The call expects char* and a null at the end, hence the casts and the
    // nullptr.
    std::vector<char*> argv = {const_cast<char*>("victoria-metrics"), const_cast<char*>(listen.c_str()),
                               const_cast<char*>(data.c_str()), const_cast<char*>("-loggerLevel=ERROR"), nullptr};
    if (posix_spawnp(&store->pid_, "victoria-metrics", nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    // Waits for the process to answer, with 200 tries 100 ms apart, so for about 20 seconds or
    // longer. When it never does, returning null destroys the object, which stops the process and
    // removes its folder.
    for (int i = 0; i < 200; ++i) {
      if (store->get("/health")) return store;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  ~timeSeriesStore() {
    // The id is -1 until a process has been spawned, and kill() with -1 would signal every process
    // the user is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the process has ended, so that it no longer writes to the folder removed below
      // and does not stay behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The variant with an error code is used so that a folder that cannot be removed does not
    // throw out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Host() const { return host_; }

  // One point of `metric` labelled mqtt=<topic>, searchable at once.
  void Add(const std::string& metric, const std::string& topic) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json line = {{"metric", {{"__name__", metric}, {"mqtt", topic}}}, {"values", {1.5}}, {"timestamps", {now}}};
    auto sent = http::Send({.method = "POST", .url = url("/api/v1/import"), .body = line.dump()});
    // A failed connection has no status line, so the message falls back to the error's text.
    ASSERT_TRUE(sent && sent->status / 100 == 2) << (sent ? sent->statusLine : sent.message());
    // New points become visible to searches only after a while, so the store is told to make them
    // searchable now; otherwise Topics() could miss them.
    ASSERT_TRUE(get("/internal/force_flush"));
  }
  // The `mqtt` label of every stored series, sorted.
  std::vector<std::string> Topics() {
    // The pattern matches any metric name. Its braces and quotes have to be encoded to be part of
    // a url.
    auto body = get("/api/v1/series?match[]=" + http::PercentEncode(R"({__name__=~".+"})"));
    EXPECT_TRUE(body);
    std::vector<std::string> out;
    if (!body) return out;
    const Json found = Json::parse(*body);
    // Each entry is the metric's name, a blank and the topic, so two metrics under the same topic
    // remain two distinct entries.
    for (const auto& s : found["data"]) out.push_back(s.value("__name__", "") + " " + s.value("mqtt", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  timeSeriesStore() = default;
  std::string url(const std::string& path) const { return "http://" + host_ + ":8428" + path; }
  std::optional<std::string> get(const std::string& path) const {
    auto r = http::Send({.url = url(path)});
    // Any status from 200 to 299 counts as success, as the integer division gives 2 for each of
    // them.
    if (!r || r->status / 100 != 2) return std::nullopt;
    return r->body;
  }

  std::string host_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

class SensorSeriesTest : public SensorsServiceTest {
 protected:
  void SetUp() override {
    SensorsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = timeSeriesStore::Start();
    ASSERT_TRUE(store_) << "victoria-metrics did not start";
    // The host is part of the process-wide configuration and is set before the service starts,
    // since the address is known only once the store is running.
    config::Env.App.VictoriaHost = store_->Host();
    start();
  }
  void TearDown() override {
    // Cleared before the store is stopped, so that no later test is left with the address of a
    // process that is gone.
    config::Env.App.VictoriaHost.clear();
    store_.reset();
    SensorsServiceTest::TearDown();
  }
  // The label under which a sensor's points are stored. It contains the tool, so the same sensor
  // has a different topic after a move.
  static std::string topicOf(const std::string& tool, const std::string& sensor) {
    return "ts/tools/" + tool + "/sensors/" + sensor;
  }

  std::unique_ptr<timeSeriesStore> store_;
};

TEST_F(SensorSeriesTest, OnlyTheSeriesOfTheSensorsCurrentTopicAreDeleted) {
  const std::string tool = liveTool();
  const std::string mac = liveSensor(tool);
  const std::string loose = looseSensor();
  const std::string other = liveSensor(tool);
  store_->Add("mqtt_consumer_press", topicOf(tool, mac));
  store_->Add("mqtt_consumer_temp", topicOf(tool, mac));
  // The same sensor under another tool: the deletion goes by the whole topic and not by the
  // sensor's address alone, so this series has to stay.
  store_->Add("mqtt_consumer_press", topicOf(NextMac(), mac));  // an earlier tool's
  store_->Add("mqtt_consumer_press", topicOf(tool, other));
  store_->Add("mqtt_consumer_press", topicOf("00:00:00:00:00:00", loose));
  // The sensor's current topic, but a metric whose name does not start with mqtt_consumer_, so
  // this has to stay as well.
  store_->Add("cpu_usage_idle", topicOf(tool, mac));
  const auto before = store_->Topics();
  ASSERT_EQ(before.size(), 6u);

  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/delete_timeseries"),
            (Json{{"status", "ok"}, {"body", Json::object()}}));
  auto after = store_->Topics();
  // Of the six series only the press and temp values under the current topic are gone.
  EXPECT_EQ(after.size(), 4u);
  for (const auto& s : after) EXPECT_FALSE(s.starts_with("mqtt_consumer_") && s.ends_with(topicOf(tool, mac))) << s;

  // A sensor without a tool has its series under the placeholder address, and the deletion finds
  // that one too, which leaves three.
  EXPECT_EQ(ask("admin-ui", "sensors/" + loose + "/delete_timeseries")["status"], "ok");
  EXPECT_EQ(store_->Topics().size(), 3u);
  EXPECT_EQ(ask("user-ui", "sensors/" + other + "/delete_timeseries"),
            errorReply("forbidden", "user cannot delete_timeseries sensors"));
  // The forbidden request deleted nothing, so the other sensor's series is still among the three.
  EXPECT_EQ(store_->Topics().size(), 3u);
}

TEST_F(SensorSeriesTest, AFailedDeletionIsAServerError) {
  const std::string mac = looseSensor();
  // A sensor that reported under a tool identifier that is no MAC address.
  auto odd = data_store::FindSensor(mac);
  // The quote in it would end the topic inside a selector and the rest would match every series.
  // The identifier is therefore refused before any deletion is sent.
  odd->toolIdentifier = R"(x"} or {__name__=~".+)";
  data_store::StoreSensor(*odd);
  // A series that has nothing to do with the sensor; that it is still there afterwards shows that
  // the refusal came in time.
  store_->Add("mqtt_consumer_press", topicOf(NextMac(), NextMac()));
  auto refused = ask("admin-ui", "sensors/" + mac + "/delete_timeseries");
  EXPECT_EQ(refused["status"], "server_error");
  EXPECT_EQ(refused["body"]["errors"], "Could not delete timeseries");
  EXPECT_TRUE(Logged("Could not delete timeseries: not a MAC"));
  EXPECT_EQ(store_->Topics().size(), 1u);

  const std::string reachable = looseSensor();
  // Ends the process while the configured host still points to it, so the second deletion fails
  // because nobody answers. The reply is the same as for the refused identifier.
  store_.reset();
  auto down = ask("admin-ui", "sensors/" + reachable + "/delete_timeseries");
  EXPECT_EQ(down["status"], "server_error");
  EXPECT_EQ(down["body"]["errors"], "Could not delete timeseries");
}

}  // namespace
}  // namespace core::services
