// The press-mode engine, the key switch and the device switching against
// the real broker: the gateway services' stand-in answers the "kyv" and
// "ble" requests, and a reader sees the press-mode topics.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/data_store/tool_sensors.h"
#include "core/app/device_status/device_status.h"
#include "core/app/device_status/testing/stop_timers.h"
#include "core/app/device_status/timers.h"
#include "core/app/helpers/timestamp.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/key_switch.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/models/activity.h"
#include "core/app/models/key_switch.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/press_mode_io/press_mode_io.h"
#include "core/config/config.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/lib/gpio/gpio.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using broadcasts::test::NextMac;
using Json = nlohmann::json;
using broadcasts::test::Messages;
using simulator::Script;

// The status topic of the local gateway, whose name in a press mode is the empty string: "local"
// stands where the other gateways have their identifier.
constexpr const char* kLocalStatus = "gateways/local/press_mode_status";

// Polls every 20 ms until the condition holds. The last check after the deadline catches a
// condition that came true during the final sleep or during a slow call. A condition that does not
// come true costs the whole limit, so tests that expect nothing to happen sleep for a fixed time
// instead.
bool eventually(const std::function<bool()>& holds, seconds limit = 60s) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

class PressModeTest : public broadcasts::test::GatewayServicesTest {
 protected:
  void SetUp() override {
    GatewayServicesTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the rest would run on a half-built environment.
    if (HasFatalFailure()) return;
    config::Mode = *config::mode::Parse("standalone");
    // Status passes come every 300 ms to keep the tests short. The reactivation delay of 1860 s is
    // far longer than a test, so no reactivation adds to the counted "activate" requests; the two
    // reactivation tests set their own shorter delay.
    device_status::SetTimings({.statusPeriod = 300ms, .reactivationDelay = 1860s, .retryDelay = 10ms});
    endAllPressModes();
    gpio::Reset("");
    // The records are cleared last, so what the steps above have already sent or published does
    // not count in the test.
    services_->Reset();
    env().messages.Clear();
  }

  // The local status loop's last pass forgets the status, so the next test's
  // first status is published whatever it was.
  void TearDown() override {
    endAllPressModes();
    EXPECT_TRUE(eventually([] { return !broadcasts::HasStatusBroadcaster(""); }));
  }

  static void endAllPressModes() {
    // Returning true goes on to the next press mode; false would end the walk after the first.
    data_store::EachPressMode([](const models::PressMode& pm) {
      DisablePressMode(pm.toolID);
      return true;
    });
    // Both flags outlive a test. A KeySwitchActive left true would make the next test's
    // keySwitch(true) no change at all, and a KeySwitchListens left true would let a log-in tool
    // start a press mode.
    models::KeySwitchActive = false;
    KeySwitchListens = false;
  }

  // A stored tool with `sensors` new sensors.
  models::Tool tool(int sensors = 0, const std::string& action = "") {
    models::Tool t;
    t.macAddress = NextMac();
    t.sensorCount = static_cast<uint8_t>(sensors);
    t.action = action;
    t.timestamp = "2030-01-01T00:00:00Z";
    data_store::StoreTool(t);
    for (int i = 0; i < sensors; ++i) {
      models::Sensor s;
      // No reading time is set, and a sensor stored like this shows up as dead in the status.
      // Tests rely on that: tool(2) alone gives hasDeadSensor true, until a test stores a sensor
      // with a fresh timestamp.
      s.macAddress = NextMac();
      s.toolIdentifier = t.macAddress;
      data_store::StoreSensor(s);
      // The relation is stored from both sides: the sensor names its tool, and the tool lists the
      // sensor.
      data_store::AddToolSensor(t.macAddress, s.macAddress);
    }
    return t;
  }

  std::vector<simulator::ServiceRequest> requests(const std::string& service) {
    std::vector<simulator::ServiceRequest> out;
    for (auto& r : services_->Requests())
      if (r.service == service) out.push_back(r);
    return out;
  }

  // "<resource> <action>" of the service's requests, in arrival order.
  std::vector<std::string> calls(const std::string& service) {
    std::vector<std::string> out;
    for (const auto& r : requests(service)) out.push_back(r.resource + " " + r.action);
    return out;
  }

  std::size_t count(const std::string& service, const std::string& resource, const std::string& action) {
    std::size_t n = 0;
    // Adds 1 for a match and 0 otherwise. Requests count as they were received, whatever the
    // answer was, so six failed tries for one sensor count as 6.
    for (const auto& r : requests(service)) n += r.resource == resource && r.action == action;
    return n;
  }

  // The status payloads the reader saw, as JSON; an empty payload as null.
  std::vector<Json> statuses(const std::string& topic = kLocalStatus) {
    std::vector<Json> out;
    for (const auto& p : env().messages.Payloads(topic)) out.push_back(p.empty() ? Json() : Json::parse(p));
    return out;
  }

