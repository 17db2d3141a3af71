// The sensor and tool broadcasters against the real broker: packets go in
// through the live store's intake as gateways publish them, the broadcaster
// runs on a clock the test sets, and a reader sees the state topics.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/app/broadcasts/testing/broadcast_env.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/relays.h"
#include "core/app/data_store/subscriptions.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/models/virtual_tool.h"
#include "core/config/config.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using broadcasts::test::NextMac;
using OrderedJson = nlohmann::ordered_json;

// Gives the tests both broadcasters on a clock they set, and helpers to send packets and read back
// topics. A typical test sends a packet, waits until the store holds it, sets now, broadcasts,
// flushes and then looks at the recorded messages.
class BroadcasterTest : public broadcasts::test::BroadcastTest {
 protected:
  void SetUp() override {
    BroadcastTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // checked before env() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    config::Mode = *config::mode::Parse("cloud");
    // The initializer of a static local runs once per process, so the store is subscribed by the
    // first test and not again by later ones. The mode is set before it.
    static bool subscribed = [this] {
      data_store::InitEventStore(*env().core);
      return true;
    }();
    (void)subscribed;
  }

  // A gateway registered in `location`.
  std::string gateway(uint64_t location) {
    std::string gw = NextMac();
    data_store::StoreGatewayLocation(gw, location);
    return gw;
  }

  // A sensor packet through `gw`; waits until the store holds it with
  // `pressure` under `tool`.
  void sensorPacket(const std::string& gw, const std::string& tool, const std::string& sensor, int rssi,
                    double pressure) {
    // ts_rtc is a fixed date in the past. Tests that expect current locations after this packet
    // therefore rely on the age being counted from something else.
    OrderedJson packet{{"SNr", 17}, {"SId", 1}, {"temp", 20.5}, {"press", pressure}, {"batt", 3.1},
                {"rssi", rssi}, {"ts_rtc", "2024-03-05T14:07:00"}};
    env().Put("gateways/" + gw + "/tools/" + tool + "/sensors/" + sensor, packet.dump(), false);
    // The intake runs on its own, so the packet is recognized by pressure, tool and gateway. A
    // repeat with all three unchanged would match the old record at once; callers change at least
    // one. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(eventually([&] {
      auto s = data_store::FindSensor(sensor);
      return s && s->pressure == pressure && s->toolIdentifier == tool && s->gatewayID == gw;
    })) << "the store never took the packet of " << sensor;
  }

  // Polls for about a minute (6000 times 10 ms) before giving up.
  static bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 6000; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A sensor heard only by the local gateway at `at`.
  static models::Sensor localSensor(const std::string& mac, const std::string& tool, system_clock::time_point at) {
    models::Sensor s;
    s.macAddress = mac;
    s.gatewayID = "local";
    s.rssi = -61;
    // The text has whole seconds, so at is rounded down; tests that check exact ages round their
    // own time the same way.
    s.timestamp = fmt::format("{:%FT%TZ}", floor<seconds>(at));
    s.toolIdentifier = tool;
    return s;
  }

  // Parses the newest payload on the topic. An emptied topic has no JSON to parse, so tests
  // compare its raw payload instead.
  OrderedJson last(const std::string& topic) { return OrderedJson::parse(env().messages.Last(topic)); }

  system_clock::time_point now = system_clock::now();
  // The lambda reads now through the fixture at each call, so assigning now in a test moves the
  // clock of both jobs.
  SensorBroadcasterJob sensors{[this] { return now; }};
  ToolBroadcasterJob tools{[this] { return now; }};
};

