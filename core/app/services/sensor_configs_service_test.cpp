/*
 * Runs the sensor configuration service against a scripted gateway and checks its replies, its
 * progress messages, the requests the gateway received and the stored options. A test calls
 * start() first and then sensor(), which puts a live sensor on a live tool and scripts its
 * readConfig answer; after that it replaces single gateway actions to provoke a refusal, silence
 * or a delay. SetUp makes the sessions behind the client names admin-ui and root-ui. A sensor's
 * marker can outlast the reply, so several tests wait with sensorReleased before they go on.
 */
#include "core/app/services/sensor_configs_service.h"

#include <gtest/gtest.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/models/sensor_options.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/helpers/timestamp.h"
#include "core/lib/ble_api/ble_api.h"

namespace core::services {
namespace {

using simulator::Script;
using test::Json;

// Uses the device's own key names. StatusLock and AdvertisementChannel37 are true here while
// validConfig() leaves both out, so the update test can tell a flag written as false from one
// carried over.
const Json kDeviceConfig = {
    {"WerkzeugId", "a0:b1:c2:ff:00:01"}, {"SerialNumber", 77}, {"SensorId", 3}, {"Name", "Old"}, {"XPos", 5},
    {"YPos", -2}, {"MeasurementCycle", 1.0}, {"TransmitCycle", 2.0}, {"TransmitStay", 9}, {"PressureWarning", 90.0},
    {"PressureAlarm", 120.0}, {"TemperatureWarning", 50.0}, {"TemperatureAlarm", 70.0}, {"StatusLock", true},
    {"OperatingHours", 11}, {"StatusMeasurement", true}, {"AdvertisementChannel37", true}};

// The article number, order number and firmware revision stand beside the configuration, not in
// it; the info action takes its three values from there and the name from the configuration.
Json readAnswer() {
  return {{"config", kDeviceConfig}, {"ArtikelNr", "A-1"}, {"BestellNr", "B-2"}, {"FirmwareRevision", "3.0"}};
}

// An update the service accepts, from which the tests spoil one field at a time. It uses the user
// interface's names: measurementInterval 0.5 reaches the device as MeasurementCycle 0.5.
Json validConfig() {
  return {{"name", "New"},        {"pressureWarning", 100}, {"pressureAlert", 50},
          {"temperatureWarning", 40}, {"measurementInterval", 0.5}, {"transmissionInterval", 5}};
}

// A refusal of the local gateway's sensor.
Json errorOf(const std::string& status, const std::string& text) {
  // Replies are compared as a whole with this value, so a missing gateways entry or an additional
  // field fails the test too.
  return Json{{"status", status}, {"gateways", {{"", 1}}}, {"body", {{"errors", text}}}};
}

class SensorConfigsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so the derived
    // one has to stop itself before it makes users and sessions.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = makeUser("admin@example.com", "password1", "admin");
    makeSession(admin_, "admin-ui", "web");
    makeSession(makeUser("root@example.com", "password1", "super_admin"), "root-ui", "web");
  }
  void TearDown() override {
    // The service is null when a test ended before start(). It is deregistered before the base
    // class takes down what the service's client needs.
    if (service_) service_->Deregister();
    // The timeout holds for the whole process and one test lowers it to a second; without this the
    // tests after it would run with the short one.
    ble_api::SetRequestTimeoutSeconds(mqtt_api::DefaultTimeoutSeconds);
    DeviceApiTest::TearDown();
  }
  // Sets the mode before the service is made, so the service finds it in place both when
  // constructed and when started.
  void start(const std::string& mode) {
    setMode(mode);
    service_ = SensorConfigsService(client());
    Start(*service_);
  }
  std::string sensor(const std::string& relay = "") {
    const std::string mac = liveSensor(liveTool(0, relay), relay);
    // Scripted for this sensor's resource alone. A test can later replace the answer for the same
    // resource, for instance with a busy status.
    gateway().On("kyv", "readConfig", Script{.body = readAnswer()}, "sensor/" + mac);
    return mac;
  }
  // Gives nothing both when the sensor has no row and when its row holds no maximum, so an empty
  // result does not tell the two apart.
  static std::optional<float> storedMaximum(const std::string& mac) {
    auto options = models::FindSensorOptions(mac);
    return options ? options->maxPressureWarning : std::nullopt;
  }

