// The press-mode and activation requests of the tool services with the
// real press-mode engine behind them and the gateways' services stand-in
// answering its switches, time-outs included. The exchanges that
// `vellit`, `varrow` and the user interface rely on (the request payloads
// they send, the progress, the reply and the tool's press-mode topic core
// answers with) are compared byte for byte with the transcripts in
// testdata/press_mode_contract/, so a change of a key, of the key order or
// of a number's format fails here first. KYV_UPDATE_GOLDEN=1 rewrites the
// transcripts.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/device_status/testing/stop_timers.h"
#include "core/app/device_status/timers.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/jobs/press_mode_engine.h"
#include "core/app/models/site_test_support.h"
#include "core/app/services/device_services_test_support.h"
#include "core/app/services/press_mode_engine.h"
#include "core/app/services/tool_sensors_service.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/gpio/gpio.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/services.h"

namespace core::services {
namespace {

using namespace std::chrono_literals;
using test::Json;

// The payloads as the callers send them.
constexpr const char* kVarrowStart = R"({"body": {"activate": true }})";
constexpr const char* kVarrowEnd = R"({"body": {"activate": false }})";
constexpr const char* kVellitStart = R"({"body": {"activate": true, "gateway": "coupler-1"}})";
constexpr const char* kVellitEnd = R"({"body": {"activate": false, "gateway": "coupler-1"}})";
constexpr const char* kVellitUnknownCoupler = R"({"body": {"activate": true, "gateway": "coupler-9"}})";
constexpr const char* kWebStart = R"({"body":{"activate":true}})";
constexpr const char* kWebEnd = R"({"body":{"activate":false}})";
constexpr const char* kWebNoFlag = R"({"body":{"activate":"yes"}})";

enum class Caller { web, varrow, vellit };

std::string nameOf(Caller c) {
  switch (c) {
    case Caller::web: return "web";
    case Caller::varrow: return "varrow";
    case Caller::vellit: return "vellit";
  }
  return "";
}

struct Step {
  Caller caller;
  std::string action;  // "set_press_mode" or "activate"
  std::string payload;
};

struct Case {
  std::string name;  // the transcript's file name without ".txt"
  std::string mode;
  std::string heldVia;  // a press mode of this source stands before the steps
  std::vector<Step> steps;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PressModeRequestsTest : public test::DeviceApiTest {
 protected:
  void SetUp() override {
    DeviceApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_status::SetTimings({.statusPeriod = 300ms, .reactivationDelay = 1860s, .retryDelay = 10ms});
    jobs::InstallPressModeEngine();
    webClient_ = core::test::UniqueName("web-ui");
    opcClient_ = core::test::UniqueName("varrow");
    makeSession(makeUser("user@example.com", "password1", "default"), webClient_, "web");
    opcUser_ = makeUser("opc@example.com", "password1", "default");
    makeSession(opcUser_, opcClient_, "opcua");
    watcher_ = core::test::ConnectClient(*core::test::BrokerAddress(), core::test::UniqueName("contract"));
    ASSERT_TRUE(watcher_);
    for (const char* filter : {"+/+/res/core/tools/#", "gateways/+/press_mode/+"}) {
      ASSERT_TRUE(watcher_->Subscribe(filter, 1, seen_.Handler()));
    }
  }
  void TearDown() override {
    stop();
    ble_api::SetRequestTimeoutSeconds(mqtt_api::DefaultTimeoutSeconds);
    SetPressModeEngine(nullptr);
    watcher_.reset();
    DeviceApiTest::TearDown();
  }

  void start(const std::string& mode) {
    setMode(mode);
    service_ = ToolSensorsService(client());
    Start(*service_);
  }
  // Deregisters the service and ends every press mode; the status loops
  // and their traffic lights are done with the shared client when it
  // returns.
  void stop() {
    if (service_) service_->Deregister();
    service_.reset();
    // The tools' gateways too: a loop whose press modes ended before still
    // takes a last pass, which must not meet the next test's database.
    std::vector<std::string> gateways = {"", "gw-1"};
    data_store::EachPressMode([&](const models::PressMode& pm) {
      gateways.push_back(pm.gateway);
      jobs::DisablePressMode(pm.toolID);
      return true;
    });
    for (const auto& g : gateways) {
      EXPECT_TRUE(eventually([&] { return !broadcasts::HasStatusBroadcaster(g); }));
      settle(g);
    }
  }
  // The last status pass forgets the status first, then clears its topic
  // and hands the traffic light on; both use the client TearDown destroys.
  // A gateway's status passes, like its lights, run one at a time in order,
  // so a pass queued now runs after the last one, and lights queued after
  // that after its lights; an update of the lights from there waits for the
  // one being sent (their gateway's lock) and finds nothing left to send.
  static void settle(const std::string& gateway) {
    EXPECT_TRUE(afterQueued(device_status::Share::kStatus, gateway, [] {}));
    if (!data_store::SupportsFeature(gateway, "GPIO")) return;
    EXPECT_TRUE(afterQueued(device_status::Share::kLights, gateway,
                            [gateway] { gpio::UpdateTrafficLights(gateway, models::PressModeStatus{}); }));
  }
  // Runs `work` on the timers' `share` under `gateway`'s turn and waits for its end.
  static bool afterQueued(device_status::Share share, const std::string& gateway, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    device_status::After(share, gateway, 0ms, [done, work = std::move(work)] {
      work();
      done->set_value();
    });
    return ended.wait_for(60s) == std::future_status::ready;
  }

  // The cloud's registry for the coupler "coupler-1" and the relay gateway
  // "gw-1", in a location the OPC UA user may act on.
  void registerCloudSite() {
    auto factory = models::test::MakeFactory("F");
    auto location = models::test::MakeLocation("L", factory.id);
    models::test::MakeGateway("gw-1", location.id);
    models::test::MakeCoupler("coupler-1", location.id);
    exec("INSERT INTO user_locations (user_id, location_id, created_at, updated_at) VALUES ($1, $2, now(), now())",
         {std::to_string(opcUser_.id), std::to_string(location.id)});
  }

  // The request's client id and request id as the caller picks them: the
  // user interface and `vellit` number their requests, `varrow` says "opcua".
  std::pair<std::string, std::string> addressOf(Caller c) {
    std::string numbered = fmt::format("{:x}", (static_cast<uint64_t>(getpid()) << 20) | ++requests_);
    switch (c) {
      case Caller::web: return {webClient_, numbered};
      case Caller::varrow: return {opcClient_, "opcua"};
      case Caller::vellit: return {"vellit", numbered};
    }
    return {};
  }

  // The live messages on `topic` among the watcher's, from the `from`th on.
  std::vector<std::string> payloadsOn(const std::string& topic, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto items = seen_.Items();
    for (std::size_t i = from; i < items.size(); ++i)
      if (items[i].topic == topic && !items[i].retained) out.push_back(items[i].payload);
    return out;
  }
  // Waits until every earlier publication of core has reached the watcher.
  void flush() {
    const std::string marker = "gateways/" + core::test::UniqueName("flush") + "/press_mode/x";
    ASSERT_TRUE(client().Publish(marker, "", 1, false));
    ASSERT_TRUE(eventually([&] { return !payloadsOn(marker).empty(); }));
  }

  // Sends one step on the tool and appends what came back to `out`: the
  // progress, the reply, then whatever the tool's press-mode topic showed.
  // `varrow` sends every request under one request id, so only what
  // arrives after the request belongs to it.
  void exchange(const Step& step, const std::string& tool, std::ostream& out) {
    const auto [clientId, requestId] = addressOf(step.caller);
    const std::string path = "tools/" + tool + "/" + step.action;
    const std::string replyTopic = clientId + "/" + requestId + "/res/core/" + path;
    flush();
    const std::size_t before = seen_.Items().size();
    ASSERT_TRUE(client().Publish(clientId + "/" + requestId + "/req/core/" + path, step.payload, 0, false));
    ASSERT_TRUE(eventually([&] { return !payloadsOn(replyTopic, before).empty(); })) << "no reply on " << replyTopic;
    flush();

    out << nameOf(step.caller) << " " << step.action << " " << step.payload << "\n";
    for (const auto& p : payloadsOn(replyTopic + "/progress", before)) out << "  progress " << p << "\n";
    out << "  reply " << payloadsOn(replyTopic, before).front() << "\n";
    const auto items = seen_.Items();
    for (std::size_t i = before; i < items.size(); ++i) {
      const auto& d = items[i];
      if (d.retained || !d.topic.ends_with("/press_mode/" + tool)) continue;
      out << "  topic " << d.topic << " " << (d.payload.empty() ? "(cleared)" : d.payload) << "\n";
    }
  }

  // The devices' addresses as the transcripts name them.
  static std::string placeholders(std::string text, const std::string& tool, const std::vector<std::string>& sensors) {
    text = replaceAll(text, tool, "<tool>");
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      text = replaceAll(text, sensors[i], "<sensor-" + std::to_string(i + 1) + ">");
    }
    return text;
  }

