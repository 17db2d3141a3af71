/*
 * Drives the Bluetooth service client against simulated gateway services that record each request
 * and answer with scripted replies. One table of operations feeds both the test of the sent
 * requests and the test of a missing relay gateway; the tests after them script a reply first,
 * then call the client and look at what it made of it. Sensor lists come back on another thread,
 * so they are collected in a process-wide recorder that the test waits on. The last test needs no
 * services: it puts a lambda in the sender's place to see the time-out and the progress handler of
 * each request.
 */
#include "core/lib/ble_api/ble_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/app/helpers/timestamp.h"
#include "core/lib/cloud/testing/gateway_services_fixture.h"

namespace core::ble_api {
namespace {

using namespace std::chrono_literals;
using mqtt_api::Json;
using simulator::Script;

// A sensor and a tool with unlike addresses, so that a mix-up of the two shows in the resource or
// the body.
const std::string kSensor = "AA:BB:CC:00:00:01";
const std::string kTool = "11:22:33:00:00:01";

// What the configured sensors publisher was handed.
struct Published {
  // Guards `lists`: the publisher runs on the shared client's pool while the test's thread waits
  // or reads.
  std::mutex mu;
  std::condition_variable changed;
  // One entry per published list, in order of arrival; entries are not removed, so tests count
  // from the size they found.
  std::vector<std::pair<std::string, std::vector<models::ToolSensorConfig>>> lists;

