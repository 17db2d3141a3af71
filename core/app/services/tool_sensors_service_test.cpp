/*
 * Runs the tool sensors service against a real broker and store, with a recording engine in place
 * of the one that switches devices. A test starts the service in one mode, sends requests as some
 * client, and compares the reply, the progress, the engine's calls and the recorded press modes.
 * For slim mode a second client plays the cloud: it takes the forwarded requests and publishes the
 * answers on which the service waits. The mode, the installed engine, the press-mode store and the
 * broker's retained messages outlast a single test, so TearDown has to put them back.
 */
#include "core/app/services/tool_sensors_service.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/services/press_mode_engine.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"
namespace core::services {
namespace {

using namespace std::chrono_literals;
using test::Json;

// Records every call; switching fails for the devices in `failing`.
class fakeEngine final : public PressModeEngine {
 public:
  Status EnablePressMode(const models::Tool& tool, const std::string& via, uint64_t by,
                         const std::string& gateway) override {
    // Long enough for a second start to arrive while this one records.
    std::this_thread::sleep_for(200ms);
    models::PressMode pm;
    pm.toolID = tool.macAddress;
    pm.initiatedVia = via;
    pm.initiatedBy = by;
    pm.gateway = gateway;
    // The service checks the store and not the engine, so a second start is refused only if the
    // press mode is really stored here.
    data_store::StorePressMode(pm);
    record("enable " + tool.macAddress + " via=" + via + " by=" + std::to_string(by) + " gateway=" + gateway);
    return {};
  }
  void DisablePressMode(const std::string& tool) override {
    data_store::RemovePressMode(tool);
    record("disable " + tool);
  }
  // The user and platform are left out of the record; the calls compared in the tests show just
  // the device and the direction.
  Status ToggleTool(const std::string& tool, bool on, uint64_t, const std::string&) override {
    return toggle(tool, on);
  }
  Status ToggleSensor(const std::string& sensor, bool on, uint64_t, const std::string&) override {
    return toggle(sensor, on);
  }
  // Follows the counting the service uses: the tool is device 1 and each sensor adds one, so three
  // sensors report 1 to 4 of 4. The devices show up as one recorded call, not as one per device.
  Json ToggleDevices(const std::string& tool, bool on, uint64_t user, const std::string& platform, bool context,
                     int tries, const ToggleProgress& progress) override {
    record("devices " + tool + " on=" + std::to_string(on) + " user=" + std::to_string(user) + " platform=" +
           platform + " context=" + std::to_string(context) + " tries=" + std::to_string(tries));
    auto sensors = data_store::GetSensors(tool);
    const int total = static_cast<int>(sensors.size()) + 1;
    // A device in the failing set is reported as false, and the sequence goes on.
    Json result = {{"tool", !failing.contains(tool)}};
    progress(1, total);
    int n = 1;
    for (const auto& s : sensors) {
      result[s.macAddress] = !failing.contains(s.macAddress);
      progress(++n, total);
    }
    return result;
  }
  // Recorded but without effect, so no background work outlives a test.
  void KeepPressModeActivated(const std::string& tool, uint64_t, const std::string&) override {
    record("keep " + tool);
  }

