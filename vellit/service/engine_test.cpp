/*
 * Drives the engine through its event and session calls, with a fake link standing for core and a
 * fake publisher for a coupler connection. Events change the caches in the calling thread, so
 * those effects are checked at once. What the task thread or a session worker does comes later and
 * is awaited in a call log.
 */
#include "vellit/service/engine.h"

#include <gtest/gtest.h>

#include "vellit/service/bus_coupler_session.h"
#include "vellit/service/msg_parser.h"
#include "vellit/tests/support/call_log.h"

namespace vellit {
namespace {

using namespace std::chrono_literals;

// Records what the engine sends to core; press-mode requests fail while `refuse` is set.
class fakeLink_t : public mqttCloud::CloudLink_i {
 public:
  core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& id) override { return id == "allowed"; }
  core::Status RequestPressMode(const std::string& id, const std::string& mac, bool activate) override {
    // Returns before recording, so the log holds accepted requests and a refused one leaves no
    // trace.
    if (refuse) return core::Error{"not connected"};
    calls.Add("pressmode " + id + " " + mac + (activate ? " on" : " off"));
    return {};
  }
  core::Status Publish(const std::string& topic, int, bool retained, const std::string& payload) override {
    calls.Add("publish " + topic + (retained ? " retained " : " ") + payload);
    return {};
  }
  // Atomic because the test flips it while another thread may be making a request.
  std::atomic<bool> refuse{false};
  test::callLog_t calls;
};

// A coupler connection: keeps the latest value per topic.
class fakePublisher_t : public mqttProxy::Publisher {
 public:
  core::Status Close() override {
    closed = true;
    return {};
  }
  core::Status SendPublish(const std::string& topic, const std::string& payload) override {
    // Cuts the prefix off by its length, so expectations can be written as
    // `rx/info/active_tool=1`. A topic shorter than the prefix would make substr throw.
    sent.Add(topic.substr(std::string(kCouplerTopicPrefix).size()) + "=" + payload);
    return {};
  }
  std::atomic<bool> closed{false};
  test::callLog_t sent;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetCloudLink(&link_);
    // Shortens the two-second default, which each takeover would otherwise wait out.
    engine_.takeoverPause = 100ms;
  }
  void TearDown() override {
    // Sessions end while the engine can still run their tasks; the task thread stops after them.
    for (auto& s : sessions_) s->CloseSession();
    engine_.StopTasks();
  }
  // Remembers the session for TearDown. A test that calls CreateSession directly has to close the
  // session itself.
  std::shared_ptr<mqttProxy::Session_i> open(const std::string& id, const std::shared_ptr<fakePublisher_t>& p) {
    auto s = engine_.CreateSession(id, p);
    sessions_.push_back(s);
    return s;
  }
  static std::string sensorTopic(const std::string& location, const std::string& tool, int n) {
    return "evt2/locations/" + location + "/tools/" + tool + "/sensors/S" + std::to_string(n);
  }
  static std::string sensorMsg(int press) { return R"({"press":)" + std::to_string(press) + "}"; }

  // Declared before the engine and so destroyed after it, since the engine keeps a plain pointer
  // to the link.
  fakeLink_t link_;
  engine_t engine_;
  std::vector<std::shared_ptr<mqttProxy::Session_i>> sessions_;
};

TEST_F(Engine, NumbersToolsInOrderOfAppearanceAndFillsASensorHoleWithTheLast) {
  engine_.OnToolDataEvent("evt2/locations/7/tools/T1", "{}");
  // A sensor of an unknown tool creates the tool after those there.
  for (int i = 1; i <= 4; ++i) engine_.OnSensorDataEvent(sensorTopic("7", "T2", i), sensorMsg(i), false);
  auto location = engine_.getLocation("7");
  ASSERT_EQ(location->ToolCount(), 2u);
  EXPECT_EQ(location->getToolByNum(1)->mac, "T1");
  auto t2 = location->getToolByNum(2);
  EXPECT_EQ(t2->mac, "T2");
  // T2 exists because of its sensors and has had no message of its own.
  EXPECT_EQ(t2->LastMsg(), "");
  // Numbers start at 1, so with two tools 3 is out of range and yields the shared invalid tool,
  // not null.
  EXPECT_EQ(location->getToolByNum(3), gpInvalidTool);
  EXPECT_EQ(location->findToolByMac("T2"), 2);

  // Keeps the sensor reachable after its removal, to show that it was handed the empty message.
  auto s2 = t2->getSensorByNum(2);
  engine_.OnSensorDataEvent(sensorTopic("7", "T2", 2), "", false);
  EXPECT_EQ(s2->LastMsg(), "");
  // Sensors 1, 2, 3, 4 without the second become 1, 4, 3: the last one moves into the hole and the
  // others keep their numbers.
  ASSERT_EQ(t2->SensorCount(), 3u);
  EXPECT_EQ(t2->getSensorByNum(1)->LastMsg(), sensorMsg(1));
  EXPECT_EQ(t2->getSensorByNum(2)->LastMsg(), sensorMsg(4));
  EXPECT_EQ(t2->getSensorByNum(3)->LastMsg(), sensorMsg(3));

  // A cleared tool keeps its number.
  engine_.OnToolDataEvent("evt2/locations/7/tools/T1", "");
  EXPECT_EQ(location->findToolByMac("T1"), 1);
}