TEST_F(BroadcasterTest, ALocalSensorHasOneLocalTopicWhileItsPacketIsRecent) {
  const std::string mac = NextMac(), tool = NextMac();
  const auto heard = floor<seconds>(now) - 10s;
  const std::string topic = "evt2/locations/local/tools/" + tool + "/sensors/" + mac;
  sensors.broadcastSensor(localSensor(mac, tool, heard));
  env().Flush();
  EXPECT_EQ(last(topic)["locations"], OrderedJson::array({"local"}));
  EXPECT_EQ(last(topic)["rssi"], -61);
  // One second past the ten minutes: the location is dropped from the list, but the topic still
  // gets the new state.
  now = heard + 601s;
  sensors.broadcastSensor(localSensor(mac, tool, heard));
  env().Flush();
  EXPECT_EQ(last(topic)["locations"], OrderedJson::array());
  EXPECT_EQ(last(topic)["packetAgeStatus"], "10min");
  EXPECT_EQ(env().messages.TopicsUnder("evt2/locations/local/tools/" + tool).size(), 2u) << "one topic only";
}

TEST_F(BroadcasterTest, PacketAgeMovesAtExactly300And600Seconds) {
  const std::string mac = NextMac(), tool = NextMac();
  const auto heard = floor<seconds>(now);
  const std::string topic = "evt2/locations/local/tools/" + tool + "/sensors/" + mac;
  struct Step {
    seconds age;
    const char* status;
    bool published;
  };
  // The status changes at exactly 300 and 600 s, while the location still counts as current at 600
  // and drops out at 601. A time stamp 5 s ahead of the clock counts as active. Where nothing
  // changed, nothing is published.
  const Step steps[] = {{-5s, "active", true}, {299s, "active", false}, {300s, "5min", true},
                        {599s, "5min", false},  {600s, "10min", true},
                        {601s, "10min", true},  // its one location is no longer current
                        {3600s, "10min", false}};
  std::size_t expected = 0;
  for (const auto& step : steps) {
    now = heard + step.age;
    sensors.broadcastSensor(localSensor(mac, tool, heard));
    env().Flush();
    // Adds 1 or 0, so the total on the topic goes 1, 1, 2, 2, 3, 4, 4 over the seven steps.
    expected += step.published;
    ASSERT_EQ(env().messages.On(topic).size(), expected) << "at " << step.age.count() << " s";
    EXPECT_EQ(last(topic)["packetAgeStatus"], step.status) << "at " << step.age.count() << " s";
  }
}

TEST_F(BroadcasterTest, EachLocationGetsItsOwnRelayAndOnlyChangedRelaysArePublished) {
  const std::string at3 = gateway(3), at7 = gateway(7);
  const std::string mac = NextMac(), tool = NextMac();
  // The same sensor is heard by two gateways at different strengths; the rssi tells below which
  // relay a topic was built from.
  sensorPacket(at3, tool, mac, -40, 150);
  sensorPacket(at7, tool, mac, -80, 151);
  now = system_clock::now();
  sensors.broadcastSensor(*data_store::FindSensor(mac));
  env().Flush();
  const std::string topic3 = "evt2/locations/3/tools/" + tool + "/sensors/" + mac;
  const std::string topic7 = "evt2/locations/7/tools/" + tool + "/sensors/" + mac;
  EXPECT_EQ(last(topic3)["rssi"], -40);
  EXPECT_EQ(last(topic7)["rssi"], -80);
  EXPECT_EQ(last(topic7)["press"], 151);
  auto locations = last(topic3)["locations"].get<std::vector<std::string>>();
  // Sorted because the order of the locations is not part of what is tested.
  std::sort(locations.begin(), locations.end());
  EXPECT_EQ(locations, (std::vector<std::string>{"3", "7"}));

  // Only location 7 hears the sensor again. The set of locations stays the same, so this is an
  // update of one relay and not of all topics.
  sensorPacket(at7, tool, mac, -81, 152);
  now = system_clock::now();
  sensors.broadcastSensor(*data_store::FindSensor(mac));
  env().Flush();
  EXPECT_EQ(env().messages.On(topic3).size(), 1u) << "location 3's relay did not change";
  EXPECT_EQ(env().messages.On(topic7).size(), 2u);
  EXPECT_EQ(last(topic7)["rssi"], -81);

  // Location 3's relay grows old: it leaves `locations`, and that publishes all.
  now = system_clock::now() + 601s;
  // Renews location 7's relay at the moved clock, which leaves only location 3's more than 600 s
  // old.
  data_store::PutRelayGateway(mac, at7, -82, now);
  sensors.broadcastSensor(*data_store::FindSensor(mac));
  env().Flush();
  EXPECT_EQ(env().messages.On(topic3).size(), 2u) << "the topic stays";
  EXPECT_EQ(last(topic3)["locations"], OrderedJson::array({"7"}));
}