  std::vector<std::string> Calls() {
    // The service's tasks record calls while the test reads them, so a copy is taken under the
    // lock.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Not guarded by mu_: fill it before the request is sent.
  std::set<std::string> failing;

 private:
  Status toggle(const std::string& device, bool on) {
    record("toggle " + device + " on=" + std::to_string(on));
    if (failing.contains(device)) return Error{"no relay gateway available"};
    return {};
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ToolSensorsServiceTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = std::make_shared<fakeEngine>();
    // The service asks for the current engine on each request, so the engine can be set before the
    // service exists and replaced while it runs.
    SetPressModeEngine(engine_);
    user_ = makeUser("user@example.com", "password1", "default");
    makeSession(user_, "web-ui", "web");
  }
  void TearDown() override {
    // An empty retained message removes the one the broker keeps for the topic. This needs the
    // cloud client, so it comes before the reset.
    for (const auto& t : cleared_) {
      if (cloud_) cloud_->Publish(t, "", 1, true);
    }
    cloud_.reset();
    // Stops taking requests before the engine is removed, so none of them runs without one.
    if (service_) service_->Deregister();
    SetPressModeEngine(nullptr);
    std::vector<std::string> tools;
    // The identifiers are collected first and removed afterwards, so that the store is not changed
    // while it is being walked.
    data_store::EachPressMode([&](const models::PressMode& pm) {
      tools.push_back(pm.toolID);
      return true;
    });
    for (const auto& t : tools) data_store::RemovePressMode(t);
    DeviceApiTest::TearDown();
  }
  // Replaces the running service, if any.
  void start(const std::string& mode) {
    // Has to come before setMode(): the service looks up its routes by the current mode when it
    // unsubscribes too.
    if (service_) service_->Deregister();
    setMode(mode);
    service_ = ToolSensorsService(client());
    Start(*service_);
  }
  // Writes to the store directly, so the engine shows no call for this press mode.
  static void pressMode(const std::string& tool, const std::string& via) {
    models::PressMode pm;
    pm.toolID = tool;
    pm.initiatedVia = via;
    data_store::StorePressMode(pm);
  }
  static std::vector<double> percents(const std::vector<Json>& progress) {
    std::vector<double> out;
    // A message without a percentage reads -1, which no real progress gives.
    for (const auto& p : progress) out.push_back(p.value("percent", -1.0));
    return out;
  }

  // The cloud installation's side of the bridge, for the tests that need it.
  void connectCloud() {
    cloud_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("cloud"));
    ASSERT_TRUE(cloud_);
  }
  // Answers each forwarded request as the cloud installation does, through
  // the bridge: the press mode on start, "{}" on end, retained.
  void answerAsCloud() {
    ASSERT_TRUE(cloud_->Subscribe("evt2/press_mode_request/+", 1, [this](mqtt_client::Client& c,
                                                                          const mqtt_client::Delivery& d) {
      // The handler clears each request at its end, and that empty message comes back on this same
      // subscription. Without this line it would be parsed as JSON and throw.
      if (d.payload.empty()) return;
      // Recorded before the answer goes out, so once the service has replied, its request is in
      // the inbox.
      forwarded_.Add(d);
      // The last topic level is the tool.
      const std::string tool = d.topic.substr(d.topic.rfind('/') + 1);
      const bool on = Json::parse(d.payload).value("Activate", false);
      const std::string topic = "gateways/local/press_mode/" + tool;
      // Although it is published as retained, a client that is already subscribed gets it as a
      // live message, and only such a message confirms a request.
      c.Publish(topic, on ? Json{{"tool", tool}}.dump() : "{}", 1, true);
      c.Publish(d.topic, "", 1, true);
    }));
  }
  void retain(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(cloud_->Publish(topic, payload, 1, true));
    cleared_.push_back(topic);
  }