TEST_F(Engine, SensorsThatDidNotComeBackAfterAReconnectionAreSwept) {
  for (int i = 1; i <= 3; ++i) engine_.OnSensorDataEvent(sensorTopic("8", "T", i), sensorMsg(i), false);
  auto tool = engine_.getTool("evt2/locations/8/tools/T");
  auto gone = tool->getSensorByNum(2);
  auto listener = std::make_shared<signal_t>(std::make_shared<waker_t>());
  gone->addListener(listener);
  // Uses up that signal; otherwise the check after the sweep would pass on it even if the sweep
  // signalled nothing.
  waitAny({listener.get()}, 0, 0ms);  // the wake of adding

  engine_.OnCloudMqttConnected();
  // S1 and S3 come back retained, which leaves S2 in the sweep set.
  engine_.OnSensorDataEvent(sensorTopic("8", "T", 1), sensorMsg(1), true);
  engine_.OnSensorDataEvent(sensorTopic("8", "T", 3), sensorMsg(3), true);
  EXPECT_EQ(tool->SensorCount(), 3u);  // open until the first live message
  // The first live message closes the sweep. It concerns S1, yet it is S2 that goes.
  engine_.OnSensorDataEvent(sensorTopic("8", "T", 1), sensorMsg(11), false);
  EXPECT_EQ(tool->SensorCount(), 2u);
  EXPECT_EQ(gone->LastMsg(), "");
  EXPECT_EQ(waitAny({listener.get()}, 0, 0ms), 0);

  // Open at a reconnection even when no retained sensor message comes at all.
  engine_.OnCloudMqttConnected();
  // S1 and S3 are both still in the set, so they are removed before S9 is created, and S9 becomes
  // number 1.
  engine_.OnSensorDataEvent(sensorTopic("8", "T", 9), sensorMsg(9), false);
  ASSERT_EQ(tool->SensorCount(), 1u);
  EXPECT_EQ(tool->getSensorByNum(1)->LastMsg(), sensorMsg(9));
}

TEST_F(Engine, PressModeToolsJoinAndLeaveTheirGatewayState) {
  engine_.OnPressModeToolEvent("gateways/g/press_mode/T9", "");  // unknown and empty: nothing
  auto state = engine_.getPressModeState("gateways/g/press_mode_status");
  EXPECT_TRUE(state->getPressModeTools().empty());
  engine_.OnPressModeToolEvent("gateways/g/press_mode/T1", R"({"tool":"T1"})");
  engine_.OnPressModeToolEvent("gateways/g/press_mode/T2", R"({"tool":"T2"})");
  ASSERT_EQ(state->getPressModeTools().size(), 2u);
  engine_.OnPressModeToolEvent("gateways/g/press_mode/T1", "");
  ASSERT_EQ(state->getPressModeTools().size(), 1u);
  EXPECT_EQ(state->getPressModeTools()[0]->mac, "T2");
  // An empty status is stored like any other message; the state item itself stays in the cache.
  engine_.OnPressModeStatusEvent("gateways/g/press_mode_status", "");
  EXPECT_EQ(state->LastMsg(), "");
}