  Json firstStatus() {
    // Skips cleared statuses, which statuses() returns as null. Without any real status the result
    // is null too, so a comparison with an expected object fails instead of crashing.
    for (auto& s : statuses())
      if (!s.is_null()) return s;
    return Json();
  }

  bool statusCleared(const std::string& topic = kLocalStatus) {
    // Only the last message decides: a status published after a clearing makes this false again.
    // With no message at all the answer is false as well, so a wait on it cannot end before
    // something has arrived.
    auto all = statuses(topic);
    // Cloud mode clears with "{}".
    return !all.empty() && (all.back().is_null() || all.back() == Json::object());
  }

  void keySwitch(bool value) { env().Put(kKeySwitchTopic, Json{{"value", value}}.dump(), false); }

  void startKeySwitch() {
    StartMQTTJobs(*env().core);
    // The wait makes sure the listener has started before a test sends a key switch value; one
    // sent earlier could go by unheard. A failure here returns only from this helper, not from the
    // test.
    ASSERT_TRUE(env().log.WaitFor("Starting keyswitch listener."));
  }

  simulator::GatewayServices& services() { return *services_; }
};

data_store::PressModeTrigger trigger(bool activate, const std::string& via = "web", uint64_t by = 5,
                                     const std::string& gateway = "") {
  // The defaults describe user 5 switching from the web on the local gateway, which is what the
  // expected press-mode message of the first test contains.
  return {.gateway = gateway, .initiatedVia = via, .initiatedBy = by, .activate = activate};
}

// Every output request differs from the one before for the same pin.
void expectOnlyChanges(const std::vector<std::string>& gpioCalls) {
  std::map<std::string, std::string> last;
  for (const auto& call : gpioCalls) {
    // "gpio/3 blink" splits into the pin "gpio/3" and the state "blink". The sequence blink, on,
    // off passes for one pin, while on, on fails.
    auto space = call.find(' ');
    auto pin = call.substr(0, space), state = call.substr(space + 1);
    // The first request for a pin is compared with the empty string that the map creates for it,
    // so it passes.
    EXPECT_NE(last[pin], state) << pin << " sent twice as " << state;
    last[pin] = state;
  }
}

TEST_F(PressModeTest, ALocalPressModeSwitchesDevicesPublishesItsStatusAndLightsThenClearsAll) {
  // With 300 ms for each of three devices the activation lasts about 900 ms, long enough for
  // status passes and lights to show it before it ends.
  services().On("kyv", "activate", Script{.delay = 300ms});
  auto t = tool(2);
  performPressMode(t, trigger(true));

  const std::string topic = "gateways/local/press_mode/" + t.macAddress;
  EXPECT_EQ(Json::parse(env().messages.Last(topic)),
            (Json{{"tool", t.macAddress}, {"initiatedVia", "web"}, {"initiatedBy", 5}}));
  // The requests are read without waiting, because performPressMode returns only after the devices
  // have been switched. The tool comes first, its sensors follow.
  auto sensorCalls = calls("kyv");
  ASSERT_EQ(sensorCalls.size(), 3u);
  EXPECT_EQ(sensorCalls[0], "tool/" + t.macAddress + " activate");
  ASSERT_TRUE(eventually([&] { return !statuses().empty() && statuses().back()["currentlyActivating"] == false; }));
  EXPECT_EQ(firstStatus(), (Json{{"hasWarningSensor", false}, {"hasAlarmSensor", false},
                                      {"hasDeadSensor", true}, {"currentlyActivating", true}}));
  ASSERT_TRUE(eventually([&] { return calls("ble").size() >= 3; }));
  auto lights = calls("ble");
  EXPECT_EQ(lights[0], "gpio/0 blink");  // dead sensors: green blinks
  EXPECT_EQ(lights[1], "gpio/3 blink");  // activating: blue blinks
  EXPECT_EQ(lights[2], "gpio/3 on");
  EXPECT_TRUE(data_store::PressModeActive(t.macAddress));

  performPressMode(t, trigger(false));
  env().Flush();
  EXPECT_TRUE(env().messages.Last(topic).empty());
  EXPECT_EQ(count("kyv", "tool/" + t.macAddress, "deactivate"), 1u);
  ASSERT_TRUE(eventually([&] { return statusCleared(); }));
  ASSERT_TRUE(eventually([&] { return calls("ble").size() >= 5; }));
  lights = calls("ble");
  // The first three requests were checked above. Only the two pins that were in use are switched
  // off, each once.
  EXPECT_EQ(std::vector<std::string>(lights.begin() + 3, lights.end()),
            (std::vector<std::string>{"gpio/0 off", "gpio/3 off"}));
  expectOnlyChanges(lights);
}

