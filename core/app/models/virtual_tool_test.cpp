// Virtual tools: identifiers, validation, the sensor counter and the full
// configuration they stand in with.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/virtual_tool.h"

namespace core::models::test {
namespace {

// Builds a record in memory only; with id 0 it counts as new, and SaveVirtualTool inserts it.
VirtualTool virtualTool(uint64_t id, std::string name = "", int32_t sensorCount = 0) {
  VirtualTool v;
  v.id = id;
  v.name = std::move(name);
  v.sensorCount = sensorCount;
  return v;
}

TEST(VirtualToolIds, IdentifierAndRecordNumber) {
  // Each pair is checked in both directions. The last one has seven hex digits, which shows that
  // the longer final group is still read back in full.
  for (auto [id, identifier] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "11:11:11:00:00:01"},
           {10, "11:11:11:00:00:0A"},
           {255, "11:11:11:00:00:FF"},
           {4660, "11:11:11:00:12:34"},
           {16777216, "11:11:11:10:00:000"}}) {
    VirtualTool v = virtualTool(id);
    EXPECT_EQ(v.Identifier(), identifier);
    EXPECT_EQ(VirtualToolID(identifier), id) << identifier;
  }
  // These texts are checked in one direction only, since Identifier would not produce them.
  // "11:11:11" leaves exactly the six skipped characters and nothing to read; "-0" fails because
  // an unsigned number is parsed without a sign.
  for (auto [text, id] : std::vector<std::pair<std::string, uint64_t>>{
           {"11:11:11:00:00:0a", 10},
           {"22:22:22:00:00:0B", 11},  // the prefix is the caller's to check
           {"11:11:11", 0},
           {"11:11", 0},
           {"11:11:11:zz:00:01", 0},
           {"11:11:11:-0:00:01", 0},
           {"", 0}})
    EXPECT_EQ(VirtualToolID(text), id) << text;
}

TEST(VirtualToolIds, PresentedLikeATool) {
  VirtualTool v = virtualTool(5, "Gruppe", 2);
  v.active = true;
  v.timestamp = "2026-12-15T08:00:00+01:00";
  v.EnsureVirtual("b827eb123456");
  EXPECT_TRUE(v.isVirtual);
  EXPECT_EQ(v.GatewayIdentifier(), "b827eb123456");
  EXPECT_EQ(v.DeviceType(), "tool");
  EXPECT_TRUE(v.IsVirtual());
  // The virtual tool answers with a copy of itself, so no database is needed here.
  EXPECT_EQ(v.GetVirtualTool()->id, 5u);
  EXPECT_TRUE(v.ReceivedAt().ok());
  // A fresh record has an empty timestamp, which must come back as an error and not as some point
  // in time.
  EXPECT_FALSE(VirtualTool{}.ReceivedAt().ok());
  // The record number 5 is absent from the JSON; users see only the mapped keys.
  EXPECT_EQ(ToJson(v),
            R"({"name":"Gruppe","ts":"2026-12-15T08:00:00+01:00","virtual":true,"gateway":"b827eb123456",)"
            R"("SCnt":2,"ACTIVE":true})");
}