  static void expectTranscript(const std::string& transcript, const std::string& name) {
    const std::string path = "testdata/press_mode_contract/" + name + ".txt";
    if (std::getenv("KYV_UPDATE_GOLDEN")) std::ofstream(path) << transcript;
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no transcript " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(transcript, want.str()) << path << " differs";
  }

  std::shared_ptr<MQTTServiceMethods> service_;
  std::string webClient_;
  std::string opcClient_;
  models::User opcUser_;
  std::unique_ptr<mqtt_client::Client> watcher_;
  core::test::Inbox seen_;
  uint64_t requests_ = 0;
};

TEST_F(PressModeRequestsTest, ExchangesMatchTheirTranscripts) {
  const Case cases[] = {
      {"standalone_web", "standalone", "",
       {{Caller::web, "set_press_mode", kWebStart},
        {Caller::web, "set_press_mode", kWebStart},
        {Caller::web, "activate", kWebStart},
        {Caller::web, "set_press_mode", kWebEnd},
        {Caller::web, "set_press_mode", kWebEnd},
        {Caller::web, "activate", kWebStart},
        {Caller::web, "activate", kWebEnd},
        {Caller::web, "set_press_mode", kWebNoFlag},
        {Caller::web, "activate", kWebNoFlag}}},
      {"standalone_varrow", "standalone", "",
       {{Caller::varrow, "set_press_mode", kVarrowStart},
        {Caller::varrow, "set_press_mode", kVarrowStart},
        {Caller::varrow, "set_press_mode", kVarrowEnd}}},
      {"standalone_key_switch", "standalone", jobs::kKeySwitch,
       {{Caller::web, "set_press_mode", kWebEnd},
        {Caller::varrow, "set_press_mode", kVarrowEnd},
        {Caller::web, "activate", kWebEnd}}},
      {"cloud_vellit", "cloud", "",
       {{Caller::vellit, "set_press_mode", kVellitStart},
        {Caller::vellit, "set_press_mode", kVellitEnd},
        {Caller::vellit, "set_press_mode", kVellitUnknownCoupler},
        {Caller::vellit, "set_press_mode", kVellitEnd}}},
      {"cloud_varrow", "cloud", "",
       {{Caller::varrow, "set_press_mode", kVarrowStart},
        {Caller::varrow, "set_press_mode", kVarrowEnd}}},
  };
  registerCloudSite();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.mode);
    const std::string tool = liveTool(2, c.mode == "cloud" ? "gw-1" : "");
    if (!c.heldVia.empty()) {
      jobs::EnablePressMode(*data_store::FindTool(tool), c.heldVia, 0, "");
    }
    std::ostringstream transcript;
    for (const auto& step : c.steps) {
      exchange(step, tool, transcript);
      if (HasFatalFailure()) return;
    }
    expectTranscript(placeholders(transcript.str(), tool, sensorsOf(tool)), c.name);
    stop();
  }
}