// Devices that answer at once while every status worker is busy until the
// switching has ended: the loop's first pass comes too late to see the
// activation, and each gateway's first start still shows it first, then
// its end.
TEST_F(PressModeTest, EveryFirstStartShowsItsActivationHoweverFastTheDevicesAnswer) {
  // Each round takes a new gateway, so each time it is a first start with no status loop running
  // yet, and the topic holds only this round's messages.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string gateway = NextMac();
    const std::string topic = "gateways/" + gateway + "/press_mode_status";
    auto released = std::make_shared<std::promise<void>>();
    std::shared_future<void> release = released->get_future().share();
    // Sixteen waiting tasks keep the workers of the status share occupied. The 60 s limit inside
    // the task frees the workers even if the release does not come.
    for (int i = 0; i < 16; ++i) {
      device_status::After(device_status::Share::kStatus, "held-" + std::to_string(i), 0ms,
                           [release] { release.wait_for(60s); });
    }
    auto t = tool(2);
    performPressMode(t, trigger(true, "web", 5, gateway));
    // Released only after performPressMode has returned, so the activation is already over when
    // the first status pass can run.
    released->set_value();
    ASSERT_TRUE(eventually([&] {
      auto all = statuses(topic);
      return !all.empty() && all.back()["currentlyActivating"] == false;
    }));
    // The first message must still show the activation, although it was published after the
    // switching had ended.
    EXPECT_EQ(statuses(topic).front()["currentlyActivating"], true);
    performPressMode(t, trigger(false, "web", 5, gateway));
  }
}

TEST_F(PressModeTest, TheBroadcasterFoldsAnAlarmIntoTheStatusAndTheLightShowsItWithADeadSensor) {
  auto t = tool(2);
  auto sensors = data_store::GetSensors(t.macAddress);
  EnablePressMode(t, "web", 1, "");
  // Clears the activating mark that EnablePressMode sets. No switching sequence runs here to do
  // it, and the status expected below has currentlyActivating false.
  press_mode_io::NotifyPressModeActivated(t.macAddress, 0);  // the mark of the start itself
  models::Sensor alarmed = sensors[0];
  // The fresh timestamp takes this sensor out of the dead ones, so the dead flag expected below
  // comes from the other sensor alone.
  alarmed.timestamp = helpers::ISO8601Date();
  alarmed.isPressureAlarm = true;
  data_store::StoreSensor(alarmed);
  SensorBroadcasterJob().broadcastSensor(alarmed);  // the other sensor stays dead
  ASSERT_TRUE(eventually([&] { return !statuses().empty() && statuses().back()["hasAlarmSensor"] == true; }));
  EXPECT_EQ(statuses().back(), (Json{{"hasWarningSensor", false}, {"hasAlarmSensor", true},
                                     {"hasDeadSensor", true}, {"currentlyActivating", false}}));
  // Three outputs show the state side by side: gpio/2 is on for the alarm, gpio/3 is on because
  // the press mode is active and no longer activating, and gpio/0 blinks for the dead sensor.
  ASSERT_TRUE(eventually([&] {
    auto c = calls("ble");
    return std::find(c.begin(), c.end(), "gpio/2 on") != c.end() && std::find(c.begin(), c.end(), "gpio/3 on") != c.end();
  }));
  auto lights = calls("ble");
  EXPECT_NE(std::find(lights.begin(), lights.end(), "gpio/0 blink"), lights.end());
  expectOnlyChanges(lights);
}

TEST_F(PressModeTest, SwitchingAVirtualToolChangesOnlyItsLiveRecord) {
  models::VirtualTool record;
  record.name = "group";
  ASSERT_TRUE(models::SaveVirtualTool(record).ok());
  const std::string id = record.Identifier();
  // A virtual tool has no device behind it, so switching it sets the active flag of the live
  // record and sends no "kyv" request, as the empty call list below confirms.
  EXPECT_TRUE(device_status::ToggleTool(id, true, 1, "web").ok());
  auto live = data_store::FindTool(id);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->active);
  EXPECT_TRUE(device_status::ToggleTool(id, false, 1, "web").ok());
  EXPECT_FALSE(data_store::FindTool(id)->active);
  EXPECT_TRUE(calls("kyv").empty());
  // An identifier without a saved record is refused with an error instead of getting a live
  // record.
  EXPECT_EQ(device_status::ToggleTool("11:11:11:FF:FF:FF", true, 1, "web").message(), "virtual tool not found");
}

TEST_F(PressModeTest, EndingAToolWithoutPressModeChangesNothing) {
  auto t = tool();
  DisablePressMode(t.macAddress);
  // That nothing was published can be checked only after everything sent so far has reached the
  // reader; without the flush the check could pass too early.
  env().Flush();
  EXPECT_TRUE(env().messages.TopicsUnder("gateways/local/press_mode").empty());
}