  std::shared_ptr<fakeEngine> engine_;
  std::shared_ptr<MQTTServiceMethods> service_;
  models::User user_;
  std::unique_ptr<mqtt_client::Client> cloud_;
  core::test::Inbox forwarded_;
  // Topics on which a retained message may be left; TearDown empties them if the cloud client was
  // connected.
  std::vector<std::string> cleared_;
};

TEST_F(ToolSensorsServiceTest, RefusalsComeBeforeAnyDeviceIsSwitched) {
  start("standalone");
  const std::string tool = liveTool(1);
  const std::string unknown = NextMac();
  struct Case {
    std::string path;
    Json body;
    Json expected;
  };
  const Json invalid = Refused("bad_request", "activate is invalid");
  // The text "true", the number 1 and a missing value are all refused: just a JSON boolean counts.
  // The last case has a valid body and fails on the tool's state.
  const Case cases[] = {
      {"tools/" + tool + "/activate", {{"activate", "true"}}, invalid},
      {"tools/" + tool + "/activate", Json::object(), invalid},
      {"tools/" + tool + "/set_press_mode", {{"activate", 1}}, invalid},
      {"tools/" + tool + "/set_press_mode", Json::object(), invalid},
      {"tools/" + unknown + "/activate", {{"activate", true}}, Refused("not_found", "Could not find tool " + unknown)},
      {"tools/" + unknown + "/sensor_options/show", Json::object(),
       Refused("not_found", "Could not find tool " + unknown)},
      {"tools/" + tool + "/set_press_mode", {{"activate", false}}, Refused("bad_request", "tool is not in press mode")},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("web-ui", c.path, c.body), c.expected) << c.path << " " << c.body;
  // The tool exists and the body is valid, so the missing session is the one reason to refuse.
  EXPECT_EQ(ask("nobody", "tools/" + tool + "/activate", {{"activate", true}}),
            Refused("unauthorized", "No active session found"));
  EXPECT_TRUE(engine_->Calls().empty());
  EXPECT_FALSE(data_store::PressModeActive(tool));
}

TEST_F(ToolSensorsServiceTest, SwitchingReportsEveryDeviceWithPercentProgress) {
  start("standalone");
  const std::string tool = liveTool(3);
  const auto sensors = data_store::GetSensors(tool);
  // The middle sensor fails, so the test also shows that the ones after it are still switched.
  engine_->failing.insert(sensors[1].macAddress);
  auto a = askWithProgress("web-ui", "tools/" + tool + "/activate", {{"activate", true}});
  Json body = {{"tool", true}};
  for (const auto& s : sensors) body[s.macAddress] = s.macAddress != sensors[1].macAddress;
  // The status stays "ok" although one device is false.
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"body", body}}));
  // Three sensors and the tool make four steps of 25 percent.
  EXPECT_EQ(percents(a.progress), (std::vector<double>{25, 50, 75, 100}));
  for (std::size_t i = 0; i < a.progress.size(); ++i) {
    EXPECT_EQ(a.progress[i]["status"], "activating");
    EXPECT_EQ(a.progress[i]["count"], i + 1);
  }
  std::vector<std::string> expected = {"toggle " + tool + " on=1"};
  for (const auto& s : sensors) expected.push_back("toggle " + s.macAddress + " on=1");
  // The tool comes first, then the sensors in the store's order, the failing one included.
  EXPECT_EQ(engine_->Calls(), expected);

  // Without sensors the tool is the only device, so the first message is already 1 of 1, or 100
  // percent.
  const std::string bare = liveTool(0);
  a = askWithProgress("web-ui", "tools/" + bare + "/activate", {{"activate", false}});
  EXPECT_EQ(a.reply, (Json{{"status", "ok"}, {"body", {{"tool", true}}}}));
  ASSERT_EQ(a.progress.size(), 1u);
  EXPECT_EQ(a.progress[0], (Json{{"status", "deactivating"}, {"count", 1}, {"percent", 100.0}}));
}

TEST_F(ToolSensorsServiceTest, SwitchingIsRefusedWhilePressModesStand) {
  start("standalone");
  const std::string inPress = liveTool(0);
  const std::string other = liveTool(0);
  pressMode(inPress, "web");
  // This tool has no press mode itself; the one on the other tool is enough to refuse switching it
  // on.
  EXPECT_EQ(ask("web-ui", "tools/" + other + "/activate", {{"activate", true}}),
            Refused("forbidden", "gateway already has press mode"));
  EXPECT_EQ(ask("web-ui", "tools/" + other + "/activate", {{"activate", false}})["status"], "ok");
  for (bool on : {true, false}) {
    // For the tool in press mode both checks would refuse a start, and the one for the whole
    // gateway comes first, so the message depends on the direction.
    EXPECT_EQ(ask("web-ui", "tools/" + inPress + "/activate", {{"activate", on}}),
              Refused("forbidden", on ? "gateway already has press mode" : "tool is in press mode"));
  }
  // Of the four requests just the one that was allowed reached the engine.
  EXPECT_EQ(engine_->Calls(), (std::vector<std::string>{"toggle " + other + " on=0"}));
}

