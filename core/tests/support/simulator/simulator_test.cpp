// The simulator's packets are what the live store takes in.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/app/models/device.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::simulator {
namespace {

TEST(SimulatorTest, PacketsDecodeAsToolAndSensorRecords) {
  for (uint64_t round : {0u, 1u, 57u, 1000u}) {
    models::Tool tool;
    ASSERT_TRUE(models::FromJson(ToolPayload(199, 9, round), tool).ok()) << ToolPayload(199, 9, round);
    EXPECT_EQ(tool.sensorCount, 5u);
    EXPECT_LT(tool.rssi, 0);
    models::Sensor sensor;
    ASSERT_TRUE(models::FromJson(SensorPayload(199, 9, 4, round), sensor).ok()) << SensorPayload(199, 9, 4, round);
    EXPECT_EQ(sensor.sensorID, 5);
    EXPECT_GT(sensor.pressure, 100);
    EXPECT_TRUE(sensor.StateOK());
  }
  EXPECT_NE(SensorMac(1, 2, 3), SensorMac(1, 2, 4));
  EXPECT_NE(ToolMac(1, 2), ToolMac(2, 2));
}

TEST(SimulatorTest, FlagsGoToTheScriptedShareOfSensorsSpreadEvenly) {
  struct Case {
    double warning, alarm;
    int warnings, alarms;  // of 4 gateways x 5 tools x 5 sensors
  } cases[] = {{0, 0, 0, 0}, {1, 0, 100, 0}, {0.1, 0.02, 10, 2}, {0.5, 0.5, 50, 50}, {0.333, 1, 33, 100}};
  for (const auto& c : cases) {
    Options o{.gateways = 4, .tools = 5, .sensors = 5, .warningShare = c.warning, .alarmShare = c.alarm};
    int warnings = 0, alarms = 0, firstHalf = 0;
    for (int g = 0; g < o.gateways; ++g) {
      for (int t = 0; t < o.tools; ++t) {
        for (int k = 0; k < o.sensors; ++k) {
          SensorFlags f = FlagsOf(o, g, t, k);
          warnings += f.warning;
          alarms += f.alarm;
          firstHalf += f.warning && g < 2;
          models::Sensor sensor;
          ASSERT_TRUE(models::FromJson(SensorPayload(g, t, k, 3, f), sensor).ok());
          EXPECT_EQ(sensor.isPressureWarning, f.warning);
          EXPECT_EQ(sensor.isPressureAlarm, f.alarm);
        }
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.warning;
    EXPECT_EQ(alarms, c.alarms) << c.alarm;
    EXPECT_LE(std::abs(2 * firstHalf - warnings), 2) << c.warning;  // not all at one end
  }
  Options bad{.warningShare = 1.5};
  EXPECT_FALSE(simulator::Run(bad).ok());
}

}  // namespace
}  // namespace core::simulator