TEST_F(PressModeRequestsTest, TheEngineSwitchesEachDeviceThroughTheGatewayAndLeavesNothingBehind) {
  start("standalone");
  const std::string tool = liveTool(2);
  const auto sensors = sensorsOf(tool);
  gateway().On("kyv", "activate", simulator::Script{.status = "error"}, "sensor/" + sensors[1]);
  const std::string path = "tools/" + tool + "/set_press_mode";

  auto on = askWithProgress(webClient_, path, {{"activate", true}});
  EXPECT_EQ(on.reply, (Json{{"status", "ok"}, {"body", {{sensors[0], true}, {sensors[1], false}, {"tool", true}}}}));
  EXPECT_EQ(statuses(on.progress), (std::vector<std::string>{"activating", "activating", "activating"}));
  EXPECT_TRUE(data_store::PressModeActive(tool));
  EXPECT_TRUE(broadcasts::HasStatusBroadcaster(""));

  auto off = askWithProgress(webClient_, path, {{"activate", false}});
  EXPECT_EQ(off.reply, (Json{{"status", "ok"}, {"body", {{sensors[0], true}, {sensors[1], true}, {"tool", true}}}}));
  EXPECT_FALSE(data_store::PressModeActive(tool));
  EXPECT_TRUE(eventually([] { return !broadcasts::HasStatusBroadcaster(""); }));

  // The tool first, then each sensor; the failing one gets its six tries.
  std::vector<std::string> expected = {"tool/" + tool + " activate", "sensor/" + sensors[0] + " activate"};
  expected.insert(expected.end(), 6, "sensor/" + sensors[1] + " activate");
  for (const auto& device : {"tool/" + tool, "sensor/" + sensors[0], "sensor/" + sensors[1]}) {
    expected.push_back(device + " deactivate");
  }
  std::vector<std::string> calls;
  for (const auto& r : gateway().Requests())
    if (r.service == "kyv") calls.push_back(r.resource + " " + r.action);
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(toolReleased(tool));
  for (const auto& s : sensors) EXPECT_TRUE(sensorReleased(s)) << s;
}

