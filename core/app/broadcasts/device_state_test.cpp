// The per-location state payloads byte for byte, their topics, and the
// removal of a device's topics.

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "core/app/broadcasts/device_state.h"
#include "core/app/broadcasts/testing/broadcast_env.h"

namespace core::broadcasts {
namespace {

using namespace std::chrono;
using test::BroadcastTest;

// The expected times carry Berlin's offset, so the process's time zone is fixed while such an
// object lives.
class InBerlin {
 public:
  InBerlin() {
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the changed TZ; setting the variable alone need not have an
    // effect.
    tzset();
  }
  ~InBerlin() {
    unsetenv("TZ");
    tzset();
  }
};

// In UTC. Berlin is one hour ahead on this date, so payloads show 14:07:09.12+0100.
const system_clock::time_point kRelayAt = sys_days{2024y / March / 5} + 13h + 7min + 9s + 120ms;

// The record's own signal strength, -70, and its time written with +01:00 differ from every relay
// used below, so a payload shows which of the two it was built from.
SensorBroadcast sensorState(const std::string& mac) {
  SensorBroadcast b;
  b.sensor.macAddress = mac;
  b.sensor.serialNumber = 4711;
  b.sensor.sensorID = -2;
  b.sensor.measure = true;
  b.sensor.temperature = 21.5;
  b.sensor.pressure = 0.1;
  b.sensor.battery = 3;
  b.sensor.rssi = -70;
  b.sensor.measuredAt = "2024-03-05T14:07:00";
  b.sensor.timestamp = "2024-03-05T14:07:09+01:00";
  b.sensor.gatewayID = "gw-1";
  b.sensor.isPressureWarning = true;
  b.sensor.toolIdentifier = "11:22:33:44:55:66";
  b.force = 829.5768100885263;
  b.name = "links oben";
  b.locations = {"3", "7"};
  b.packetAgeStatus = "active";
  return b;
}

TEST(SensorBroadcastJson, KeysInOrderWithTheTopicsRelay) {
  InBerlin zone;
  SensorBroadcast b = sensorState("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(ToJson(b, {kRelayAt, -55}),
            R"({"SNr":4711,"SId":-2,"MEASURE":true,"ACTIVE":false,"LOCK":false,"temp":21.5,"press":0.1,"batt":3,)"
            R"("rssi":-55,"ts_rtc":"2024-03-05T14:07:00","ts":"2024-03-05T14:07:09.12+0100","gateway":"gw-1",)"
            R"("AlmP":false,"WrnP":true,"AlmT":false,"WrnT":false,"WrnU":false,"force":829.5768100885263,)"
            R"("name":"links oben","locations":["3","7"],"packetAgeStatus":"active"})");
  // Once emptied, force and name lose their keys, while locations and packetAgeStatus stay.
  // Without a relay, the record's own time text comes out unchanged.
  b.force.reset();
  b.name.clear();
  b.locations.clear();
  b.packetAgeStatus.clear();
  EXPECT_EQ(ToJson(b),
            R"({"SNr":4711,"SId":-2,"MEASURE":true,"ACTIVE":false,"LOCK":false,"temp":21.5,"press":0.1,"batt":3,)"
            R"("rssi":-70,"ts_rtc":"2024-03-05T14:07:00","ts":"2024-03-05T14:07:09+01:00","gateway":"gw-1",)"
            R"("AlmP":false,"WrnP":true,"AlmT":false,"WrnT":false,"WrnU":false,"locations":[],"packetAgeStatus":""})");
}

TEST(ToolBroadcastJson, KeysInOrderWithTheTopicsRelay) {
  InBerlin zone;
  ToolBroadcast b;
  b.tool.macAddress = "11:22:33:44:55:66";
  b.tool.serialNumber = 12;
  b.tool.sensorCount = 4;
  // Covers both kinds of text: the quotes must be escaped, while the umlaut passes through as it
  // is.
  b.tool.name = "Tür \"links\"";
  b.tool.battery = 3.05;
  b.tool.timestamp = "2024-03-05T14:07:09+01:00";
  b.tool.active = true;
  b.tool.gatewayID = "local";
  b.locations = {"local"};
  b.hasDeadSensor = true;
  b.packetAgeStatus = "10min";
  // Taking off the 120 ms leaves a whole second, and the time is then written without a fraction.
  EXPECT_EQ(ToJson(b, {kRelayAt - 120ms, 1}),
            R"({"SNr":12,"SCnt":4,"name":"Tür \"links\"","batt":3.05,"rssi":1,"ts":"2024-03-05T14:07:09+0100",)"
            R"("WrnU":false,"MEASURE":false,"ACTIVE":true,"LOCK":false,"gateway":"local","virtual":false,)"
            R"("locations":["local"],"hasWarningSensor":false,"hasAlarmSensor":false,"hasDeadSensor":true,)"
            R"("packetAgeStatus":"10min"})");
  // The empty action had no key in the payload above; once set, it stands between rssi and ts. The
  // 0 is the record's own rssi, as no relay is given.
  b.tool.action = "LogInActive";
  EXPECT_NE(ToJson(b).find(R"("rssi":0,"action":"LogInActive","ts")"), std::string::npos);
}

TEST_F(BroadcastTest, EachTopicGetsItsOwnRelayAndTheMemoryKeepsAll) {
  const std::string mac = test::NextMac();
  SensorBroadcast b = sensorState(mac);
  const std::string at3 = "evt2/locations/3/tools/11:22:33:44:55:66/sensors/" + mac;
  const std::string at7 = "evt2/locations/7/tools/11:22:33:44:55:66/sensors/" + mac;
  b.topics = {{at3, {kRelayAt, -40}}, {at7, {kRelayAt + 1s, -80}}};
  // The record lists both locations but only the second is handed for publishing, as when just one
  // location has news.
  BroadcastSensor(b, {{at7, {kRelayAt + 1s, -80}}});
  ASSERT_TRUE(env().messages.WaitOn(at7));
  env().Flush();
  EXPECT_TRUE(env().messages.On(at3).empty()) << "only the topics handed are published";
  EXPECT_NE(env().messages.Last(at7).find(R"("rssi":-80,)"), std::string::npos);
  auto remembered = PreviousSensorBroadcast(mac);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->topics, b.topics);
  EXPECT_EQ(remembered->sensor.rssi, -70) << "the record's own values";