TEST_F(BroadcasterTest, AMovedSensorsOldTopicsAreEmptiedInTheSamePass) {
  const std::string gw = gateway(5);
  const std::string mac = NextMac(), toolA = NextMac(), toolB = NextMac();
  sensorPacket(gw, toolA, mac, -50, 100);
  sensors.broadcastSensor(*data_store::FindSensor(mac));
  // The pressure is the same as before; the helper recognizes this packet by its new tool.
  sensorPacket(gw, toolB, mac, -50, 100);
  now = system_clock::now();
  sensors.broadcastSensor(*data_store::FindSensor(mac));
  env().Flush();
  const std::string oldTopic = "evt2/locations/5/tools/" + toolA + "/sensors/" + mac;
  const std::string newTopic = "evt2/locations/5/tools/" + toolB + "/sensors/" + mac;
  // Two messages, the state and then an empty one. In MQTT an empty retained message removes the
  // one the broker kept, so later subscribers no longer see the sensor under its old tool.
  EXPECT_EQ(env().messages.Payloads(oldTopic).size(), 2u);
  EXPECT_EQ(env().messages.Last(oldTopic), "");
  EXPECT_EQ(last(newTopic)["SNr"], 17);
}

TEST_F(BroadcasterTest, AUnknownGatewaysRelayIsSkippedWithAnError) {
  const std::string mac = NextMac();
  // The relay names a gateway without a stored location. The sensor's MAC is part of the name, so
  // no other test can have registered it.
  data_store::PutRelayGateway(mac, "never-registered-" + mac, -50, now);
  models::Sensor s;
  s.macAddress = mac;
  s.gatewayID = "never-registered-" + mac;
  // Cannot be parsed, so the same broadcast also takes the path for a failed packet age. Both
  // errors are expected in the log, and the call still returns.
  s.timestamp = "not a time";
  sensors.broadcastSensor(s);
  EXPECT_TRUE(env().log.WaitFor("Could not find location for device " + mac));
  EXPECT_TRUE(env().log.WaitFor("Error calculating packet age:"));
  env().Flush();
  for (const auto& topic : env().messages.TopicsUnder("evt2/locations/"))
    EXPECT_EQ(topic.find(mac), std::string::npos);
}

TEST_F(BroadcasterTest, AQuietInstallationPublishesNothing) {
  const std::string gw = gateway(9);
  sensorPacket(gw, NextMac(), NextMac(), -50, 100);
  now = system_clock::now();
  // The first pass publishes what is new for the devices in the store. Those messages are cleared,
  // and the second pass must stay silent. now is left alone between the two, so no age limit is
  // crossed.
  sensors.Perform();
  tools.Perform();
  env().Flush();
  env().messages.Clear();
  sensors.Perform();
  tools.Perform();
  env().Flush();
  EXPECT_EQ(env().messages.TopicsUnder("evt2/locations/"), std::vector<std::string>{});
}

TEST_F(BroadcasterTest, ARadioToolIsLocatedByItsOwnRelays) {
  const std::string gw = gateway(4);
  const std::string tool = NextMac();
  // Announces two sensors while none is sent, which is why hasDeadSensor is expected to be true
  // below.
  OrderedJson packet{{"SNr", 99}, {"SCnt", 2}, {"name", "Presse 1"}, {"batt", 3.2}, {"rssi", -45}};
  env().Put("gateways/" + gw + "/tools/" + tool, packet.dump(), false);
  // A tool packet has no pressure to wait for; the fresh MAC makes it enough that the tool exists.
  ASSERT_TRUE(eventually([&] { return data_store::FindTool(tool).has_value(); }));
  now = system_clock::now();
  tools.broadcastTool(*data_store::FindTool(tool));
  env().Flush();
  OrderedJson state = last("evt2/locations/4/tools/" + tool);
  EXPECT_EQ(state["SCnt"], 2);
  EXPECT_EQ(state["name"], "Presse 1");
  EXPECT_EQ(state["locations"], OrderedJson::array({"4"}));
  EXPECT_EQ(state["hasDeadSensor"], true) << "fewer live sensors than its count";
  EXPECT_EQ(state["packetAgeStatus"], "active");
  EXPECT_EQ(state["rssi"], -45);
}