  models::User admin_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(SensorConfigsServiceTest, ShowAndInfoReadTheSensorThroughItsGateway) {
  start("standalone");
  const std::string mac = sensor();
  auto a = askWithProgress("admin-ui", "sensors/" + mac + "/config/show");
  EXPECT_EQ(a.reply["status"], "ok");
  EXPECT_EQ(a.reply["gateways"], (Json{{"", 1}}));
  EXPECT_EQ(a.reply["body"]["config"]["name"], "Old");
  EXPECT_EQ(a.reply["body"]["config"]["serialNumber"], 77);
  EXPECT_EQ(a.reply["body"]["config"]["pressureAlert"], 120.0);
  EXPECT_EQ(a.reply["body"]["options"], nullptr);
  EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"fetching_config"}));

  // Saved straight to the table after the first request; the next show has to pick it up, which
  // proves that the options are looked up anew for each request.
  models::SensorOptions options{.sensorIdentifier = mac, .maxPressureWarning = 130.0f};
  ASSERT_TRUE(models::SaveSensorOptions(options));
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/show")["body"]["options"],
            (Json{{"maxPressureWarning", 130.0}}));
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/info/show"),
            (Json{{"status", "ok"},
                  {"gateways", {{"", 1}}},
                  {"body",
                   {{"info", {{"articleNumber", "A-1"}, {"orderNumber", "B-2"}, {"firmwareRevision", "3.0"}}},
                    {"name", "Old"}}}}));
  auto requests = gateway().Requests();
  // Two shows and one info make three reads: the info action asks the sensor again instead of
  // reusing what show has just read.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.gateway + "|" + r.resource + "|" + r.action, "|sensor/" + mac + "|readConfig");
  }
  EXPECT_TRUE(sensorReleased(mac));
}

TEST_F(SensorConfigsServiceTest, InvalidUpdatesNeverReachTheSensor) {
  start("standalone");
  const std::string mac = sensor();
  // Leaves the options an empty object unless given, so a case about the configuration cannot fail
  // because of its options.
  auto with = [](Json config, Json options = Json::object()) { return Json{{"config", config}, {"options", options}}; };
  Json noWarning = validConfig();
  noWarning.erase("pressureWarning");
  Json longName = validConfig();
  // The text is 16 bytes long, a length the service refuses.
  longName["name"] = "sixteen-bytes-xx";
  Json emptyName = validConfig();
  emptyName["name"] = "";
  // With both pressures at 40 the accepted range of the maximum moves: 101 is refused here,
  // although 150 would pass with the pressures of validConfig().
  Json low = validConfig();
  low["pressureWarning"] = 40;
  low["pressureAlert"] = 40;
  struct Case {
    Json body;
    std::vector<std::string> configKeys;   // empty: errors.config null
    std::vector<std::string> optionKeys;   // empty: errors.options null
  };
  const Case cases[] = {
      {with(noWarning), {"pressureWarning"}, {}},
      {with(longName), {"name"}, {}},
      {with(emptyName), {"name"}, {}},
      {with(validConfig(), {{"maxPressureWarning", 99}}), {}, {"maxPressureWarning"}},
      {with(validConfig(), {{"maxPressureWarning", 201}}), {}, {"maxPressureWarning"}},
      {with(low, {{"maxPressureWarning", 101}}), {}, {"maxPressureWarning"}},
      {with(low, {{"maxPressureWarning", 39}}), {}, {"maxPressureWarning"}},
  };
  // Lists the fields that have an error. Null gives an empty list, and so would an empty object,
  // which is why the loop checks for null separately.
  auto keys = [](const Json& errors) {
    std::vector<std::string> out;
    if (errors.is_object()) for (const auto& [k, v] : errors.items()) out.push_back(k);
    return out;
  };
  for (const auto& c : cases) {
    auto a = askWithProgress("admin-ui", "sensors/" + mac + "/config/update", c.body);
    EXPECT_EQ(a.reply["status"], "bad_request") << c.body;
    const Json& errors = a.reply["body"]["errors"];
    EXPECT_EQ(keys(errors["config"]), c.configKeys) << c.body;
    EXPECT_EQ(keys(errors["options"]), c.optionKeys) << c.body;
    // The presence check comes first, because reading an absent key of a const Json is not
    // allowed.
    EXPECT_TRUE(errors.contains("virtualTool") && errors["virtualTool"].is_null()) << c.body;
    EXPECT_EQ(c.configKeys.empty(), errors["config"].is_null()) << c.body;
    // A body refused in validation is answered without a gateways entry, unlike the refusals that
    // follow once the sensor is to be read or written.
    EXPECT_FALSE(a.reply.contains("gateways"));
    EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"validating"}));
  }
  // A value of the wrong type stops the decoding, so errors is one text here and not an object
  // with a part for each section.
  auto undecodable = ask("admin-ui", "sensors/" + mac + "/config/update", {{"config", {{"name", 5}}}});
  EXPECT_EQ(undecodable["status"], "bad_request");
  EXPECT_TRUE(undecodable["body"]["errors"].is_string());
  // Has to stand before the accepted updates below, which do reach the gateway.
  EXPECT_TRUE(gateway().Requests().empty());
  const std::string path = "sensors/" + mac + "/config/update";
  // Both ends of the range are accepted: with a warning of 100, the values 100 and 200 pass while
  // 99 and 201 were refused above.
  for (double max : {100.0, 200.0}) {
    EXPECT_EQ(ask("admin-ui", path, with(validConfig(), {{"maxPressureWarning", max}}))["status"], "ok") << max;
    // The sensor is marked busy until the write's task ends, after its reply.
    EXPECT_TRUE(sensorReleased(mac));
  }
  // The counterpart of the refused 101: at pressures of 40 a maximum of 100 is still accepted.
  EXPECT_EQ(ask("admin-ui", path, with(low, {{"maxPressureWarning", 100}}))["status"], "ok");
  EXPECT_TRUE(sensorReleased(mac));
  // SetUp makes no session for this client, so even a valid body is answered unauthorized.
  EXPECT_EQ(ask("plain", "sensors/" + mac + "/config/update", with(validConfig()))["status"], "unauthorized");
}