TEST_F(ToolSensorsServiceTest, PressModeIsRecordedBeforeSwitchingAndEndedBeforeSwitchingOff) {
  start("standalone");
  const std::string tool = liveTool(3);
  const std::string id = std::to_string(user_.id);
  // The gateway in the body has no meaning in standalone mode: the recorded call below shows an
  // empty one.
  auto a = askWithProgress("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", true}, {"gateway", "gw-x"}});
  ASSERT_EQ(a.reply["status"], "ok") << a.reply;
  // The tool and its three sensors.
  EXPECT_EQ(a.reply["body"].size(), 4u);
  EXPECT_EQ(percents(a.progress), (std::vector<double>{25, 50, 75, 100}));
  // The last call, "keep", is made after the reply is sent, so it may not be there yet; this polls
  // for up to 1000 x 10 ms = 10 s.
  for (int i = 0; i < 1000 && engine_->Calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_->Calls(),
            (std::vector<std::string>{"enable " + tool + " via=web by=" + id + " gateway=",
                                      "devices " + tool + " on=1 user=" + id + " platform=web context=1 tries=6",
                                      "keep " + tool}));
  EXPECT_EQ(ask("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", true}}),
            Refused("bad_request", "tool is already in press mode"));

  a = askWithProgress("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", false}});
  EXPECT_EQ(a.reply["status"], "ok");
  EXPECT_EQ(a.progress.front()["status"], "deactivating");
  EXPECT_FALSE(data_store::PressModeActive(tool));
  auto calls = engine_->Calls();
  // The three calls of the start plus "disable" and "devices". Ending a press mode makes no "keep"
  // call, and the refused second start made no call at all.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "disable " + tool);

  // Stored directly, as a request from this client would be recorded as "web".
  pressMode(tool, "keyswitch");
  EXPECT_EQ(ask("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", false}}),
            Refused("key_switch", "cannot override keyswitch"));
  EXPECT_TRUE(data_store::PressModeActive(tool));
  // Still five, so the refused request did not reach the engine.
  EXPECT_EQ(engine_->Calls().size(), 5u);
}

TEST_F(ToolSensorsServiceTest, TwoSimultaneousStartsRunOneSwitchingSequence) {
  start("standalone");
  const std::string tool = liveTool(1);
  makeSession(makeUser("second@example.com", "password1", "default"), "second-ui", "web");
  // Both requests go out together. The first holds the tool's lock for the 200 ms that the engine
  // takes to record, and the second then finds the press mode stored.
  auto replies = askAll({{"web-ui", "tools/" + tool + "/set_press_mode", {{"activate", true}}},
                         {"second-ui", "tools/" + tool + "/set_press_mode", {{"activate", true}}}});
  // Either user may come first, so the replies are compared without regard to order.
  std::multiset<std::string> statuses = {replies[0]["status"], replies[1]["status"]};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"bad_request", "ok"}));
  int enables = 0;
  for (const auto& c : engine_->Calls()) enables += c.starts_with("enable ");
  // The replies alone would not show a second recording, so the engine's calls are counted too.
  EXPECT_EQ(enables, 1);
}

TEST_F(ToolSensorsServiceTest, OpcUaSessionStartsAsItsUser) {
  start("standalone");
  const std::string tool = liveTool(0);
  auto opc = makeUser("opc@example.com", "password1", "default");
  const std::string clientId = "varrow-4242-ns=1;i=5001";
  makeSession(opc, clientId, "opcua");
  EXPECT_EQ(ask(clientId, "tools/" + tool + "/set_press_mode", {{"activate", true}})["status"], "ok");
  // The session's platform becomes the way of starting and its user the one who started, while the
  // gateway stays empty outside cloud mode.
  EXPECT_EQ(engine_->Calls().front(), "enable " + tool + " via=opcua by=" + std::to_string(opc.id) + " gateway=");
}

