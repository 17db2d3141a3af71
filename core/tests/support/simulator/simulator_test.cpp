// The simulator's packets are what the live store takes in.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace core::simulator