TEST_F(SensorConfigsServiceTest, UpdateWritesTheReadConfigurationWithTheChangesThenTheOptions) {
  start("standalone");
  const std::string mac = sensor();
  Json body = {{"config", validConfig()}, {"options", {{"maxPressureWarning", 150}}}};
  auto a = askWithProgress("admin-ui", "sensors/" + mac + "/config/update", body);
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"gateways", {{"", 1}}}, {"body", Json::object()}}));
  EXPECT_EQ(statuses(a.progress), (std::vector<std::string>{"validating", "fetching_config", "configuring"}));
  auto requests = gateway().Requests();
  // An update reads before it writes, so the first request is the readConfig and the second
  // carries the merged configuration.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].action, "writeConfig");
  const Json& written = requests[1].body["config"];
  // Starts from what the device reported, so fields the user cannot send, such as XPos 5 and
  // TransmitStay 9, must come back unchanged. The update then replaces the edited ones and adds
  // User and DateChanged.
  Json expected = kDeviceConfig;
  expected.update(Json{{"Name", "New"}, {"PressureWarning", 100.0}, {"PressureAlarm", 50.0},
                       {"TemperatureWarning", 40.0}, {"MeasurementCycle", 0.5}, {"TransmitCycle", 5.0},
                       {"StatusLock", false}, {"AdvertisementChannel37", false}, {"User", admin_.Identifier()},
                       {"DateChanged", helpers::LocalDate()}});
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(written[key], value) << key;
  EXPECT_EQ(storedMaximum(mac), 150.0f);
  // An update without options does not keep the old maximum: the 150 stored above is cleared.
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/update", {{"config", validConfig()}})["status"], "ok");
  EXPECT_EQ(storedMaximum(mac), std::nullopt);
  EXPECT_TRUE(sensorReleased(mac));
}

TEST_F(SensorConfigsServiceTest, FailedReadsAndWritesLeaveOptionsAndMarkersAsTheyWere) {
  start("standalone");
  const std::string mac = sensor();
  models::SensorOptions options{.sensorIdentifier = mac, .maxPressureWarning = 120.0f};
  ASSERT_TRUE(models::SaveSensorOptions(options));
  Json body = {{"config", validConfig()}, {"options", {{"maxPressureWarning", 180}}}};
  const std::string path = "sensors/" + mac + "/config/update";
  // The gateway's busy status becomes a busy reply, while another failure status becomes a server
  // error that names it.
  gateway().On("kyv", "writeConfig", Script{.status = "err_kyv_busy"});
  EXPECT_EQ(ask("admin-ui", path, body), errorOf("busy", "BLE service is busy"));
  gateway().On("kyv", "writeConfig", Script{.status = "err_kyv_write"});
  EXPECT_EQ(ask("admin-ui", path, body), errorOf("server_error", "service responded with status 'err_kyv_write'"));
  // Both refused updates asked for 180, yet the row still holds the 120 saved at the start.
  EXPECT_EQ(storedMaximum(mac), 120.0f);
  EXPECT_TRUE(sensorReleased(mac));

  // A failed read is reported as a configuration that was not found, even if the gateway only said
  // it was busy; the same status on a write gives busy.
  gateway().On("kyv", "readConfig", Script{.status = "err_kyv_busy"}, "sensor/" + mac);
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/show"),
            errorOf("not_found", "Could not find sensor config '" + mac + "'"));
  EXPECT_TRUE(sensorReleased(mac));

  // A marker of another activity blocks reading and writing alike. The test set it by hand, so it
  // has to remove it by hand too.
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), mac, models::Activity{.name = "stress"}));
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/show"), errorOf("busy", "device is busy"));
  EXPECT_EQ(ask("admin-ui", path, body), errorOf("busy", "device is busy"));
  broadcasts::RemoveSensorActivity(std::string(), mac);
  EXPECT_EQ(storedMaximum(mac), 120.0f);
}

