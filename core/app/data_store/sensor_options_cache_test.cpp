// The live store's cache of sensor options over the database rows.

#include <gtest/gtest.h>

#include "core/app/data_store/configs.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/sensor_options.h"

namespace core::data_store {
namespace {

using SensorOptionsCacheTest = models::test::DbTest;

// Walks through the cached states of a sensor: absent, stored by a service, and read from its row.
// SaveSensorOptions writes only the database, so StoreSensorOptions must follow it before an
// already cached sensor shows the new values.
TEST_F(SensorOptionsCacheTest, ReadsTheRowOnceAndTheServicesWriteThrough) {
  const std::string mac = "AA:BB:CC:DD:EE:01";
  EXPECT_FALSE(FindSensorOptions(mac)) << "no row";

  models::SensorOptions row{.sensorIdentifier = mac, .maxPressureWarning = 120.5f};
  ASSERT_TRUE(models::SaveSensorOptions(row).ok());
  EXPECT_FALSE(FindSensorOptions(mac)) << "the missing row is cached: no read per packet";
  StoreSensorOptions(mac, row);
  auto found = FindSensorOptions(mac);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->maxPressureWarning, 120.5f);

  const std::string other = "AA:BB:CC:DD:EE:02";
  models::SensorOptions otherRow{.sensorIdentifier = other, .maxPressureWarning = 7.0f};
  ASSERT_TRUE(models::SaveSensorOptions(otherRow).ok());
  // Nothing has looked up this sensor before its row was saved, so no absence is cached and the
  // first lookup reaches the database.
  ASSERT_TRUE(FindSensorOptions(other)) << "a row not yet cached is read";

  // Cached: a change of the row behind the store's back is not read again.
  models::test::Column(R"(UPDATE "sensor_options" SET "max_pressure_warning" = 99 RETURNING "id")");
  // The UPDATE has no WHERE clause and sets every row to 99, so 120.5 can only have come from the
  // cache.
  EXPECT_EQ(FindSensorOptions(mac)->maxPressureWarning, 120.5f);

  // What the sensor configuration service stores is what is found next.
  found->maxPressureWarning = 80.0f;
  StoreSensorOptions(mac, *found);
  EXPECT_EQ(FindSensorOptions(mac)->maxPressureWarning, 80.0f);
}

// An error must stay distinct from an absent row: if it were cached as absence, the sensor's
// limits would stay unseen after the database recovered.
TEST_F(SensorOptionsCacheTest, AFailedReadIsNotCachedAsNoRow) {
  const std::string mac = "AA:BB:CC:DD:EE:03";
  models::SensorOptions row{.sensorIdentifier = mac, .maxPressureWarning = 9.5f};
  ASSERT_TRUE(models::SaveSensorOptions(row).ok());
  models::test::Column(R"(ALTER TABLE "sensor_options" RENAME TO "sensor_options_away")");
  // Confirms that renaming the table makes the read fail, so the empty result next comes from an
  // error.
  EXPECT_FALSE(models::ReadSensorOptions(mac).ok());
  EXPECT_FALSE(FindSensorOptions(mac)) << "the database cannot tell";
  models::test::Column(R"(ALTER TABLE "sensor_options_away" RENAME TO "sensor_options")");
  auto found = FindSensorOptions(mac);
  ASSERT_TRUE(found) << "read again once the database answers";
  EXPECT_EQ(found->maxPressureWarning, 9.5f);
}

}  // namespace
}  // namespace core::data_store