TEST_F(Engine, CouplerHellosAreCorrectedToTheSessionsThatExist) {
  const std::string connected = gatewayHelloString("");
  engine_.OnGatewayHello("gateways/c-none", connected);
  // The correction is published from the task thread, so it has to be awaited.
  ASSERT_TRUE(link_.calls.WaitForCount(1));
  EXPECT_NE(link_.calls.Calls()[0].find("publish gateways/c-none retained {\"LastConnected\""), std::string::npos);
  EXPECT_NE(link_.calls.Calls()[0].find("\"Reason\":\"missingSession\""), std::string::npos);
  // Neither this gateway, which is not a coupler, nor the empty hello for an id without a session
  // calls for a correction.
  engine_.OnGatewayHello("gateways/gw", R"({"Connected":"x","Hardware":"rpi"})");
  engine_.OnGatewayHello("gateways/c-none", "");
  // There is no event to wait for when nothing should happen, so the task thread gets time to send
  // a wrong correction before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(link_.calls.Calls().size(), 1u);
}

TEST_F(Engine, AFailedPressModeRequestIsSentAgain) {
  engine_.OnGatewayLocationEvent("gateways/c1/location", R"({"id":5})");
  engine_.OnToolDataEvent("evt2/locations/5/tools/T1", R"({"name":"one"})");
  auto p = std::make_shared<fakePublisher_t>();
  auto s = open("c1", p);
  // Waits until the session knows its one tool, so that selecting number 1 refers to something.
  ASSERT_TRUE(p->sent.WaitFor("rx/info/number_of_tools=1"));
  s->OnPublish(std::string(kCouplerTopicPrefix) + "tx/active_tool", "1");
  ASSERT_TRUE(p->sent.WaitFor("rx/info/active_tool=1"));
  // Set before the command goes out, so that the first attempt already fails.
  link_.refuse = true;
  s->OnPublish(std::string(kCouplerTopicPrefix) + "tx/command", "1");
  std::this_thread::sleep_for(500ms);
  // A zero wait looks at what has been sent so far: the coupler must not be told the command took
  // effect while core refuses it.
  EXPECT_FALSE(p->sent.WaitFor("rx/info/command=1", 1, 0s));
  link_.refuse = false;
  // No second command is sent after the link recovers, so this request can come only from the
  // session's own retry.
  ASSERT_TRUE(link_.calls.WaitFor("pressmode c1 T1 on"));
  EXPECT_TRUE(p->sent.WaitFor("rx/info/command=1"));
}

TEST_F(Engine, ClosedSessionLeavesNoListenerAndTakeoverRestoresTheSelection) {
  engine_.OnGatewayLocationEvent("gateways/c2/location", R"({"id":6})");
  engine_.OnToolDataEvent("evt2/locations/6/tools/T1", R"({"name":"one"})");
  auto location = engine_.getLocation("6");
  auto first = std::make_shared<fakePublisher_t>();
  // Not opened through open(), so TearDown does not know this session and the test closes it
  // below.
  auto s1 = engine_.CreateSession("c2", first);
  s1->OnPublish(std::string(kCouplerTopicPrefix) + "tx/active_tool", "1");
  ASSERT_TRUE(first->sent.WaitFor("rx/info/active_tool=1"));
  EXPECT_EQ(location->ListenerCount(), 1u);

  auto second = std::make_shared<fakePublisher_t>();
  // Returns after the old worker has stopped, the 100 ms pause has passed and the first connection
  // was closed, so `closed` can be checked without waiting.
  auto s2 = open("c2", second);
  EXPECT_TRUE(first->closed);  // the connection's end then closes the session
  s1->CloseSession();
  // The one listener left belongs to the second session; a count of 2 would mean the first had
  // left its own behind.
  EXPECT_EQ(location->ListenerCount(), 1u);
  // The second connection never sent a selection, so tool 1 must have been carried over from the
  // first.
  EXPECT_TRUE(second->sent.WaitFor("rx/info/active_tool=1"));
  EXPECT_TRUE(second->sent.WaitFor("rx/tool/name=one"));
  // The old session's unregistering does not unregister the new one.
  EXPECT_NE(engine_.BusCouplers().getSession("c2"), nullptr);
}

TEST(CouplerNumber, Parsing) {
  struct Case {
    std::string text;
    int value;
  };
  // One optional sign and then digits to the end are accepted; other text gives 0. Values beyond
  // the range of int stop at its limits: 99999999999 exceeds 2147483647 and becomes INT_MAX.
  for (const Case& c : std::vector<Case>{{"3", 3}, {"-2", -2}, {"+4", 4}, {"x", 0}, {"", 0}, {"1x", 0}, {"++1", 0},
                                         {"99999999999", INT_MAX}, {"-99999999999999999999999", INT_MIN}}) {
    EXPECT_EQ(ParseCouplerNumber(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace vellit