  // Copies the tool and its sensors, as the references are only lent for the call.
  void Add(const std::string& tool, const std::vector<models::ToolSensorConfig>& sensors) {
    std::lock_guard lock(mu);
    lists.emplace_back(tool, sensors);
    changed.notify_all();
  }
  // Waits until `n` lists have arrived in total, not `n` more, and gives false after 10 s. The
  // predicate is tested before sleeping, so a list that came before the call is not missed.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return lists.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return lists.size();
  }
};

// Makes the recorder and installs it as the publisher at the first call only; lists answered
// before that are not recorded. It is not deleted, because the installed lambda keeps the plain
// pointer and a pool thread may still use it after the test has ended.
Published& published() {
  static Published* p = [] {
    auto* made = new Published();
    SetConfiguredSensorsPublisher([made](const std::string& tool, const auto& sensors) { made->Add(tool, sensors); });
    return made;
  }();
  return *p;
}

// The settings behind both the writeConfig and the addSensors rows. 0.1f widened to a double would
// print as 0.10000000149011612, so the addSensors row, which expects 0.1, also checks how a float
// gets into the body.
models::SensorConfig sensorConfig() {
  models::SensorConfig c;
  c.sensorIdentifier = kSensor;
  c.toolIdentifier = kTool;
  c.name = "Spring 1";
  c.measurementInterval = 0.1f;
  c.transmissionInterval = 2.5f;
  c.pressureWarning = 120;
  c.locked = true;
  return c;
}

// One operation against the services of the simulator.
struct Operation {
  std::string name;
  // Takes the client as an argument, so that one row can run through several gateways and through
  // none. Calls that give more than a status are reduced to their error here.
  std::function<Status(const ViaGateway&)> call;
  std::string resource;
  std::string action;
  Json body;  // without "DateChanged"
  Json reply = Json::object();
};

// Built afresh at each call. The expected bodies leave out "DateChanged", which the sending test
// adds to every row, but the two writeConfig rows need today's date inside their configuration as
// well.
std::vector<Operation> operations() {
  return {
      {"ActivateSensor", [](const ViaGateway& v) { return v.ActivateSensor(kSensor); }, "sensor/" + kSensor,
       "activate", Json::object()},
      {"DeactivateSensor", [](const ViaGateway& v) { return v.DeactivateSensor(kSensor); }, "sensor/" + kSensor,
       "deactivate", Json::object()},
      {"FetchSensorConfig", [](const ViaGateway& v) { return v.FetchSensorConfig(kSensor).error; },
       "sensor/" + kSensor, "readConfig", Json::object()},
      {"ConfigureSensor",
       [](const ViaGateway& v) {
         // ConfigureSensor changes the record it is given, so it needs a variable of its own and
         // cannot take the temporary.
         auto c = sensorConfig();
         return v.ConfigureSensor(c);
       },
       "sensor/" + kSensor, "writeConfig", [] {
         // The expected configuration goes through the same ToJson as the client's. This row
         // therefore checks the wrapping in "config" and the date set before sending, not the
         // names of the keys.
         auto c = sensorConfig();
         c.updatedAt = helpers::LocalDate();
         return Json{{"config", Json::parse(models::ToJson(c, models::Keys::kDevice))}};
       }()},
      {"ResetSensor", [](const ViaGateway& v) { return v.ResetSensor(kSensor, "jdoe"); }, "sensor/" + kSensor,
       "factoryReset", Json{{"User", "jdoe"}}},
      {"UpdateSensorFirmware", [](const ViaGateway& v) { return v.UpdateSensorFirmware(kSensor, "QUJD").status(); },
       "sensor/" + kSensor, "updateFirmware", Json{{"file", "QUJD"}}},
      {"FetchToolConfig", [](const ViaGateway& v) { return v.FetchToolConfig(kTool).error; }, "tool/" + kTool,
       "readConfig", Json::object()},
      {"FetchFullToolConfig", [](const ViaGateway& v) { return v.FetchFullToolConfig(kTool).error; },
       "tool/" + kTool, "readFullConfig", Json::object()},
      {"ConfigureTool",
       [](const ViaGateway& v) {
         models::ToolConfig c;
         c.toolIdentifier = kTool;
         c.name = "Door left";
         return v.ConfigureTool(c).error;
       },
       "tool/" + kTool, "writeConfig", [] {
         models::ToolConfig c;
         c.toolIdentifier = kTool;
         c.name = "Door left";
         // Repeats what ConfigureTool does to its record before sending; without it the two
         // configurations would differ in their dates.
         c.Touch();
         return Json{{"config", Json::parse(models::ToJson(c, models::Keys::kDevice))}};
       }()},
      {"AssignSensors",
       [](const ViaGateway& v) {
         // One sensor with settings and one without: the second has to appear in "Sensors" as an
         // empty object and must not be dropped.
         return v.AssignSensors(kTool, "jdoe",
                                {{kSensor, BuildAssignSensorConfig(sensorConfig())}, {"AA:BB:CC:00:00:02", {}}});
       },
       "tool/" + kTool, "addSensors",
       Json::parse(R"({"User":"jdoe","Sensors":{"AA:BB:CC:00:00:01":{"SensorName":"Spring 1","MeasurementCycle":0.1,)"
                   R"("TransmitCycle":2.5,"StatusLock":true,"PressureWarning":120,"PressureAlarm":0,)"
                   R"("TemperatureWarning":0,"AdvertisementChannel37":false,"AdvertisementChannel38":false,)"
                   R"("AdvertisementChannel39":false},"AA:BB:CC:00:00:02":{}}})")},
      {"UnassignSensors",
       [](const ViaGateway& v) {
         // Serial numbers 9 and 4 are out of order on purpose: the body must hold [9,4], so
         // sorting them would fail. The row after this one removes no sensors and expects null,
         // not an empty array.
         models::Sensor a, b;
         a.serialNumber = 9;
         b.serialNumber = 4;
         return v.UnassignSensors(kTool, "jdoe", {a, b});
       },
       "tool/" + kTool, "removeSensors", Json{{"User", "jdoe"}, {"Sensors", {9, 4}}}},
      {"UnassignNoSensors", [](const ViaGateway& v) { return v.UnassignSensors(kTool, "jdoe", {}); },
       "tool/" + kTool, "removeSensors", Json{{"User", "jdoe"}, {"Sensors", nullptr}}},
      {"ActivateTool", [](const ViaGateway& v) { return v.ActivateTool(kTool); }, "tool/" + kTool, "activate",
       Json::object()},
      {"DeactivateTool", [](const ViaGateway& v) { return v.DeactivateTool(kTool); }, "tool/" + kTool, "deactivate",
       Json::object()},
      {"UpdateToolFirmware", [](const ViaGateway& v) { return v.UpdateToolFirmware(kTool, "RUZH").status(); },
       "tool/" + kTool, "updateFirmware", Json{{"file", "RUZH"}}},
      {"Version", [](const ViaGateway& v) { return v.Version().status(); }, "version", "show", Json::object()},
  };
}

class BleApiTest : public cloud::test::GatewayServicesTest {};

// Runs the whole table twice, so a request that ignored the chosen gateway would fail in one of
// the two rounds.
TEST_F(BleApiTest, EveryOperationSendsItsResourceActionAndBody) {
  // An empty name is still a gateway and must reach the services as ""; only nullopt stands for no
  // gateway.
  for (const std::optional<std::string>& gateway : {std::optional<std::string>(""), std::optional<std::string>("gw-4")}) {
    for (const auto& op : operations()) {
      // Forgets the requests of the operation before, so that exactly one is expected below.
      services().Reset();
      Status st = op.call(Via(gateway));
      EXPECT_TRUE(st) << op.name << ": " << st.message();
      auto got = services().Requests();
      ASSERT_EQ(got.size(), 1u) << op.name;
      EXPECT_EQ(got[0].gateway, *gateway) << op.name;
      EXPECT_EQ(got[0].service, "kyv") << op.name;
      EXPECT_EQ(got[0].resource, op.resource) << op.name;
      EXPECT_EQ(got[0].action, op.action) << op.name;
      Json body = op.body;
      // Added to each row, even where the body is otherwise empty, as for the version query.
      body["DateChanged"] = helpers::LocalDate();
      const Json envelope = {{"body", body}};
      // Compared as text, which also fixes the form of the numbers. For "activate" the whole
      // payload is {"body":{"DateChanged":"..."}} with today's date.
      EXPECT_EQ(got[0].payload, envelope.dump()) << op.name;
    }
  }
}

TEST_F(BleApiTest, NoRelayGatewayFailsEveryOperation) {
  for (const auto& op : operations()) {
    EXPECT_EQ(op.call(Via(std::nullopt)).message(), cloud::kNoRelayGateway) << op.name;
  }
  // The error alone would not show that nothing went out; the refusal has to come before any
  // request is sent.
  EXPECT_TRUE(services().Requests().empty());
}

TEST_F(BleApiTest, BusyAndOtherStatuses) {
  // Without a resource the script answers this action for any device; the tests of the
  // configurations name one to tell sensor and tool apart.
  services().On("kyv", "activate", Script{.status = kBusyStatus});
  Status busy = Via("").ActivateSensor(kSensor);
  EXPECT_TRUE(IsBusy(busy));
  EXPECT_EQ(busy.message(), "BLE service is busy");
  // Takes the place of the busy script for the same action. An unknown status must come back in
  // the error's text and not be taken for a busy service.
  services().On("kyv", "activate", Script{.status = "err_kyv_unknown"});
  Status other = Via("gw-1").ActivateSensor(kSensor);
  EXPECT_FALSE(IsBusy(other));
  EXPECT_EQ(other.message(), "service responded with status 'err_kyv_unknown'");
  // A success carries no error and must not count as busy either.
  EXPECT_FALSE(IsBusy(Status()));
}

TEST_F(BleApiTest, ReadConfigurationsAndDeviceInformation) {
  // The reply names a tool but no sensor, so the sensor's identifier has to come from the request.
  // The lower-case "pressurewarning" must still fill the pressure warning with 100. The device
  // information stands beside "config", not inside it.
  services().On("kyv", "readConfig",
                Script{.body = Json::parse(R"({"config":{"WerkzeugId":"11:22:33:00:00:09","Name":"S7",)"
                                           R"("MeasurementCycle":1.5,"SerialNumber":77,"pressurewarning":100},)"
                                           R"("ArtikelNr":"A-1","BestellNr":"B-2","FirmwareRevision":"3.0"})")},
                "sensor/" + kSensor);
  auto sensor = Via("").FetchSensorConfig(kSensor);
  ASSERT_TRUE(sensor.error) << sensor.error.message();
  EXPECT_EQ(sensor.config.sensorIdentifier, kSensor);
  EXPECT_EQ(sensor.config.toolIdentifier, "11:22:33:00:00:09");
  EXPECT_EQ(sensor.config.name, "S7");
  EXPECT_FLOAT_EQ(sensor.config.measurementInterval, 1.5f);
  EXPECT_EQ(sensor.config.serialNumber, 77u);
  EXPECT_FLOAT_EQ(sensor.config.pressureWarning, 100);
  EXPECT_EQ(sensor.info.articleNumber, "A-1");
  EXPECT_EQ(sensor.info.orderNumber, "B-2");
  EXPECT_EQ(sensor.info.firmwareRevision, "3.0");

  // The tool's identifier is the one asked for, whatever the reply says.
  services().On("kyv", "readConfig",
                Script{.body = Json::parse(R"({"config":{"WerkzeugId":"00:00:00:00:00:01","TeileName":"Door"}})")},
                "tool/" + kTool);
  auto tool = Via("gw-2").FetchToolConfig(kTool);
  ASSERT_TRUE(tool.error) << tool.error.message();
  EXPECT_EQ(tool.config.toolIdentifier, kTool);
  EXPECT_EQ(tool.config.name, "Door");

  // Without "config": an empty configuration but for the identifier.
  services().On("kyv", "readConfig", Script{.body = Json::parse(R"({"ArtikelNr":"A-9"})")}, "sensor/" + kSensor);
  auto bare = Via("").FetchSensorConfig(kSensor);
  // A missing "config" is no error: the record keeps its defaults, and the information is still
  // read from the top of the body.
  ASSERT_TRUE(bare.error) << bare.error.message();
  EXPECT_EQ(bare.config.sensorIdentifier, kSensor);
  EXPECT_EQ(bare.config.name, "");
  EXPECT_EQ(bare.info.articleNumber, "A-9");

  // A configuration of the wrong shape is reported; the information still comes.
  services().On("kyv", "readConfig", Script{.body = Json::parse(R"({"config":{"Name":5},"ArtikelNr":"A-3"})")},
                "sensor/" + kSensor);
  auto wrong = Via("").FetchSensorConfig(kSensor);
  // The name is a number where a text belongs, so the error comes from decoding although the
  // request itself succeeded.
  EXPECT_FALSE(wrong.error);
  EXPECT_EQ(wrong.info.articleNumber, "A-3");
}

TEST_F(BleApiTest, WrittenToolConfigurationIsTheReply) {
  // The writeConfig reply is the configuration itself at the top of the body, whereas readConfig
  // wraps it in "config".
  services().On("kyv", "writeConfig",
                Script{.body = Json::parse(R"({"WerkzeugId":"99:99:99:99:99:99","TeileName":"Stored","SCnt":3})")});
  models::ToolConfig config;
  config.toolIdentifier = kTool;
  config.name = "Asked";
  auto written = Via("").ConfigureTool(config);
  ASSERT_TRUE(written.error) << written.error.message();
  EXPECT_EQ(config.updatedAt, helpers::LocalDate());  // the caller's record is touched
  // The identifier asked for wins over the 99:... of the reply, while the name and the sensor
  // count are the reply's, not those sent.
  EXPECT_EQ(written.config.toolIdentifier, kTool);
  EXPECT_EQ(written.config.name, "Stored");
  EXPECT_EQ(written.config.sensorCount, 3);
}

TEST_F(BleApiTest, FirmwareRevisionAndVersionTexts) {
  // One body serves both actions, each reading its own key. A number is treated differently by the
  // two: 42 as the revision gives an empty text, 7 as the version gives "7". A missing version
  // gives "<nil>", a missing revision an empty text.
  struct Case {
    Json body;
    std::string revision;
    std::string version;
  } cases[] = {
      {Json::parse(R"({"FirmwareRevision":"4.2","kyv_version":"1.2.3"})"), "4.2", "1.2.3"},
      {Json::parse(R"({"FirmwareRevision":42,"kyv_version":7})"), "", "7"},
      {Json::object(), "", "<nil>"},
  };
  for (const auto& c : cases) {
    services().On("kyv", "updateFirmware", Script{.body = c.body});
    services().On("kyv", "show", Script{.body = c.body});
    auto revision = Via("").UpdateSensorFirmware(kSensor, "QUJD");
    ASSERT_TRUE(revision.ok()) << revision.message();
    EXPECT_EQ(*revision, c.revision);
    auto version = Via("").Version();
    ASSERT_TRUE(version.ok()) << version.message();
    EXPECT_EQ(*version, c.version);
  }
}

TEST_F(BleApiTest, SensorListsOfTheToolArePublished) {
  // Fetched before the first request, since this call installs the publisher.
  auto& pub = published();
  // The recorder outlives a single test, so all positions below are relative to this count.
  const std::size_t before = pub.Count();
  services().On("kyv", "readFullConfig",
                Script{.body = Json::parse(R"({"config":{"TeileName":"Door"},"sensors":[{"SNr":5,"SensorName":"a"},)"
                                           R"({"SNr":6,"SensorName":"b"}],"FirmwareRevision":"1.1"})")});
  auto full = Via("").FetchFullToolConfig(kTool);
  ASSERT_TRUE(full.error) << full.error.message();
  EXPECT_EQ(full.config.config.toolIdentifier, kTool);
  EXPECT_EQ(full.config.config.name, "Door");
  ASSERT_EQ(full.config.sensors.size(), 2u);
  EXPECT_EQ(full.info.firmwareRevision, "1.1");
  // The list is handed over on a pool thread and may arrive after the call has returned, hence the
  // wait.
  ASSERT_TRUE(pub.WaitFor(before + 1));

  // A reply without "sensors" publishes an empty list.
  services().On("kyv", "addSensors", Script{.body = Json::object()});
  ASSERT_TRUE(Via("gw-3").AssignSensors(kTool, "jdoe", {{kSensor, std::nullopt}}));
  ASSERT_TRUE(pub.WaitFor(before + 2));

  // A failed request publishes nothing.
  services().On("kyv", "removeSensors", Script{.status = kBusyStatus});
  EXPECT_TRUE(IsBusy(Via("").UnassignSensors(kTool, "jdoe", {})));
  services().On("kyv", "readFullConfig", Script{.status = "err_kyv_failed"});
  EXPECT_FALSE(Via("").FetchFullToolConfig(kTool).error);
  // A later list arrives after the failed ones would have.
  services().On("kyv", "removeSensors", Script{.body = Json::parse(R"({"sensors":[{"SNr":8}]})")});
  // A successful removal, unlike the busy one above, publishes its list, which becomes the third.
  ASSERT_TRUE(Via("").UnassignSensors(kTool, "jdoe", {}));
  ASSERT_TRUE(pub.WaitFor(before + 3));
  // Held while the lists are read directly. Count and WaitFor take the same mutex, which is not
  // recursive, so neither may be called from here on.
  std::lock_guard lock(pub.mu);
  // WaitFor is content with more lists than asked for; the exact size shows that the two failed
  // requests added none, as one of them would make it `before` + 4.
  ASSERT_EQ(pub.lists.size(), before + 3);
  EXPECT_EQ(pub.lists[before].first, kTool);
  EXPECT_EQ(pub.lists[before].second.size(), 2u);
  EXPECT_TRUE(pub.lists[before + 1].second.empty());
  ASSERT_EQ(pub.lists[before + 2].second.size(), 1u);
  EXPECT_EQ(pub.lists[before + 2].second[0].serialNumber, 8u);
}

// What a sender was asked, without a broker.
struct Asked {
  int timeout = 0;
  // Whether a handler came with the request; the handler itself is not kept.
  bool progress = false;
};

TEST(BleApiSender, TimeOutsAndProgressPerOperation) {
  std::vector<Asked> asked;
  // Records the arguments and fails at once with a time-out, so no operation waits. The calls
  // below discard their results, because only what was asked matters here. The lambda refers to
  // `asked`, which must outlive the client.
  ViaGateway via([&](const std::string&, const std::string&, const std::string&, const Json&, int timeout,
                     mqtt_api::ProgressHandler onProgress) {
    asked.push_back({timeout, static_cast<bool>(onProgress)});
    return mqtt_api::Answer{{}, Error{mqtt_api::kRequestTimedOut}};
  });
  // Does nothing, yet makes a non-empty ProgressHandler, which is all the check looks at.
  auto handler = [](const mqtt_api::Progress&) {};
  // The 15 s rows hold only while RequestTimeoutSeconds has its default, so a test that shortens
  // it in the same process must restore it. Where `progress` is true without a handler from the
  // caller, the client subscribes with one of its own.
  struct Case {
    std::string name;
    std::function<void()> call;
    int timeout;
    bool progress;
  } cases[] = {
      {"activate", [&] { (void)via.ActivateSensor(kSensor); }, 15, true},
      {"readConfig", [&] { (void)via.FetchToolConfig(kTool); }, 15, true},
      {"readFullConfig", [&] { (void)via.FetchFullToolConfig(kTool); }, 5, true},
      {"factoryReset", [&] { (void)via.ResetSensor(kSensor, "u"); }, 15, true},
      {"removeSensors", [&] { (void)via.UnassignSensors(kTool, "u", {}); }, 15, true},
      {"addSensors without a handler", [&] { (void)via.AssignSensors(kTool, "u", {}); }, 15, false},
      {"addSensors with a handler", [&] { (void)via.AssignSensors(kTool, "u", {}, handler); }, 15, true},
      {"updateFirmware without a handler", [&] { (void)via.UpdateToolFirmware(kTool, "x"); }, 60, false},
      {"updateFirmware with a handler", [&] { (void)via.UpdateSensorFirmware(kSensor, "x", handler); }, 60, true},
      {"version", [&] { (void)via.Version(); }, 5, false},
  };
  for (const auto& c : cases) {
    // Leaves just the coming request to be looked at, so index 0 below belongs to this case.
    asked.clear();
    c.call();
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].timeout, c.timeout) << c.name;
    EXPECT_EQ(asked[0].progress, c.progress) << c.name;
  }
}

}  // namespace
}  // namespace core::ble_api