  // Clears the topic at location 3 as well, although it was never published, because the
  // remembered record lists it.
  RemoveSensor(mac);
  ASSERT_TRUE(env().messages.WaitOn(at3));
  // Two messages here, the state and its clearing; location 3 receives the clearing alone.
  ASSERT_TRUE(env().messages.WaitOn(at7, 2));
  EXPECT_EQ(env().messages.Last(at3), "");
  EXPECT_EQ(env().messages.Last(at7), "");
  EXPECT_EQ(env().messages.Last("evt2/sensors/" + mac + "/config"), "");
  EXPECT_TRUE(PreviousSensorBroadcast(mac)) << "the memory outlives the removal";
}

// The fresh identifier has no remembered broadcast, so the removal has no state topics to go by.
TEST_F(BroadcastTest, RemovingAToolNeverBroadcastClearsItsConfigurationsOnly) {
  const std::string tool = test::NextMac();
  RemoveTool(tool);
  env().Flush();
  EXPECT_EQ(env().messages.Last("evt2/tools/" + tool + "/config"), "");
  EXPECT_EQ(env().messages.Last("evt2/tools/" + tool + "/configured_sensors"), "");
  // Other tests of the program may have published under this prefix, so the check looks for this
  // tool's identifier instead of expecting no topics.
  for (const auto& topic : env().messages.TopicsUnder("evt2/locations/"))
    EXPECT_EQ(topic.find(tool), std::string::npos) << topic;
}

}  // namespace
}  // namespace core::broadcasts
