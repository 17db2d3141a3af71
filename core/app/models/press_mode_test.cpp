// Folding sensor records into a press mode and judging them against the
// thresholds.
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"
#include "core/app/models/press_mode.h"
#include "core/app/models/settings.h"

namespace core::models::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant passed in as `now`, so that the rules are tested without the real clock.
const TimePoint kStart = *ParseTimestamp("2026-12-15T08:00:00Z");

// Each call uses the MAC address S1, so successive records fold into one status unless a test
// changes it. Warning comes before alarm, and the pressure pair before the temperature pair.
Sensor flagged(bool wrnP, bool almP, bool wrnT = false, bool almT = false) {
  Sensor s;
  s.macAddress = "S1";
  s.timestamp = "2026-12-15T08:00:00Z";
  s.isPressureWarning = wrnP;
  s.isPressureAlarm = almP;
  s.isTemperatureWarning = wrnT;
  s.isTemperatureAlarm = almT;
  return s;
}

TEST(PressModeRules, ThresholdsOfCountAndTimeAreAlternatives) {
  struct Case {
    const char* name;
    PressModeThresholds thresholds;
    int folds;            // one per second from kStart, all flagged with AlmP
    seconds judgedAfter;  // since the first fold
    bool alarm;
  };
  // The folds come at 0, 1, 2... seconds and the run starts at the first, so judgedAfter is also
  // the run's length. In the 60 s cases, 61 folds stay under the count of 100, which leaves the
  // decision to time: 60 > 60 is false, 61 > 60 is true. In the cases of count 2, the 60 s keep
  // the time rule out.
  const std::vector<Case> cases{
      {"defaults: the first flagged fold counts", {}, 1, seconds(0), true},
      {"count 2: two folds are not enough", {.alarmCount = 2, .alarmTime = 60}, 2, seconds(1), false},
      {"count 2: the third fold counts", {.alarmCount = 2, .alarmTime = 60}, 3, seconds(2), true},
      {"time 60 s: not at 60 s", {.alarmCount = 100, .alarmTime = 60}, 61, seconds(60), false},
      {"time 60 s: once more has passed", {.alarmCount = 100, .alarmTime = 60}, 61, seconds(61), true},
      {"time 0: as soon as any time passed", {.alarmCount = 100, .alarmTime = 0}, 1, seconds(1), true},
      {"time 0: not at the very instant", {.alarmCount = 100, .alarmTime = 0}, 1, seconds(0), false},
  };
  for (const auto& c : cases) {
    PressMode p;
    for (int i = 0; i < c.folds; ++i) p.UpdateSensor(flagged(false, true), kStart + seconds(i));
    EXPECT_EQ(p.HasWarnOrAlarm(c.thresholds, kStart + c.judgedAfter),
              (PressMode::WarnOrAlarm{false, c.alarm}))
        << c.name;
  }
}