// Where the modes differ for an OPC UA session: switching is refused while
// any press mode stands only in standalone mode, and a slim installation
// hands the press mode to the cloud under the session's user (a cloud one
// answers varrow's bodies "gateway is invalid", see the transcripts).
TEST_F(ToolSensorsServiceTest, OpcUaSessionRequestsInEachMode) {
  auto factory = models::test::MakeFactory("F");
  auto location = models::test::MakeLocation("L", factory.id);
  models::test::MakeGateway("gw-1", location.id);
  auto opc = makeUser("opc@example.com", "password1", "default");
  // Binds the user to the location of gw-1, which relays the tool, so that the cloud case is not
  // refused for lack of rights.
  exec("INSERT INTO user_locations (user_id, location_id, created_at, updated_at) VALUES ($1, $2, now(), now())",
       {std::to_string(opc.id), std::to_string(location.id)});
  const std::string clientId = "varrow-4242-ns=1;i=5002";
  makeSession(opc, clientId, "opcua");
  const std::string tool = liveTool(0, "gw-1");
  // Both slim cases leave a retained answer on this topic.
  cleared_.push_back("gateways/local/press_mode/" + tool);
  // Stands on another tool on purpose: it blocks switching on in standalone mode but not in cloud
  // mode.
  pressMode(liveTool(0, "gw-1"), "web");
  ASSERT_NO_FATAL_FAILURE(connectCloud());
  answerAsCloud();
  const auto trigger = [&](bool on) { return Json{{"InitiatedVia", "opcua"}, {"InitiatedBy", opc.id}, {"Activate", on}}; };
  struct Case {
    std::string mode;
    std::string action;
    bool activate;
    Json expected;
    std::vector<std::string> calls;  // of the engine
    Json forwarded;                  // to the cloud; null for none
  };
  const Case cases[] = {
      {"standalone", "activate", true, Refused("forbidden", "gateway already has press mode"), {}, nullptr},
      {"cloud", "activate", true, {{"status", "ok"}, {"body", {{"tool", true}}}}, {"toggle " + tool + " on=1"},
       nullptr},
      {"slim", "set_press_mode", true, {{"status", "ok"}, {"body", Json::object()}}, {}, trigger(true)},
      {"slim", "set_press_mode", false, {{"status", "ok"}, {"body", Json::object()}}, {}, trigger(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.action + (c.activate ? " on" : " off"));
    // Each case replaces the service, while the engine and the inbox live on and keep what earlier
    // cases recorded. The counts taken below mark where this case begins.
    start(c.mode);
    const std::size_t callsBefore = engine_->Calls().size();
    const std::size_t forwardedBefore = forwarded_.Items().size();
    EXPECT_EQ(ask(clientId, "tools/" + tool + "/" + c.action, {{"activate", c.activate}}), c.expected);
    const auto calls = engine_->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + callsBefore, calls.end()), c.calls);
    const auto forwarded = forwarded_.Items();
    // No wait is needed: the cloud side records a request before it answers, and the service
    // replies after that answer.
    ASSERT_EQ(forwarded.size(), forwardedBefore + (c.forwarded.is_null() ? 0 : 1));
    if (!c.forwarded.is_null()) {
      EXPECT_EQ(Json::parse(forwarded.back().payload), c.forwarded);
    }
  }
}