TEST_F(PressModeRequestsTest, ThePressModeStandsRetainedBeforeTheFirstDeviceIsSwitched) {
  start("standalone");
  const std::string tool = liveTool(1);
  // The tool's switch is held while the topic is read.
  gateway().On("kyv", "activate", simulator::Script{.delay = 5s}, "tool/" + tool);
  auto topics = sendAll({{webClient_, "tools/" + tool + "/set_press_mode", {{"activate", true}}}});
  const auto switches = [&] {
    std::vector<std::string> out;
    for (const auto& r : gateway().Requests())
      if (r.service == "kyv") out.push_back(r.resource + " " + r.action);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !switches().empty(); }));
  EXPECT_EQ(switches(), (std::vector<std::string>{"tool/" + tool + " activate"}));
  const std::string topic = "gateways/local/press_mode/" + tool;
  const auto retained = retainedOn({topic});
  ASSERT_EQ(retained.count(topic), 1u);
  EXPECT_EQ(Json::parse(retained.at(topic))["initiatedVia"], "web");
  EXPECT_EQ(repliesOn(topics).front()["status"], "ok");
}

TEST_F(PressModeRequestsTest, ASilentGatewayTimesOutEachTryAndLeavesNoMarker) {
  ble_api::SetRequestTimeoutSeconds(1);
  start("standalone");
  const std::string tool = liveTool(1);
  const std::string sensor = sensorsOf(tool)[0];
  gateway().On("kyv", "activate", simulator::Script{.silent = true}, "sensor/" + sensor);
  const std::string path = "tools/" + tool + "/set_press_mode";

  // Six tries of a second each: longer than a plain request's wait.
  auto topics = sendAll({{webClient_, path, {{"activate", true}}}});
  ASSERT_TRUE(eventually([&] { return gateway().Requests().size() >= 7; }));
  auto on = repliesOn(topics).front();
  EXPECT_EQ(on, (Json{{"status", "ok"}, {"body", {{sensor, false}, {"tool", true}}}}));
  std::size_t tries = 0;
  for (const auto& r : gateway().Requests()) tries += r.resource == "sensor/" + sensor && r.action == "activate";
  EXPECT_EQ(tries, 6u);
  EXPECT_TRUE(data_store::PressModeActive(tool));
  EXPECT_TRUE(sensorReleased(sensor));
  EXPECT_TRUE(toolReleased(tool));

  EXPECT_EQ(ask(webClient_, path, {{"activate", false}}),
            (Json{{"status", "ok"}, {"body", {{sensor, true}, {"tool", true}}}}));
  EXPECT_FALSE(data_store::PressModeActive(tool));
}