// Follows one sensor through a run of both kinds, the end of the alarm run alone, and then the end
// of both.
TEST(PressModeRules, FoldsCountConsecutiveFlagsPerKind) {
  PressMode p;
  p.UpdateSensor(flagged(true, true), kStart);
  // Only temperature is flagged now, after pressure only; both counts still reach 2 and alarmSince
  // stays at the first fold.
  p.UpdateSensor(flagged(false, false, true, true), kStart + seconds(1));
  auto s = p.SensorStatus("S1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->alarmCount, 2);
  EXPECT_EQ(s->warningCount, 2);
  EXPECT_EQ(s->alarmSince, kStart);
  EXPECT_EQ(p.HasWarnOrAlarm({}, kStart + seconds(2)), (PressMode::WarnOrAlarm{true, true}));

  p.UpdateSensor(flagged(true, false), kStart + seconds(2));  // the alarm run ends
  s = p.SensorStatus("S1");
  EXPECT_EQ(s->alarmCount, 0);
  EXPECT_EQ(s->alarmSince, TimePoint{});
  EXPECT_EQ(s->warningCount, 3);
  EXPECT_EQ(p.HasWarnOrAlarm({}, kStart + seconds(3)), (PressMode::WarnOrAlarm{true, false}));

  p.UpdateSensor(flagged(false, false), kStart + seconds(3));
  // Six seconds after the clearing record, with time thresholds of 0: a start time left over from
  // the old run would raise the alarm here.
  EXPECT_EQ(p.HasWarnOrAlarm({}, kStart + seconds(9)), (PressMode::WarnOrAlarm{false, false}));
}

TEST(PressModeRules, DeadWhenSensorsAreMissingOrSilent) {
  PressMode p;
  p.sensorCount = 4;
  for (const char* mac : {"S1", "S2", "S3"}) {
    Sensor s = flagged(false, false);
    s.macAddress = mac;
    p.UpdateSensor(s, kStart);
  }
  EXPECT_EQ(p.KnownSensorCount(), 3u);
  // Judged at the very time of the records, so only the missing fourth sensor can make this true.
  EXPECT_TRUE(p.HasDeadSensor(kStart));
  // Now the known sensors suffice and age alone decides. The records carry kStart as their
  // timestamp, so the offsets below are their ages: 119 s is still alive, 121 s is not.
  p.sensorCount = 3;
  EXPECT_FALSE(p.HasDeadSensor(kStart + seconds(119)));
  EXPECT_TRUE(p.HasDeadSensor(kStart + seconds(121)));
}

// A fold through the copy shows in the original, while Enabled depends on the store holding the
// tool's ID and not on anything kept in the PressMode.
TEST(PressModeRules, CopiesShareTheirStatusesAndAskTheStoreWhetherTheyLast) {
  FakeLiveStore store;
  PressMode p;
  p.toolID = "AA:00:00:00:00:01";
  store.pressModes.insert(p.toolID);
  PressMode copy = p;
  copy.UpdateSensor(flagged(true, false), kStart);
  EXPECT_EQ(p.KnownSensorCount(), 1u);
  EXPECT_TRUE(p.HasWarnOrAlarm({}, kStart + milliseconds(1)).warning);
  EXPECT_TRUE(copy.Enabled());
  store.pressModes.clear();
  EXPECT_FALSE(copy.Enabled());
}

// Four threads fold 2000 flagged records each into the same sensor, every one through its own
// copy. No record clears the run, so the count must be exactly 8000; an update lost between two
// threads would leave it lower.
TEST(PressModeRules, ConcurrentFoldsThroughCopiesLoseNothing) {
  PressMode p;
  constexpr int kFolds = 2000;
  std::vector<std::thread> folders;
  for (int t = 0; t < 4; ++t)
    folders.emplace_back([copy = p]() mutable {
      for (int i = 0; i < kFolds; ++i) copy.UpdateSensor(flagged(false, true), kStart);
    });
  for (auto& t : folders) t.join();
  EXPECT_EQ(p.SensorStatus("S1")->alarmCount, 4 * kFolds);
}

TEST(PressModeRules, JsonOfPressModeAndStatus) {
  PressMode p;
  p.toolID = "AA:00:00:00:00:01";
  p.initiatedBy = 7;
  // Set to show that it stays out of the JSON: the expected text below has no key for it.
  p.activating = true;
  EXPECT_EQ(ToJson(p), R"({"tool":"AA:00:00:00:00:01","initiatedBy":7})");
  p.initiatedVia = "keyswitch";
  p.gateway = "gw-1";
  EXPECT_EQ(ToJson(p), R"({"tool":"AA:00:00:00:00:01","initiatedVia":"keyswitch","initiatedBy":7,"gateway":"gw-1"})");
  // `enabled` is not sent either, whereas `activating` appears under the key currentlyActivating.
  PressModeStatus s{.hasAlarmSensor = true, .activating = true, .enabled = true};
  EXPECT_EQ(ToJson(s),
            R"({"hasWarningSensor":false,"hasAlarmSensor":true,"hasDeadSensor":false,"currentlyActivating":true})");
}

using PressModeThresholdsTest = DbTest;

TEST_F(PressModeThresholdsTest, ThresholdsAreReadAtEveryJudgement) {
  PressMode p;
  // Uses the real clock, because HasWarnOrAlarm without arguments judges at the current time.
  p.UpdateSensor(flagged(false, true), std::chrono::system_clock::now());
  ASSERT_TRUE(SetSetting(kAlarmCountThreshold, "5").ok());
  // An hour keeps the time rule from firing during the test, so the alarm hangs on the count
  // alone: 1 > 5 is false, and after the change below 1 > 0 is true.
  ASSERT_TRUE(SetSetting(kAlarmTimeThreshold, "3600").ok());
  ASSERT_TRUE(p.HasWarnOrAlarm().ok());
  EXPECT_FALSE(p.HasWarnOrAlarm()->alarm);
  ASSERT_TRUE(SetSetting(kAlarmCountThreshold, "0").ok());
  EXPECT_TRUE(p.HasWarnOrAlarm()->alarm);
  auto t = LoadPressModeThresholds();
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->alarmTime, 3600);
  // This threshold was not set in the test and reads as 0.
  EXPECT_EQ(t->warningCount, 0);
}

// Separates the two ways to get thresholds: Load reads the settings, Last returns what is already
// known. A value stored through SetSetting reaches Last without a load in between.
TEST_F(PressModeThresholdsTest, TheThresholdsLastReadFollowStoresAndChangeElseOnlyWithARead) {
  ASSERT_TRUE(SetSetting(kWarningCountThreshold, "7").ok());
  // Reads all four thresholds once, since LastPressModeThresholds fails for one that was never
  // read.
  ASSERT_TRUE(LoadPressModeThresholds().ok());
  ASSERT_TRUE(SetSetting(kWarningCountThreshold, "9").ok());
  auto last = LastPressModeThresholds();
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_EQ(last->warningCount, 9) << "a store is seen at once";
  // Changed behind core's back: taken without a statement, so seen only
  // once read.
  ASSERT_TRUE(DB().Exec(R"(UPDATE "settings" SET "value" = '11' WHERE "key" = $1)",
                        {std::string(kWarningCountThreshold)}));
  // Still 9, the value from SetSetting; the 11 written by plain SQL appears only after the load
  // below.
  EXPECT_EQ(LastPressModeThresholds()->warningCount, 9);
  ASSERT_TRUE(LoadPressModeThresholds().ok());
  EXPECT_EQ(LastPressModeThresholds()->warningCount, 11);
}

}  // namespace
}  // namespace core::models::test