TEST_F(PressModeTest, AGatewayWithoutGpioGetsStatusesButNoOutputRequests) {
  config::Mode = *config::mode::Parse("cloud");
  const std::string gw = NextMac();
  auto t = tool();
  EnablePressMode(t, "web", 1, gw);
  const std::string status = "gateways/" + gw + "/press_mode_status";
  // The end comes only after a status was seen, so the clearing awaited below has something to
  // clear.
  ASSERT_TRUE(env().messages.WaitOn(status));
  DisablePressMode(t.macAddress);
  ASSERT_TRUE(eventually([&] { return statusCleared(status); }));
  EXPECT_TRUE(calls("ble").empty());
}

TEST_F(PressModeTest, TwentySimultaneousActivationsOnOneGatewayRunOneStatusLoop) {
  // Failed outputs are sent again at every pass: the requests count passes.
  for (const char* state : {"on", "off", "blink"}) services().On("ble", state, Script{.status = "error"});
  std::vector<models::Tool> tools;
  // Each thread gets a tool of its own, so the twenty starts compete only for the status loop of
  // the local gateway, not for one press mode.
  for (int i = 0; i < 20; ++i) tools.push_back(tool());
  std::vector<std::thread> threads;
  for (const auto& t : tools) threads.emplace_back([t] { EnablePressMode(t, "web", 1, ""); });
  for (auto& th : threads) th.join();
  std::this_thread::sleep_for(3s);  // about 10 passes of 300 ms
  const auto sent = calls("ble").size();
  EXPECT_GT(sent, 0u);
  // One loop: up to two failing outputs per pass; twenty loops would send ten times more.
  EXPECT_LE(sent, 2u * 20u);
}

TEST_F(PressModeTest, TheKeySwitchEndsLocalPressModesAndArmsTheLogIn) {
  startKeySwitch();
  auto byWeb = tool(), other = tool();
  EnablePressMode(byWeb, "web", 3, "");
  EnablePressMode(other, "opcua", 4, "");
  // SetUp left the stored key state false, so true counts as a change. The two press modes come
  // from different sources to show that the source does not matter.
  keySwitch(true);  // a change: every local press mode ends, no device is switched
  ASSERT_TRUE(eventually([&] { return data_store::PressModeCount() == 0; }));
  EXPECT_TRUE(env().log.WaitFor("Key switch toggled. State: true"));
  EXPECT_TRUE(calls("kyv").empty());

  // Two log-in tools are needed because the arming serves one log-in only: the first tool uses it
  // up, and the second must then start nothing.
  auto first = tool(0, "LogInActive"), second = tool(0, "LogInActive");
  auto notLogIn = tool(0, "");
  CheckLoginActive(notLogIn);  // not a log-in: the listener stays armed
  CheckLoginActive(first);
  ASSERT_TRUE(env().messages.WaitOn("gateways/local/press_mode/" + first.macAddress));
  // Compared as text, not as parsed JSON as in the first test, so the order of the fields is
  // checked too.
  EXPECT_EQ(env().messages.Last("gateways/local/press_mode/" + first.macAddress),
            R"({"tool":")" + first.macAddress + R"(","initiatedVia":"keyswitch","initiatedBy":0})");
  CheckLoginActive(second);  // disarmed
  ASSERT_TRUE(eventually([&] { return count("kyv", "tool/" + first.macAddress, "activate") == 1; }));
  EXPECT_FALSE(data_store::PressModeActive(second.macAddress));
  EXPECT_FALSE(data_store::PressModeActive(notLogIn.macAddress));

  // Other sources neither end nor replace it.
  EXPECT_TRUE(HeldByKeySwitch(first.macAddress, "web"));
  // Neither an end for this tool nor a local end without a tool may touch a press mode that the
  // key switch started.
  performPressMode(first, trigger(false));
  HandlePressModeTrigger(std::nullopt, trigger(false));
  // Gives an end that was wrongly accepted time to take effect before the state is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(data_store::PressModeActive(first.macAddress));
  EXPECT_EQ(count("kyv", "tool/" + first.macAddress, "deactivate"), 0u);

  keySwitch(true);  // the same value: nothing ends, but the log-in is armed again
  // The arming flag is the only visible effect of a repeated value, so the test waits on it
  // directly.
  ASSERT_TRUE(eventually([] { return KeySwitchListens.load(); }));
  EXPECT_TRUE(data_store::PressModeActive(first.macAddress));
  CheckLoginActive(first);  // already in press mode: disarms, nothing else
  EXPECT_FALSE(KeySwitchListens.load());
  // Turning the key back is a change again and ends even the key switch's own press mode, but
  // without switching its devices off.
  keySwitch(false);
  ASSERT_TRUE(eventually([&] { return !data_store::PressModeActive(first.macAddress); }));
  EXPECT_EQ(count("kyv", "tool/" + first.macAddress, "deactivate"), 0u);

  // Hostile reports are refused one by one and change nothing.
  const std::string hostile[] = {"{not json", std::string(100000, '[') + std::string(100000, ']'),
                                 R"({"value":")" + std::string(2000, 'x') + R"("})", R"({"value":"on"})",
                                 "{\"value\":\"\xff\xfe\"}"};
  for (const auto& payload : hostile) {
    // Each payload causes the same log line, so the count is taken anew before each one; a plain
    // wait for the text would be satisfied by the line of the payload before.
    const auto from = env().log.Count("Could not parse GPIO state");
    env().Put(kKeySwitchTopic, payload, false);
    ASSERT_TRUE(eventually([&] { return env().log.Count("Could not parse GPIO state") > from; })) << payload.substr(0, 40);
    // The state was set to false just above, so a payload mistaken for true would show here.
    EXPECT_FALSE(models::KeySwitchActive.load());
  }
  StopMQTTJobs();
  EXPECT_TRUE(env().log.WaitFor("Keyswitch listener stopped."));
}

