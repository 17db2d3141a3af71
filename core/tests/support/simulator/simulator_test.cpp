// The simulator's packets are what the live store takes in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/app/models/device.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::simulator {
namespace {

// Decodes packets of the last device of a large fleet with the parsers of core's own models. The
// bounds follow from the payload formulas: a tool's rssi is -50 minus a remainder below 30, so
// round 1000 gives -50 - (199 + 9 + 1000) % 30 = -58, and the pressure swings by at most 10 around
// 150.
TEST(SimulatorTest, PacketsDecodeAsToolAndSensorRecords) {
  const Options o{.gatewayPrefix = "sim", .gateways = 200, .tools = 10, .sensors = 3};
  for (uint64_t round : {0u, 1u, 57u, 1000u}) {
    models::Tool tool;
    ASSERT_TRUE(models::FromJson(ToolPayload(o, 199, 9, round), tool).ok()) << ToolPayload(o, 199, 9, round);
    EXPECT_EQ(tool.sensorCount, 3u);  // the sensors it reports
    EXPECT_LT(tool.rssi, 0);
    models::Sensor sensor;
    const std::string payload = SensorPayload(o.gatewayPrefix, 199, 9, 2, round);
    ASSERT_TRUE(models::FromJson(payload, sensor).ok()) << payload;
    // SId counts from 1, so the sensor with index 2 reports 3.
    EXPECT_EQ(sensor.sensorID, 3);
    EXPECT_GT(sensor.pressure, 100);
    EXPECT_TRUE(sensor.StateOK());
  }
}

TEST(SimulatorTest, EveryDeviceHasANameOfItsOwnAcrossSimulatorsOfOtherGateways) {
  // Simulators of one gateway each, as installations run them: their
  // devices must not meet in core's store.
  std::set<std::string> seen;
  std::size_t devices = 0;
  for (const std::string prefix : {"gw-a", "gw-b", "sysgw", "sim"}) {
    for (int g = 0; g < 3; ++g) {
      // The highest tool number with the highest sensor number just fills the two place bytes of a
      // MAC: 4095 * 16 + 15 = 65535.
      for (int t : {0, 1, 2, kMaxTools - 1}) {
        seen.insert(ToolMac(prefix, g, t));
        for (int k : {0, 1, kMaxSensors - 1}) seen.insert(SensorMac(prefix, g, t, k));
        devices += 4;
      }
    }
  }
  EXPECT_EQ(seen.size(), devices);
  EXPECT_NE(ToolName("gw-a", 0, 1), ToolName("gw-b", 0, 1));
  EXPECT_EQ(ToolName("gw-a", 0, 1).substr(0, 2), "T1");  // a coupler shows only the head

  // Each set is one past its limit, 4097 tools or 17 sensors. Run refuses it before it starts a
  // thread, so no broker is needed.
  const Options tooMany[] = {{.tools = kMaxTools + 1}, {.sensors = kMaxSensors + 1}};
  for (const auto& o : tooMany) EXPECT_FALSE(simulator::Run(o).ok());
}

TEST(SimulatorTest, FlagsGoToTheScriptedShareOfSensorsSpreadEvenlyAndApart) {
  // With 100 sensors a share is its count in percent, rounded down. For 0.7 and 0.5, 50 sensors
  // alarm, the 50 calm ones all warn, and the 20 warnings left over go to sensors with an alarm.
  struct Case {
    double warning, alarm;
    int warnings, alarms, both;  // of 4 gateways x 5 tools x 5 sensors
  } cases[] = {{0, 0, 0, 0, 0},        {1, 0, 100, 0, 0},   {0.1, 0.02, 10, 2, 0}, {0.25, 0.1, 25, 10, 0},
               {0.5, 0.5, 50, 50, 0},  {0.7, 0.5, 70, 50, 20}, {0.333, 1, 33, 100, 33}};
  for (const auto& c : cases) {
    Options o{.gateways = 4, .tools = 5, .sensors = 5, .warningShare = c.warning, .alarmShare = c.alarm};
    int warnings = 0, alarms = 0, both = 0, firstHalf = 0;
    for (int g = 0; g < o.gateways; ++g) {
      for (int t = 0; t < o.tools; ++t) {
        for (int k = 0; k < o.sensors; ++k) {
          SensorFlags f = FlagsOf(o, g, t, k);
          warnings += f.warning;
          alarms += f.alarm;
          both += f.warning && f.alarm;
          firstHalf += f.warning && g < 2;
          models::Sensor sensor;
          ASSERT_TRUE(models::FromJson(SensorPayload(o.gatewayPrefix, g, t, k, 3, f), sensor).ok());
          EXPECT_EQ(sensor.isPressureWarning, f.warning);
          EXPECT_EQ(sensor.isPressureAlarm, f.alarm);
        }
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.warning;
    EXPECT_EQ(alarms, c.alarms) << c.alarm;
    EXPECT_EQ(both, c.both) << c.warning << " " << c.alarm;  // a warning-only mail needs a sensor of its own
    // The first two gateways hold half of the sensors, so their warnings may differ from half of
    // the total by at most one: of 33 warnings 16 fall there, and |32 - 33| is 1.
    EXPECT_LE(std::abs(2 * firstHalf - warnings), 2) << c.warning;  // not all at one end
  }
  Options bad{.warningShare = 1.5};
  EXPECT_FALSE(simulator::Run(bad).ok());
}

}  // namespace
}  // namespace core::simulator
