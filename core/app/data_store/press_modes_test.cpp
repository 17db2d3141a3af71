// The press-mode store, without a broker.

#include <thread>

#include <gtest/gtest.h>

#include "core/app/data_store/model_interface.h"
#include "core/app/data_store/press_modes.h"

namespace core::data_store {
namespace {

using namespace std::chrono_literals;

models::PressMode pressMode(const std::string& tool, const std::string& gateway, uint8_t sensorCount = 0) {
  models::PressMode pm;
  pm.toolID = tool;
  pm.gateway = gateway;
  pm.sensorCount = sensorCount;
  return pm;
}

// Remembers the tool of each press mode stored through it and removes them after the test, because
// the map is shared by the whole process and some tests compare total counts.
class PressModesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetupModelInterface(); }
  void TearDown() override {
    for (const auto& tool : stored_) RemovePressMode(tool);
  }
  void store(models::PressMode pm) {
    stored_.push_back(pm.toolID);
    StorePressMode(std::move(pm));
  }

 private:
  std::vector<std::string> stored_;
};

TEST_F(PressModesTest, StoreFindRemove) {
  EXPECT_FALSE(PressModeActive("PM:00:00:00:00:01"));
  store(pressMode("PM:00:00:00:00:01", "gw"));
  EXPECT_TRUE(PressModeActive("PM:00:00:00:00:01"));
  EXPECT_EQ(PressModeCount(), 1u);
  auto copy = FindPressMode("PM:00:00:00:00:01");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->gateway, "gw");
  EXPECT_TRUE(copy->Enabled());
  RemovePressMode("PM:00:00:00:00:01");
  // Removing twice must be harmless: TearDown removes this tool once more.
  RemovePressMode("PM:00:00:00:00:01");
  EXPECT_FALSE(PressModeActive("PM:00:00:00:00:01"));
  // The copy itself was not changed, so Enabled has to answer from the store's current state, not
  // from a field of the copy.
  EXPECT_FALSE(copy->Enabled()) << "a copy taken earlier";
  EXPECT_EQ(PressModeCount(), 0u);
}

TEST_F(PressModesTest, UpdateOfAnAbsentPressModeCallsNothing) {
  bool called = false;
  EXPECT_FALSE(UpdatePressMode("PM:00:00:00:00:02", [&](models::PressMode pm) {
    called = true;
    return pm;
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(PressModeActive("PM:00:00:00:00:02"));
}

TEST_F(PressModesTest, ConcurrentUpdatesLoseNothing) {
  store(pressMode("PM:00:00:00:00:03", ""));
  // Eight threads with 2000 updates each make 16000 increments; one lost update would leave the
  // count short. The flag is flipped 16000 times, an even number, so it ends at false, where it
  // began.
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        UpdatePressMode("PM:00:00:00:00:03", [](models::PressMode pm) {
          ++pm.initiatedBy;
          pm.activating = !pm.activating;
          return pm;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  auto pm = FindPressMode("PM:00:00:00:00:03");
  EXPECT_EQ(pm->initiatedBy, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_FALSE(pm->activating);
}

TEST_F(PressModesTest, GatewayWalksMatchTheIdentifierExactly) {
  store(pressMode("PM:00:00:00:00:04", ""));
  store(pressMode("PM:00:00:00:00:05", ""));
  store(pressMode("PM:00:00:00:00:06", "local"));
  store(pressMode("PM:00:00:00:00:07", "gw-a"));
  auto visited = [](const std::string& gateway) {
    std::set<std::string> out;
    // The comma discards the result of insert and returns true, so the walk goes on to the end.
    EachGatewayPressMode(gateway, [&](const models::PressMode& pm) { return out.insert(pm.toolID), true; });
    return out;
  };
  EXPECT_EQ(visited(""), (std::set<std::string>{"PM:00:00:00:00:04", "PM:00:00:00:00:05"}));
  EXPECT_EQ(visited("local"), std::set<std::string>{"PM:00:00:00:00:06"});
  EXPECT_TRUE(visited("gw-b").empty());

  int calls = 0;
  // Two press modes match, yet the false answer after the first ends the walk, so the count is 1.
  EachGatewayPressMode("", [&](const models::PressMode&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  calls = 0;
  EachPressMode([&](const models::PressMode& pm) {
    RemovePressMode(pm.toolID);  // a visitor may change the store
    return ++calls, true;
  });
  // All four stored entries are visited although each is removed during its own visit, because the
  // walk runs over a snapshot.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(PressModeCount(), 0u);
}

TEST_F(PressModesTest, CumulatedStatusOfAGateway) {
  const models::PressModeThresholds none{};
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(CumulatedPressModeStatus("gw-c", none, now), models::PressModeStatus{});

  auto quiet = pressMode("PM:00:00:00:00:08", "gw-c", 1);
  store(quiet);
  auto activating = pressMode("PM:00:00:00:00:09", "gw-c", 2);
  activating.activating = true;
  store(activating);
  // An entry of another gateway, which must not count towards gw-c.
  store(pressMode("PM:00:00:00:00:0A", "gw-d"));

  models::Sensor warned;
  warned.macAddress = "SE:00:00:00:00:01";
  warned.toolIdentifier = "PM:00:00:00:00:08";
  // Far later than the time the status is judged at, so the reading is not an old one.
  warned.timestamp = "2999-01-01T00:00:00Z";
  warned.isPressureWarning = true;
  UpdatePressModeSensor(warned);
  models::Sensor unassigned = warned;
  unassigned.toolIdentifier.reset();
  UpdatePressModeSensor(unassigned);

  // The flags are joined from two entries: the warning comes from the tool ending in 08,
  // activating and the dead sensor from the one ending in 09. No alarm is set, so the walk cannot
  // stop before both are visited.
  auto status = CumulatedPressModeStatus("gw-c", none, now + 1s);
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.activating);
  EXPECT_TRUE(status.hasWarningSensor);
  EXPECT_FALSE(status.hasAlarmSensor);
  EXPECT_TRUE(status.hasDeadSensor) << "PM:00:00:00:00:09 knows none of its two sensors";
  // A fresh copy sees the reading although it was folded into another copy, since the statuses are
  // shared.
  EXPECT_EQ(FindPressMode("PM:00:00:00:00:08")->KnownSensorCount(), 1u);
}

}  // namespace
}  // namespace core::data_store