TEST_F(PressModeTest, SlimForwardsKeySwitchChangesAndLogIns) {
  config::Mode = *config::mode::Parse("slim");
  startKeySwitch();
  keySwitch(true);
  ASSERT_TRUE(env().messages.WaitOn("evt2/press_mode_request"));
  // A key change goes out without a tool and with Activate false, which asks for the end of the
  // press modes. The log-in further down names its tool in the topic and has Activate true.
  EXPECT_EQ(Json::parse(env().messages.Last("evt2/press_mode_request")),
            (Json{{"InitiatedVia", "keyswitch"}, {"InitiatedBy", 0}, {"Activate", false}}));
  auto t = tool(0, "LogInActive");
  CheckLoginActive(t);
  const std::string forwarded = "evt2/press_mode_request/" + t.macAddress;
  ASSERT_TRUE(env().messages.WaitOn(forwarded));
  EXPECT_EQ(Json::parse(env().messages.Last(forwarded)),
            (Json{{"InitiatedVia", "keyswitch"}, {"InitiatedBy", 0}, {"Activate", true}}));
  // In slim mode the log-in is only forwarded; no press mode starts here.
  EXPECT_FALSE(data_store::PressModeActive(t.macAddress));
  // Empty retained payloads remove the two forwarded requests from the broker, so a later
  // subscriber does not receive them.
  env().Put("evt2/press_mode_request", "", true);
  env().Put(forwarded, "", true);
  StopMQTTJobs();
}

TEST_F(PressModeTest, CloudTriggersWithoutToolEndOnlyTheirGatewaysPressModes) {
  config::Mode = *config::mode::Parse("cloud");
  const std::string gwA = NextMac(), gwB = NextMac();
  auto a1 = tool(), a2 = tool(), b1 = tool();
  EnablePressMode(a1, "web", 1, gwA);
  EnablePressMode(a2, "web", 1, gwA);
  EnablePressMode(b1, "web", 1, gwB);

  HandlePressModeTrigger(std::nullopt, trigger(true, "web", 1, gwA));  // activation without a tool: ignored
  // The trigger names gateway gwA, so both of its press modes must end, while b1 on gwB stays
  // active.
  HandlePressModeTrigger(std::nullopt, trigger(false, "web", 1, gwA));
  ASSERT_TRUE(eventually([&] { return !data_store::PressModeActive(a1.macAddress); }));
  ASSERT_TRUE(eventually([&] { return !data_store::PressModeActive(a2.macAddress); }));
  EXPECT_TRUE(data_store::PressModeActive(b1.macAddress));
  EXPECT_TRUE(calls("kyv").empty());  // no device is switched

  auto c = tool();
  HandlePressModeTrigger(c, trigger(true, "vellit", 0, gwB));
  ASSERT_TRUE(eventually([&] { return data_store::PressModeActive(c.macAddress); }));
  // The press mode keeps the gateway from its trigger, which is what later ends by gateway select
  // on.
  EXPECT_EQ(data_store::FindPressMode(c.macAddress)->gateway, gwB);
}

TEST_F(PressModeTest, AFailingSensorGetsItsTriesAndTheResultSaysSo) {
  auto t = tool(2);
  auto sensors = data_store::GetSensors(t.macAddress);
  ASSERT_EQ(sensors.size(), 2u);
  const std::string failing = sensors[0].macAddress, working = sensors[1].macAddress;
  // The script applies to one resource only, so the tool and the other sensor answer normally.
  services().On("kyv", "activate", Script{.status = "error"}, "sensor/" + failing);
  std::vector<std::pair<int, int>> steps;
  // False means outside a press mode, and 6 is the number of tries for each device. One failing
  // sensor uses up its six tries and the switching still goes on to the next device.
  auto result = device_status::ToggleDevices(t.macAddress, true, 9, "web", false, 6,
                                             [&](int step, int total) { steps.emplace_back(step, total); });
  EXPECT_EQ(result, (device_status::ToggleResult{{"tool", true}, {failing, false}, {working, true}}));
  // Progress counts devices, not tries: one tool and two sensors give a total of 3, and the six
  // tries of the failing sensor are a single step.
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(count("kyv", "sensor/" + failing, "activate"), 6u);
  EXPECT_EQ(count("kyv", "sensor/" + working, "activate"), 1u);
  EXPECT_TRUE(env().log.WaitFor("Could not toggle sensor status '" + failing + "'"));

  // Without sensors: the tool alone, one step; one try with times 1.
  services().On("kyv", "deactivate", Script{.status = "error"});
  auto lone = tool();
  steps.clear();
  result = device_status::ToggleDevices(lone.macAddress, false, 9, "web", false, 1,
                                        [&](int step, int total) { steps.emplace_back(step, total); });
  // The result lists the tool under the fixed key "tool" and the sensors under their addresses, so
  // a tool without sensors gives one entry.
  EXPECT_EQ(result, (device_status::ToggleResult{{"tool", false}}));
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(count("kyv", "tool/" + lone.macAddress, "deactivate"), 1u);
}