TEST_F(ToolSensorsServiceTest, WithoutAnEngineNothingClaimsASwitch) {
  start("standalone");
  // Takes out the engine that SetUp installed while the service is already running.
  SetPressModeEngine(nullptr);
  const std::string tool = liveTool(1);
  EXPECT_EQ(ask("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", true}}),
            Refused("server_error", kEngineUnavailable));
  // A refused start must not leave a record, or the tool would seem to be in press mode.
  EXPECT_FALSE(data_store::PressModeActive(tool));
  auto reply = ask("web-ui", "tools/" + tool + "/activate", {{"activate", true}});
  // Plain switching reports the missing engine per device and not as an error for the whole
  // request.
  EXPECT_EQ(reply["body"]["tool"], false);
  EXPECT_EQ(reply["body"][sensorsOf(tool)[0]], false);
}

TEST_F(ToolSensorsServiceTest, SensorOptionsListOnlySensorsWithStoredOptions) {
  start("standalone");
  const std::string tool = liveTool(2);
  auto sensors = data_store::GetSensors(tool);
  // 150.5 is exact in binary, so the float compares equal to the double in the expected JSON.
  models::SensorOptions options{.sensorIdentifier = sensors[0].macAddress, .maxPressureWarning = 150.5f};
  ASSERT_TRUE(models::SaveSensorOptions(options));
  // Stored without a maximum, so the sensor has to be listed with null and not left out.
  models::SensorOptions unset{.sensorIdentifier = sensors[1].macAddress};
  ASSERT_TRUE(models::SaveSensorOptions(unset));
  EXPECT_EQ(ask("web-ui", "tools/" + tool + "/sensor_options/show"),
            (Json{{"status", "ok"},
                  {"body",
                   {{sensors[0].macAddress, {{"serialNumber", sensors[0].serialNumber},
                                             {"options", {{"maxPressureWarning", 150.5}}}}},
                    {sensors[1].macAddress, {{"serialNumber", sensors[1].serialNumber},
                                             {"options", {{"maxPressureWarning", nullptr}}}}}}}}));
  EXPECT_EQ(ask("web-ui", "tools/" + liveTool(1) + "/sensor_options/show"),
            (Json{{"status", "ok"}, {"body", Json::object()}}));
}

TEST_F(ToolSensorsServiceTest, CloudTakesTheGatewayFromTheBody) {
  start("cloud");
  auto factory = models::test::MakeFactory("F");
  auto mine = models::test::MakeLocation("Mine", factory.id);
  auto theirs = models::test::MakeLocation("Theirs", factory.id);
  models::test::MakeGateway("gw-mine", mine.id);
  models::test::MakeGateway("gw-theirs", theirs.id);
  // The coupler is in the location the user is not bound to; it is used below to show that
  // "vellit" may name it all the same.
  models::FieldbusCoupler coupler{.identifier = "coupler-1", .name = "C", .locationID = theirs.id};
  ASSERT_TRUE(models::SaveFieldbusCoupler(coupler));
  exec("INSERT INTO user_locations (user_id, location_id, created_at, updated_at) VALUES ($1, $2, now(), now())",
       {std::to_string(user_.id), std::to_string(mine.id)});
  const std::string tool = liveTool(0, "gw-mine");
  const std::string path = "tools/" + tool + "/set_press_mode";
  const Json invalid = Refused("bad_request", "gateway is invalid");
  // A missing gateway, one that is not a text, a missing one when ending, and one that is not
  // registered all get the same answer.
  for (const Json& body : {Json{{"activate", true}}, Json{{"activate", true}, {"gateway", 5}},
                           Json{{"activate", false}}, Json{{"activate", true}, {"gateway", "gw-unknown"}}}) {
    EXPECT_EQ(ask("web-ui", path, body), invalid) << body;
  }
  // This gateway is registered, so the refusal is about the user's rights and not about the name.
  EXPECT_EQ(ask("web-ui", path, {{"activate", true}, {"gateway", "gw-theirs"}})["status"], "forbidden");
  EXPECT_TRUE(engine_->Calls().empty());

  // An empty gateway passes, unlike a missing one. The next request ends this press mode so that
  // the tool can be started again.
  EXPECT_EQ(ask("web-ui", path, {{"activate", true}, {"gateway", ""}})["status"], "ok");
  EXPECT_EQ(ask("web-ui", path, {{"activate", false}, {"gateway", ""}})["status"], "ok");
  EXPECT_EQ(ask("web-ui", path, {{"activate", true}, {"gateway", "gw-mine"}})["status"], "ok");
  EXPECT_EQ(data_store::FindPressMode(tool)->gateway, "gw-mine");
  // Ends the press mode the user started on gw-mine, although it names another device: the gateway
  // in the body is checked but not compared with the recorded one.
  EXPECT_EQ(ask("vellit", path, {{"activate", false}, {"gateway", "coupler-1"}})["status"], "ok");
  EXPECT_EQ(ask("vellit", path, {{"activate", true}, {"gateway", "coupler-1"}})["status"], "ok");
  // Unlike "vellit", this client name does not get through without a session.
  EXPECT_EQ(ask("opcua-client", path, {{"activate", true}}), Refused("unauthorized", "No active session found"));
  auto calls = engine_->Calls();
  // Searched for, as the calls of the earlier requests are in the list as well. A start by
  // "vellit" is recorded as "fieldbus" with user 0.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "enable " + tool + " via=fieldbus by=0 gateway=coupler-1"),
            calls.end());
}