TEST_F(SensorConfigsServiceTest, TimedOutReadsAndWritesAnswerAndReleaseTheSensor) {
  // Shortens the wait for the silent gateway to one second; TearDown restores the default.
  ble_api::SetRequestTimeoutSeconds(1);
  start("standalone");
  const std::string mac = sensor();
  models::SensorOptions options{.sensorIdentifier = mac, .maxPressureWarning = 120.0f};
  ASSERT_TRUE(models::SaveSensorOptions(options));
  const Json body = {{"config", validConfig()}, {"options", {{"maxPressureWarning", 180}}}};
  const std::string path = "sensors/" + mac + "/config/update";

  // The read still succeeds, so the update gets as far as its write and waits there. The write is
  // never confirmed, hence the maximum of 180 must not be stored.
  gateway().On("kyv", "writeConfig", Script{.silent = true});
  EXPECT_EQ(ask("admin-ui", path, body), errorOf("server_error", mqtt_api::kRequestTimedOut));
  EXPECT_EQ(storedMaximum(mac), 120.0f);
  EXPECT_TRUE(sensorReleased(mac));

  // Now the read is silent as well, and the update fails at its first step with the same answer as
  // a show.
  gateway().On("kyv", "readConfig", Script{.silent = true}, "sensor/" + mac);
  for (const std::string& p : {"sensors/" + mac + "/config/show", path}) {
    EXPECT_EQ(ask("admin-ui", p, p == path ? body : Json::object()),
              errorOf("not_found", "Could not find sensor config '" + mac + "'"))
        << p;
    // Without this wait the second path could meet the first one's marker and be answered busy.
    EXPECT_TRUE(sensorReleased(mac));
  }
  EXPECT_EQ(storedMaximum(mac), 120.0f);
}

TEST_F(SensorConfigsServiceTest, ASensorBeingWrittenIsBusyForEveryOtherRequest) {
  start("standalone");
  const std::string mac = sensor();
  // Holds the write open for two seconds, long enough to send the two competing requests while the
  // sensor is marked.
  gateway().On("kyv", "writeConfig", Script{.delay = std::chrono::seconds(2)});
  const std::string path = "sensors/" + mac + "/config/update";
  // Sends without waiting for the reply, which repliesOn() collects further down.
  auto writing = sendAll({{"admin-ui", path, {{"config", validConfig()}}}});
  auto writes = [&] {
    std::size_t n = 0;
    for (const auto& r : gateway().Requests()) n += r.action == "writeConfig";
    return n;
  };
  // Once the write has arrived the sensor is surely marked as being configured; asking earlier
  // could hit the time before the marker is set.
  ASSERT_TRUE(eventually([&] { return writes() == 1; }));
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/show"), errorOf("busy", "device is busy"));
  EXPECT_EQ(ask("admin-ui", path, {{"config", validConfig()}}), errorOf("busy", "device is busy"));
  EXPECT_EQ(repliesOn(writing).front()["status"], "ok");
  // The refused update sent nothing: the only write is the one that was already running.
  EXPECT_EQ(writes(), 1u);
  EXPECT_TRUE(sensorReleased(mac));
}

TEST_F(SensorConfigsServiceTest, CloudReadsThroughTheRelayGateway) {
  start("cloud");
  const std::string mac = sensor("gw-7");
  auto reply = ask("root-ui", "sensors/" + mac + "/config/show");
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["gateways"], (Json{{"gw-7", 1}}));
  ASSERT_EQ(gateway().Requests().size(), 1u);
  EXPECT_EQ(gateway().Requests()[0].gateway, "gw-7");
  EXPECT_EQ(ask("root-ui", "sensors/" + mac + "/config/update", {{"config", validConfig()}})["gateways"],
            (Json{{"gw-7", 1}}));
  // The last request is the update's write, so reading and writing both go through the gateway
  // that relays the sensor.
  EXPECT_EQ(gateway().Requests().back().gateway, "gw-7");

  // No live sensor has this address, so there is no relay gateway to name and the reply comes
  // without a gateways entry.
  const std::string unheard = NextMac();
  EXPECT_EQ(ask("root-ui", "sensors/" + unheard + "/config/show"),
            (Json{{"status", "not_found"}, {"body", {{"errors", "Could not find sensor config '" + unheard + "'"}}}}));
  // In cloud mode the admin's session alone does not open this sensor, whereas the super_admin
  // above may use it.
  EXPECT_EQ(ask("admin-ui", "sensors/" + mac + "/config/show")["status"], "forbidden");
  // One read by the show plus a read and a write by the update; the unknown sensor and the
  // forbidden request add none.
  EXPECT_EQ(gateway().Requests().size(), 3u);
}

}  // namespace
}  // namespace core::services