TEST_F(PressModeTest, TheSwitchMarksDevicesBusyAndLeavesAnotherOperationsMarker) {
  services().On("kyv", "activate", Script{.delay = 300ms});
  auto t = tool(1);
  const auto sensor = data_store::GetSensors(t.macAddress).at(0).macAddress;
  // Another operation marks the sensor before the switching begins, so the switching finds the
  // marker taken.
  ASSERT_TRUE(broadcasts::SetSensorActivity(std::string(), sensor, models::MakeActivity("resetting", 2, "web")));
  device_status::ToggleDevices(t.macAddress, true, 9, "web", false, 6);
  env().Flush();
  const auto toolMarker = env().messages.Payloads("activity/tools/" + t.macAddress);
  // Two messages are expected for the tool: the marker when switching starts, and an empty payload
  // that removes it at the end.
  ASSERT_EQ(toolMarker.size(), 2u);
  EXPECT_EQ(Json::parse(toolMarker[0])["name"], "activating");
  EXPECT_TRUE(toolMarker[1].empty());
  EXPECT_EQ(count("kyv", "sensor/" + sensor, "activate"), 1u);  // sent all the same
  const auto sensorMarker = env().messages.Payloads("activity/sensors/" + sensor);
  ASSERT_FALSE(sensorMarker.empty());
  // The last marker is still the foreign one: the switching neither replaced nor removed it.
  EXPECT_EQ(Json::parse(sensorMarker.back())["name"], "resetting");
  // The switching leaves this marker alone, so the test has to remove it itself.
  broadcasts::RemoveSensorActivity(std::string(), sensor);
}

TEST_F(PressModeTest, ReactivationFiresWhileThePressModeLastsAndStopsAfter) {
  // The short delay lets several reactivations fire within the test.
  device_status::SetTimings({.statusPeriod = 300ms, .reactivationDelay = 300ms, .retryDelay = 10ms});
  auto t = tool();
  const std::string resource = "tool/" + t.macAddress;
  performPressMode(t, trigger(true));
  device_status::KeepPressModeActivated(t.macAddress, 5, "web");  // replaces the chain just started
  // The first activation comes from the start itself, so a count of 4 needs three reactivations.
  ASSERT_TRUE(eventually([&] { return count("kyv", resource, "activate") >= 4; }));
  EXPECT_TRUE(env().log.WaitFor("Re-activating tool '" + t.macAddress + "' and it's sensors due to press mode."));
  DisablePressMode(t.macAddress);
  std::this_thread::sleep_for(400ms);  // a firing under way may still switch once
  // The count is taken after the pause, so a last firing is already included. The next 1500 ms
  // cover five delays of 300 ms, in which a surviving chain would raise it.
  const auto after = count("kyv", resource, "activate");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count("kyv", resource, "activate"), after);
}

TEST_F(PressModeTest, OneReactivationChainPerTool) {
  device_status::SetTimings({.statusPeriod = 300ms, .reactivationDelay = 500ms, .retryDelay = 10ms});
  auto t = tool();
  EnablePressMode(t, "web", 1, "");
  for (int i = 0; i < 5; ++i) device_status::KeepPressModeActivated(t.macAddress, 1, "web");
  std::this_thread::sleep_for(1800ms);  // three firings of one chain at most; a slow machine fires fewer
  // One chain fires at about 500, 1000 and 1500 ms, so the limit of 4 leaves room for one more.
  // Five chains side by side would send about 15.
  EXPECT_LE(count("kyv", "tool/" + t.macAddress, "activate"), 4u);
  EXPECT_TRUE(eventually([&] { return count("kyv", "tool/" + t.macAddress, "activate") >= 1; }));
}