TEST(VirtualToolIds, FullConfigFromTheLiveSensorConfigurations) {
  FakeLiveStore store;
  VirtualTool v = virtualTool(10, "Gruppe");
  // Without sensors the result equals a configuration that has just the name.
  EXPECT_EQ(ToJson(v.FullConfig(), Keys::kUser), ToJson(FullToolConfig{.config = {.name = "Gruppe"}}, Keys::kUser));
  Sensor s;
  s.macAddress = "AA:00:00:00:00:01";
  // The sensor is attached under "11:11:11:00:00:0A", the same identifier FullConfig asks the live
  // store for.
  store.AddSensor(s, v.Identifier());
  // Every value differs, so a mix-up in FullConfig's positional copy would show in the JSON below.
  store.sensorConfigs[s.macAddress] = SensorConfig{.serialNumber = 9, .sensorID = 3, .name = "S", .xPos = 4,
                                                   .yPos = 5, .pressureWarning = 1.5f, .pressureAlarm = 1.25f,
                                                   .temperatureWarning = 60, .temperatureAlarm = 70,
                                                   .updatedAt = "2026-12-15", .updatedBy = "1#a"};
  FullToolConfig full = v.FullConfig();
  EXPECT_EQ(full.config.name, "Gruppe");
  ASSERT_EQ(full.sensors.size(), 1u);
  // pressureAlarm appears as "pressureAlert", and the temperature alarm of 70 is not carried over.
  // 1.5 and 1.25 are exact in binary, so their text is short.
  EXPECT_EQ(ToJson(full.sensors[0], Keys::kUser),
            R"({"serialNumber":9,"sensorID":3,"name":"S","xPos":4,"yPos":5,"updatedAt":"2026-12-15",)"
            R"("updatedBy":"1#a","pressureWarning":1.5,"pressureAlert":1.25,"temperatureWarning":60})");
}

using VirtualToolTest = DbTest;

TEST_F(VirtualToolTest, ValidationAndTheSensorCounter) {
  // An empty name gives the code for a missing value, not the one for a wrong length.
  EXPECT_EQ(CodesOf(VirtualTool{}.Validate()), (Codes{{"name", "validation_required"}}));
  EXPECT_EQ(CodesOf(virtualTool(0, std::string(257, 'v')).Validate()),
            (Codes{{"name", "validation_length_out_of_range"}}));
  // 256 is the longest name accepted; 257 above is the first one refused.
  EXPECT_TRUE(virtualTool(0, std::string(256, 'v')).Validate().empty());

  VirtualTool v = virtualTool(0, "Gruppe");
  ASSERT_TRUE(SaveVirtualTool(v).ok());
  // Saving a new record fills in its number, which Identifier needs further down.
  ASSERT_NE(v.id, 0u);
  ASSERT_TRUE(v.DecrementSensorCount().ok());  // stays at 0 and still saves
  EXPECT_EQ(v.sensorCount, 0);
  // From 0 the count goes to 1, 2 and back to 1.
  ASSERT_TRUE(v.IncrementSensorCount().ok());
  ASSERT_TRUE(v.IncrementSensorCount().ok());
  ASSERT_TRUE(v.DecrementSensorCount().ok());
  // Read again through the identifier, so the checks see the stored row and not what v holds in
  // memory.
  auto stored = VirtualToolByIdentifier(v.Identifier());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->sensorCount, 1);
  EXPECT_FALSE(stored->active);  // never stored
  EXPECT_FALSE(FindVirtualTool(v.id + 1).has_value());
  // The bare prefix holds no record number, so this finds nothing even though a row exists.
  EXPECT_FALSE(VirtualToolByIdentifier("11:11:11").has_value());
  auto all = AllVirtualTools();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);

  // An ordinary tool whose MAC is a virtual identifier must lead to the same row.
  Tool asTool;
  asTool.macAddress = v.Identifier();
  ASSERT_TRUE(asTool.GetVirtualTool().has_value());
  EXPECT_EQ(asTool.GetVirtualTool()->name, "Gruppe");
}

// Two assignments and a rename at once, each from the record as read
// before any of them: the count goes up by two and the new name stays.
TEST_F(VirtualToolTest, ConcurrentCountChangesAndARenameAreNeverLost) {
  VirtualTool v = virtualTool(0, "Gruppe");
  ASSERT_TRUE(SaveVirtualTool(v).ok());
  for (int round = 0; round < 20; ++round) {
    // All three copies start with the same count. If an increment wrote its own copy's count plus
    // one, the two would store the same number and one would be lost.
    VirtualTool first = v, second = v, renamed = v;
    renamed.name = "Gruppe " + std::to_string(round);
    std::vector<std::thread> racers;
    // Each thread has a record of its own, because a change writes the stored row back into the
    // record it was given.
    racers.emplace_back([&] { EXPECT_TRUE(first.IncrementSensorCount().ok()); });
    racers.emplace_back([&] { EXPECT_TRUE(second.IncrementSensorCount().ok()); });
    racers.emplace_back([&] { EXPECT_TRUE(RenameVirtualTool(renamed).ok()); });
    // The threads use this round's locals by reference, so they must end before those are read or
    // go out of scope.
    for (auto& r : racers) r.join();
    auto stored = FindVirtualTool(v.id);
    ASSERT_TRUE(stored.has_value());
    // The count is 2 after round 0 and 40 after round 19.
    EXPECT_EQ(stored->sensorCount, 2 * (round + 1)) << "round " << round;
    EXPECT_EQ(stored->name, renamed.name) << "round " << round;
    // The next round starts from the stored row, with the new name and count.
    v = *stored;
  }
  // Each change hands back the stored row; a gone row is not stored again.
  ASSERT_TRUE(v.DecrementSensorCount().ok());
  // 40 from the rounds, less one.
  EXPECT_EQ(v.sensorCount, 39);
  ASSERT_TRUE(DeleteVirtualTool(v.id).ok());
  EXPECT_EQ(v.IncrementSensorCount().message(), kRecordNotFound);
  EXPECT_EQ(RenameVirtualTool(v).message(), kRecordNotFound);
  // Neither failed change may have inserted the row again.
  EXPECT_FALSE(FindVirtualTool(v.id).has_value());
}

}  // namespace
}  // namespace core::models::test
