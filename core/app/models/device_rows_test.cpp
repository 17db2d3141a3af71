// Per-sensor rows, tool backups and tool pictures against the real database
// and file system.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/sensor_gas_spring.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/tool_backup.h"
#include "core/app/models/tool_image.h"

namespace core::models::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSensorMac = "11:22:33:44:55:66";
using DeviceRowsTest = DbTest;

TEST_F(DeviceRowsTest, MaximumPressureWarningOnlyAboveTheUsersLimit) {
  Sensor s;
  s.macAddress = kSensorMac;
  s.pressure = 100;
  EXPECT_FALSE(s.HasMaxPressureWarning());  // no row
  SensorOptions o{.sensorIdentifier = kSensorMac};
  ASSERT_TRUE(SaveSensorOptions(o).ok());
  EXPECT_FALSE(s.HasMaxPressureWarning());  // row without a limit
  o.maxPressureWarning = 12.5f;
  ASSERT_TRUE(SaveSensorOptions(o).ok());
  // The limit itself doesn't warn, only a pressure above it. 12.5 is exact as a float and as a
  // double, so the first case is a true tie.
  for (auto [press, warning] : {std::pair{12.5, false}, {12.51, true}, {-1.0, false}}) {
    s.pressure = press;
    EXPECT_EQ(s.HasMaxPressureWarning(), warning) << press;
  }
  auto found = FindSensorOptions(kSensorMac);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->maxPressureWarning, 12.5f);
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "sensor_options")"), std::vector<std::string>{"1"});

  // A fresh record for a sensor that has a row is refused, while the second save of o went into
  // its own row. A caller must change a limit through the record it saved before.
  SensorOptions duplicate{.sensorIdentifier = kSensorMac};
  EXPECT_FALSE(SaveSensorOptions(duplicate).ok());  // one row per sensor
  SensorOptions bad{.sensorIdentifier = "x' OR '1'='1"};
  EXPECT_FALSE(SaveSensorOptions(bad).ok());
  EXPECT_FALSE(FindSensorOptions("x' OR '1'='1").has_value());
}

// An id of 0 means the sensor has no row. The second call overwrites both values, so the empty
// name replaces K-1500, and the id stays the same.
TEST_F(DeviceRowsTest, GasSpringOfASensorIsSetInPlaceAndRemoved) {
  EXPECT_EQ(FindSensorGasSpring(kSensorMac).id, 0u);
  ASSERT_TRUE(SetSensorGasSpring(kSensorMac, "K-1500", 0).ok());
  uint64_t id = FindSensorGasSpring(kSensorMac).id;
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(SetSensorGasSpring(kSensorMac, "", 32.5).ok());
  SensorGasSpring row = FindSensorGasSpring(kSensorMac);
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.springIdentifier, "");
  EXPECT_DOUBLE_EQ(row.diameter, 32.5);
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "sensor_gas_springs")"), std::vector<std::string>{"1"});
  EXPECT_TRUE(RemoveSensorGasSpring(kSensorMac).ok());
  EXPECT_EQ(FindSensorGasSpring(kSensorMac).id, 0u);
  EXPECT_FALSE(SetSensorGasSpring("../etc", "K", 0).ok());
}

// The second save replaces the first, since the MAC is the same. Serial number, sensor count and
// rssi sit at the ends of their ranges, so a column that is too narrow or has the wrong sign would
// show.
TEST_F(DeviceRowsTest, ToolBackupsAreKeyedByMacAndLoadMarked) {
  Tool t;
  t.macAddress = "AA:BB:CC:DD:EE:01";
  t.serialNumber = 4294967295u;
  t.sensorCount = 255;
  t.rssi = -128;
  t.battery = 3.3;
  t.name = "Presse";
  ASSERT_TRUE(SaveToolBackup(t).ok());
  t.name = "Presse 2";
  ASSERT_TRUE(SaveToolBackup(t).ok());
  auto loaded = LoadToolBackups();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  ASSERT_EQ(loaded->size(), 1u);
  const Tool& back = loaded->front();
  // The mark comes from loading; the test never sets it on t.
  EXPECT_TRUE(back.isBackup);
  EXPECT_EQ(back.name, "Presse 2");
  EXPECT_EQ(back.serialNumber, 4294967295u);
  EXPECT_EQ(back.sensorCount, 255);
  EXPECT_EQ(back.rssi, -128);
  EXPECT_DOUBLE_EQ(back.battery, 3.3);
}

// Picture paths are relative, so the fixture moves the process into a directory of its own; the
// process id keeps parallel runs apart.
class ToolImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tool-images-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process isn't left in one that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(ToolImageTest, PicturesAreFilesNamedByMacAndSide) {
  Tool t;
  t.macAddress = "AA:BB:CC:DD:EE:FF";
  auto top = ToolImage(t, "top");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->Path(), "data/tool_images/tool_AABBCCDDEEFF_top");
  EXPECT_FALSE(top->Exists());
  // A missing picture reads as empty text, not as an error.
  EXPECT_EQ(top->Base64(), "");
  ASSERT_TRUE(top->Set("aW1hZ2Ux").ok());
  ASSERT_TRUE(top->Set("aW1hZ2Uy").ok());
  EXPECT_EQ(top->Base64(), "aW1hZ2Uy");
  EXPECT_EQ(fs::status("data/tool_images").permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(top->Path()).permissions(), fs::perms(0644));
  EXPECT_FALSE(ToolImage(t, "bottom")->Exists());

  // MAC and side both end up in the file name, so a value with path parts must give no picture at
  // all.
  t.macAddress = "../../etc/passwd";
  EXPECT_FALSE(ToolImage(t, "top").has_value());
  t.macAddress = "AA:BB:CC:DD:EE:FF";
  EXPECT_FALSE(ToolImage(t, "../x").has_value());
}

}  // namespace
}  // namespace core::models::test