TEST_F(PressModeTest, AReconnectionSweepLeavesThePressModeAndStatusPublished) {
  auto t = tool();
  EnablePressMode(t, "web", 1, "");
  ASSERT_TRUE(env().messages.WaitOn(kLocalStatus));
  // Remembers how many statuses came before the sweep, so only later messages are searched for the
  // clearing.
  const auto before = statuses().size();
  broadcasts::ForceKillPressModes(*env().core);
  // The sweep clears the status; the next pass publishes it again.
  ASSERT_TRUE(eventually([&] {
    auto all = statuses();
    // The clearing has to appear somewhere after the sweep, and the newest message has to be a
    // real status again. Looking at the last message alone would not show that a clearing took
    // place.
    bool cleared = false;
    for (std::size_t i = before; i < all.size(); ++i) cleared = cleared || all[i].is_null();
    return cleared && !all.back().is_null();
  }));
  // A newcomer gets both retained.
  Messages retained;
  // The client is declared after the collector its callback refers to, so it goes out of scope
  // first; the other order would leave the callback with a dangling reference.
  auto late = core::test::ConnectClient(env().broker.Address(), "late-reader");
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->Subscribe("gateways/local/#", 1, [&](mqtt_client::Client&, const mqtt_client::Delivery& d) {
    retained.Add(d);
  }));
  EXPECT_TRUE(retained.WaitOn("gateways/local/press_mode/" + t.macAddress));
  EXPECT_TRUE(retained.WaitOn(kLocalStatus));
  EXPECT_FALSE(retained.Last(kLocalStatus).empty());
}

// An output service that never answers makes each output wait its 5 s
// time-out: the passes go on meanwhile, so the end of a switch and a second
// press mode's activation both show in the status.
TEST_F(PressModeTest, ASilentLightServiceHoldsUpNoStatusPass) {
  for (const char* state : {"on", "off", "blink"}) services().On("ble", state, Script{.silent = true});
  auto first = tool();
  performPressMode(first, trigger(true));
  ASSERT_TRUE(eventually([&] {
    auto all = statuses();
    return !all.empty() && all.back()["currentlyActivating"] == false;
  }));
  auto second = tool();
  // The second activation lasts 2 s, less than one output time-out of 5 s. A loop that waited for
  // its outputs would miss it, while passes every 300 ms see it several times.
  services().On("kyv", "activate", Script{.delay = 2s}, "tool/" + second.macAddress);
  const auto before = statuses().size();
  performPressMode(second, trigger(true));
  ASSERT_TRUE(eventually([&] {
    auto all = statuses();
    // Two new messages are the least that can show both the activation and its end.
    return all.size() >= before + 2 && all.back()["currentlyActivating"] == false;
  }));
  const auto all = statuses();
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                          [](const Json& s) { return s["currentlyActivating"] == true; }));
  // Confirms that the silent service was really asked; otherwise the test would prove nothing
  // about waiting for it.
  EXPECT_FALSE(calls("ble").empty());
  // Takes the silent scripts away before TearDown ends the press modes, so requests sent from then
  // on are answered.
  services().Reset();
}

// The press mode ends while its devices are still being switched on: the
// switching is called off before the devices go off, so nothing is switched
// on after its switch-off.
TEST_F(PressModeTest, AnEndDuringActivationCallsItOffAndLeavesEveryDeviceOff) {
  services().On("kyv", "activate", Script{.delay = 1s});
  auto t = tool(2);
  // The start runs in its own thread because performPressMode blocks until the switching is over.
  std::thread starting([&] { performPressMode(t, trigger(true)); });
  // The end must fall into the activation, so it waits until the tool's request has reached the
  // service; the 1 s answer delay keeps that request open.
  ASSERT_TRUE(eventually([&] { return count("kyv", "tool/" + t.macAddress, "activate") == 1; }));
  performPressMode(t, trigger(false));
  starting.join();
  EXPECT_FALSE(data_store::PressModeActive(t.macAddress));
  const auto all = calls("kyv");
  // The space in " activate" matters in the check below: without it, "deactivate" would match as
  // well.
  auto firstOff = std::find_if(all.begin(), all.end(), [](const std::string& c) { return c.ends_with(" deactivate"); });
  ASSERT_NE(firstOff, all.end());
  EXPECT_TRUE(std::none_of(firstOff, all.end(), [](const std::string& c) { return c.ends_with(" activate"); }))
      << ::testing::PrintToString(all);
  EXPECT_EQ(count("kyv", "tool/" + t.macAddress, "deactivate"), 1u);
  // The sensors get a switch-off although they were not switched on: the start was called off
  // after the tool, and the end still goes through every device.
  for (const auto& sensor : data_store::GetSensors(t.macAddress)) {
    EXPECT_EQ(count("kyv", "sensor/" + sensor.macAddress, "deactivate"), 1u);
    EXPECT_EQ(count("kyv", "sensor/" + sensor.macAddress, "activate"), 0u);
  }
  EXPECT_TRUE(env().log.WaitFor("Switching on the devices of tool '" + t.macAddress + "' was called off"));
}