TEST_F(BroadcasterTest, AVirtualToolShowsItsSensorsLocationsAndKeepsThem) {
  const std::string gw3 = gateway(3), gw8 = gateway(8);
  models::VirtualTool vt;
  // The low twelve bits of a hash of a new MAC give an id from 0xABC000 to 0xABCFFF, so that tools
  // of different tests are unlikely to share one.
  vt.id = 0xABC000 + (std::hash<std::string>{}(NextMac()) & 0xFFF);
  vt.name = "Gruppe";
  vt.sensorCount = 1;
  const std::string tool = vt.Identifier();
  data_store::StoreVirtualTool(vt, "cloud-id");
  const std::string mac = NextMac();
  // The virtual tool sends no packets itself; this sensor under its identifier is what gives it
  // location 3.
  sensorPacket(gw3, tool, mac, -50, 100);
  now = system_clock::now();
  tools.broadcastTool(*data_store::FindTool(tool));
  env().Flush();
  const std::string topic3 = "evt2/locations/3/tools/" + tool;
  OrderedJson state = last(topic3);
  EXPECT_EQ(state["SCnt"], 1);
  EXPECT_EQ(state["virtual"], true);
  EXPECT_EQ(state["packetAgeStatus"], "active");
  EXPECT_EQ(state["locations"], OrderedJson::array({"3"}));

  // The sensor leaves for another tool heard elsewhere: the old location keeps its topic.
  sensorPacket(gw8, NextMac(), mac, -50, 100);
  // The first broadcast recorded location 3 for the tool. Now no sensor is left to place it, so
  // that topic is published again with an empty list instead of being removed.
  tools.broadcastTool(*data_store::FindTool(tool));
  env().Flush();
  EXPECT_EQ(last(topic3)["locations"], OrderedJson::array());
  // The stored sensorCount is still 1, so this shows that a virtual tool's SCnt counts the sensors
  // now under it.
  EXPECT_EQ(last(topic3)["SCnt"], 0);
  for (const auto& topic : env().messages.TopicsUnder("evt2/locations/8/tools/" + tool))
    ADD_FAILURE() << "published at its sensor's new place: " << topic;
}

TEST_F(BroadcasterTest, ABackupToolIsLocatedThroughItsSensors) {
  const std::string gw = gateway(6);
  const std::string tool = NextMac(), mac = NextMac();
  models::Tool backup;
  backup.macAddress = tool;
  backup.serialNumber = 5;
  backup.isBackup = true;
  // The time stamp TimeAt0 gives, far beyond the 600 s limit. It makes the tool's own age "10min"
  // although its sensor was heard just now.
  backup.timestamp = "1970-01-01T00:00:00Z";
  data_store::StoreBackupTool(backup);
  sensorPacket(gw, tool, mac, -50, 100);
  now = system_clock::now();
  tools.broadcastTool(*data_store::FindTool(tool));
  env().Flush();
  OrderedJson state = last("evt2/locations/6/tools/" + tool);
  EXPECT_EQ(state["locations"], OrderedJson::array({"6"}));
  // sensorCount was not set on the backup record; the 1 comes from the sensor heard under the
  // tool.
  EXPECT_EQ(state["SCnt"], 1);
  EXPECT_EQ(state["packetAgeStatus"], "10min") << "its own record was never heard";
}

}  // namespace
}  // namespace core::jobs
