// The force under a sensor from its stored spring assignment, and the
// factor cache that the assignment writes keep current.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/app/models/db_test_support.h"
#include "core/app/models/sensor_gas_spring.h"
#include "core/lib/gas_springs/catalogue.h"
#include "core/lib/gas_springs/force.h"

namespace core::gas_springs {
namespace {

class ForceTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Named for each test, as whichever runs first may trigger the one load of the catalogue.
    UseCatalogueFile(KYV_REPO_ROOT "/resources/gas_springs.temp.csv");
  }
};

// The factor cache outlives a single test, so the tests use different sensor addresses.
TEST_F(ForceTest, FromADiameterOrACatalogueArticle) {
  ASSERT_TRUE(SetSensorGasSpring("AA:00:00:00:00:01", "", 25).ok());
  // A diameter of 25 gives a radius of 12.5 and pi x 156.25 / 100, about 4.909 per bar.
  EXPECT_NEAR(*CurrentForce("AA:00:00:00:00:01", 1), 4.909, 0.001);
  EXPECT_DOUBLE_EQ(*CurrentForce("AA:00:00:00:00:01", 2), 2 * kPi * 12.5 * 12.5 / 100);

  ASSERT_TRUE(SetSensorGasSpring("AA:00:00:00:00:02", "KYV-C32-063", 0).ok());
  EXPECT_NEAR(*CurrentForce("AA:00:00:00:00:02", 100), 829.6, 0.1);

  ASSERT_TRUE(SetSensorGasSpring("AA:00:00:00:00:03", "UNKNOWN", 25).ok());
  EXPECT_FALSE(CurrentForce("AA:00:00:00:00:03", 100)) << "an unknown article gives none, whatever the diameter";
  EXPECT_FALSE(CurrentForce("AA:00:00:00:00:04", 100)) << "no assignment";
}

TEST_F(ForceTest, AStoredDiameterOutsideTheBoundsGivesNoForce) {
  struct Case {
    const char* mac;
    double diameter;
  };
  // -30 is below the range and 1e7 above the 1e6 limit; 1e308 is itself finite, but squaring its
  // half would overflow to infinity.
  const Case cases[] = {{"AA:00:00:00:01:01", -30}, {"AA:00:00:00:01:02", 1e308}, {"AA:00:00:00:01:03", 1e7}};
  for (const Case& c : cases) {
    // The write accepts such a diameter; the bounds apply when the factor is worked out.
    ASSERT_TRUE(SetSensorGasSpring(c.mac, "", c.diameter).ok()) << c.diameter;
    EXPECT_FALSE(CurrentForce(c.mac, 100)) << c.diameter;
  }
  ASSERT_TRUE(SetSensorGasSpring("AA:00:00:00:01:04", "", kMaxDiameter).ok());
  // The limit gives about 7.85e9 per bar; times the largest float, about 3.4e38, that is near
  // 2.7e48, well within a double.
  EXPECT_TRUE(std::isfinite(*CurrentForce("AA:00:00:00:01:04", std::numeric_limits<float>::max())));
}

TEST_F(ForceTest, WritesKeepTheCacheCurrentAndNothingElseIsRead) {
  const std::string mac = "AA:00:00:00:00:05";
  // This first lookup finds no row and caches that the sensor has no factor.
  EXPECT_FALSE(CurrentForce(mac, 100));
  // Behind the cache's back: not seen, so the per-second broadcast reads no row.
  ASSERT_TRUE(models::SetSensorGasSpring(mac, "", 40).ok());
  EXPECT_FALSE(CurrentForce(mac, 100));

  ASSERT_TRUE(SetSensorGasSpring(mac, "KYV-C32-063", 0).ok());
  EXPECT_NEAR(*CurrentForce(mac, 100), 829.6, 0.1);
  ASSERT_TRUE(SetSensorGasSpring(mac, "", 25).ok());
  EXPECT_NEAR(*CurrentForce(mac, 1), 4.909, 0.001) << "the new spring at the next call";
  UnsetSensorGasSpring(mac);
  EXPECT_FALSE(CurrentForce(mac, 100));
  EXPECT_EQ(models::FindSensorGasSpring(mac).id, 0u);
}

}  // namespace
}  // namespace core::gas_springs
