// The live store's cache of sensor options over the database rows.

#include <gtest/gtest.h>

#include "core/app/data_store/configs.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/sensor_options.h"

namespace core::data_store {
namespace {

using SensorOptionsCacheTest = models::test::DbTest;

TEST_F(SensorOptionsCacheTest, ReadsTheRowOnceAndTheServicesWriteThrough) {
  const std::string mac = "AA:BB:CC:DD:EE:01";
  EXPECT_FALSE(FindSensorOptions(mac)) << "no row, nothing cached";

  models::SensorOptions row{.sensorIdentifier = mac, .maxPressureWarning = 120.5f};
  ASSERT_TRUE(models::SaveSensorOptions(row).ok());
  auto found = FindSensorOptions(mac);  // a missing row was not cached
  ASSERT_TRUE(found);
  EXPECT_EQ(found->maxPressureWarning, 120.5f);

  // Cached: a change of the row behind the store's back is not read again.
  models::test::Column(R"(UPDATE "sensor_options" SET "max_pressure_warning" = 99 RETURNING "id")");
  EXPECT_EQ(FindSensorOptions(mac)->maxPressureWarning, 120.5f);

  // What the sensor configuration service stores is what is found next.
  found->maxPressureWarning = 80.0f;
  StoreSensorOptions(mac, *found);
  EXPECT_EQ(FindSensorOptions(mac)->maxPressureWarning, 80.0f);
}

}  // namespace
}  // namespace core::data_store