// Starts in slim mode with the cloud client connected but silent; a test that wants answers calls
// answerAsCloud() itself.
class SlimDelegationTest : public ToolSensorsServiceTest {
 protected:
  void SetUp() override {
    ToolSensorsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start("slim");
    connectCloud();
  }
};

TEST_F(SlimDelegationTest, TheCloudsAnswerConfirmsStartAndEnd) {
  answerAsCloud();
  const std::string tool = liveTool(1);
  // The answers are retained, so the topic has to be emptied after the test.
  cleared_.push_back("gateways/local/press_mode/" + tool);
  const std::string path = "tools/" + tool + "/set_press_mode";
  EXPECT_EQ(ask("web-ui", path, {{"activate", true}}), (Json{{"status", "ok"}, {"body", Json::object()}}));
  // By now the retained answer of the start stands on the topic. It does not confirm the end,
  // which needs a live message with a cleared state.
  EXPECT_EQ(ask("web-ui", path, {{"activate", false}}), (Json{{"status", "ok"}, {"body", Json::object()}}));
  ASSERT_TRUE(forwarded_.WaitFor(2));
  auto items = forwarded_.Items();
  // The request carries the session's platform and user, so the cloud can record who started it.
  EXPECT_EQ(Json::parse(items[0].payload),
            (Json{{"InitiatedVia", "web"}, {"InitiatedBy", user_.id}, {"Activate", true}}));
  EXPECT_EQ(Json::parse(items[1].payload)["Activate"], false);
  EXPECT_TRUE(engine_->Calls().empty());
  // The start and the end were left to the cloud; nothing was recorded or switched here.
  EXPECT_FALSE(data_store::PressModeActive(tool));
}

TEST_F(SlimDelegationTest, NoAnswerAndAStaleRetainedStateTimeOut) {
  const Json timedOut = Refused("server_error", "Cloud request timed out");
  // The state that would confirm the request, left retained before it.
  for (bool activate : {true, false}) {
    SCOPED_TRACE(activate ? "start" : "end");
    // A new tool for each direction, so the retained state of one does not reach the other.
    const std::string tool = liveTool(0);
    // Has the content that would confirm the request. It arrives with the subscription and is
    // marked as retained, so it must be ignored.
    retain("gateways/local/press_mode/" + tool, activate ? Json{{"tool", tool}}.dump() : "{}");
    // Nothing answers here, so nothing clears the forwarded request either; TearDown does it.
    cleared_.push_back("evt2/press_mode_request/" + tool);
    // Each direction waits out the full 3 s before this answer comes.
    EXPECT_EQ(ask("web-ui", "tools/" + tool + "/set_press_mode", {{"activate", activate}}), timedOut);
  }
}

}  // namespace
}  // namespace core::services