// A press mode started again while the end of the one before still
// switches its devices off: the new start calls the switch-off off and
// waits for it, so no device goes off after it was switched on again.
TEST_F(PressModeTest, AStartDuringTheSwitchOffCallsItOffAndLeavesEveryDeviceOn) {
  services().On("kyv", "activate", Script{.delay = 200ms});
  // Two seconds keep the tool's switch-off open long enough for the new start to arrive in the
  // middle of it.
  services().On("kyv", "deactivate", Script{.delay = 2s});
  auto t = tool(2);
  performPressMode(t, trigger(true));
  std::thread ending([&] { performPressMode(t, trigger(false)); });
  ASSERT_TRUE(eventually([&] { return count("kyv", "tool/" + t.macAddress, "deactivate") == 1; }));
  // This start has to wait for the switch-off to stop. If both ran at once, a late "deactivate"
  // could follow the new "activate".
  performPressMode(t, trigger(true));
  ending.join();
  EXPECT_TRUE(data_store::PressModeActive(t.macAddress));
  std::vector<std::string> devices = {"tool/" + t.macAddress};
  for (const auto& sensor : data_store::GetSensors(t.macAddress)) devices.push_back("sensor/" + sensor.macAddress);
  const auto all = requests("kyv");
  for (const auto& device : devices) {
    // Searching from the back finds the last request for each device, which decides the state it
    // is left in.
    auto last = std::find_if(all.rbegin(), all.rend(), [&](const auto& r) { return r.resource == device; });
    ASSERT_NE(last, all.rend()) << device;
    EXPECT_EQ(last->action, "activate") << device << " in " << ::testing::PrintToString(calls("kyv"));
  }
  // One activation from each of the two starts.
  EXPECT_EQ(count("kyv", "tool/" + t.macAddress, "activate"), 2u);
}

// Each switching sequence sets and clears its own activating mark: one of an
// earlier press mode of the tool neither marks nor clears the newer one.
TEST_F(PressModeTest, ASwitchingSequenceClearsOnlyItsOwnMark) {
  auto t = tool();
  // Reads the stored press mode without checking that it exists, so it may be called only while
  // the tool has one.
  auto activating = [&] { return data_store::FindPressMode(t.macAddress)->activating; };
  EnablePressMode(t, "web", 1, "");
  const uint64_t older = data_store::FindPressMode(t.macAddress)->generation;
  const uint64_t olderMark = press_mode_io::NewMark();
  ASSERT_TRUE(press_mode_io::NotifyPressModeActivating(t.macAddress, older, olderMark));
  EnablePressMode(t, "web", 1, "");  // started anew while the first still switches
  // A second start for the same tool replaces the press mode and gives it a new generation, by
  // which late work of the earlier one is recognised.
  const uint64_t newer = data_store::FindPressMode(t.macAddress)->generation;
  EXPECT_NE(newer, older);
  const uint64_t newerMark = press_mode_io::NewMark();
  // Even a new mark is refused when it comes with the older generation, so the earlier sequence
  // cannot mark the newer press mode.
  EXPECT_FALSE(press_mode_io::NotifyPressModeActivating(t.macAddress, older, press_mode_io::NewMark()));
  ASSERT_TRUE(press_mode_io::NotifyPressModeActivating(t.macAddress, newer, newerMark));
  // The older mark does not match the one now set, so this call changes nothing; the matching mark
  // two lines on clears it.
  press_mode_io::NotifyPressModeActivated(t.macAddress, olderMark);
  EXPECT_TRUE(activating());
  press_mode_io::NotifyPressModeActivated(t.macAddress, newerMark);
  EXPECT_FALSE(activating());
}

// Switches that hang on a gateway occupy the switching share only: status
// passes still run, and a task that throws is logged and the share goes on.
TEST_F(PressModeTest, HangingOrThrowingSwitchTasksHoldUpNoStatusPass) {
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  // Forty waiting tasks fill the switching share. The status share has to stay free, so the status
  // awaited below must arrive while they are still held.
  for (int i = 0; i < 40; ++i) {
    device_status::After(device_status::Share::kSwitching, "hung-" + std::to_string(i), 0ms,
                         [release] { release.wait_for(60s); });
  }
  auto t = tool();
  EnablePressMode(t, "web", 1, "");
  EXPECT_TRUE(env().messages.WaitOn(kLocalStatus));
  released->set_value();

  // Shared with the task, so the flag still exists if the task runs only after the test has given
  // up waiting.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  device_status::After(device_status::Share::kSwitching, "thrower", 0ms,
                       [] { throw std::runtime_error("switch broke"); });
  // Uses the same name as the failing task, to show that the exception blocks neither the share
  // nor that name.
  device_status::After(device_status::Share::kSwitching, "thrower", 0ms, [ran] { *ran = true; });
  EXPECT_TRUE(env().log.WaitFor("Press-mode switching task for 'thrower' failed: switch broke"));
  EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

}  // namespace
}  // namespace core::jobs