TEST_F(PressModeRequestsTest, TheEndSwitchesTheTrafficLightOffHoweverLateItAnswers) {
  // The outputs are still being switched off as the test ends: its
  // teardown waits for them, not the reply.
  gateway().On("ble", "off", simulator::Script{.delay = 1s});
  start("standalone");
  const std::string tool = liveTool(1);
  const std::string path = "tools/" + tool + "/set_press_mode";
  EXPECT_EQ(ask(webClient_, path, {{"activate", true}})["status"], "ok");
  EXPECT_EQ(ask(webClient_, path, {{"activate", false}})["status"], "ok");
  const auto switchedOff = [&](const std::string& pin) {
    for (const auto& r : gateway().Requests())
      if (r.service == "ble" && r.resource == pin && r.action == "off") return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return switchedOff("gpio/0") && switchedOff("gpio/3"); }));
}

// One request worker, as a busy core shares one among many requests: a
// press mode's tool fails its first try, so its sequence pauses inside its
// call-off scope, and another tool's switch-off waits for the gateway on the
// same worker meanwhile. Ending the press mode calls off the sequence, not
// the switch-off, and the worker's next request finds no scope of either.
class PressModeOnOneWorkerTest : public PressModeRequestsTest {
 protected:
  PressModeOnOneWorkerTest() { requestWorkers_ = 1; }
};

TEST_F(PressModeOnOneWorkerTest, ASequencePausedBetweenTriesCallsOffNoOtherRequestOnItsWorker) {
  // The pause between tries lasts until the sequence is called off.
  device_status::SetTimings({.statusPeriod = 300ms, .reactivationDelay = 1860s, .retryDelay = 1h});
  start("standalone");
  const std::string tool = liveTool();
  const std::string other = liveTool();
  gateway().On("kyv", "activate", simulator::Script{.status = "error"}, "tool/" + tool);
  gateway().On("kyv", "deactivate", simulator::Script{.delay = 2s}, "tool/" + other);
  auto& tasks = client().Tasks();
  const auto sent = [&](const std::string& device, const std::string& action) {
    std::size_t n = 0;
    for (const auto& r : gateway().Requests()) n += r.resource == device && r.action == action;
    return n;
  };

  auto pressMode = sendAll({{webClient_, "tools/" + tool + "/set_press_mode", {{"activate", true}}}});
  ASSERT_TRUE(eventually([&] { return sent("tool/" + tool, "activate") == 1 && tasks.Suspended() == 1; }));
  const Request switchOff{webClient_, "tools/" + other + "/activate", {{"activate", false}}};
  auto otherOff = sendAll({switchOff});
  ASSERT_TRUE(eventually([&] { return sent("tool/" + other, "deactivate") == 1 && tasks.Suspended() == 2; }));
  jobs::DisablePressMode(tool);

  EXPECT_EQ(repliesOn(pressMode).front(), (Json{{"status", "ok"}, {"body", {{"tool", false}}}}));
  EXPECT_EQ(repliesOn(otherOff).front(), (Json{{"status", "ok"}, {"body", {{"tool", true}}}}));
  EXPECT_EQ(askAll({switchOff}).front(), (Json{{"status", "ok"}, {"body", {{"tool", true}}}}));
  EXPECT_EQ(sent("tool/" + tool, "activate"), 1u);
}

}  // namespace
}  // namespace core::services
