// Forecast points, shortfalls and the one-statement save; mail records.
#include "core/app/models/forecast.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/app/models/db_test_support.h"
#include "core/app/models/notification.h"

namespace core::models::test {
namespace {

constexpr const char* kMac = "11:22:33:44:55:66";

TEST(ForecastPoints, MillisecondTexts) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ToTime("1500"), TimePoint{milliseconds(1500)});
  EXPECT_EQ(ToTime("60250"), TimePoint{milliseconds(60250)});
  // The three texts below hold no unsigned number, so each falls back to the epoch, the same
  // result as "0".
  EXPECT_EQ(ToTime("soon"), TimePoint{});
  EXPECT_EQ(ToTime("-5"), TimePoint{});
  EXPECT_EQ(ToTime(""), TimePoint{});
}

// In the first case the loop removes -1 and -0.5 and stops at 2. The leading -1 of the third case
// stays because the last point is positive, while an all-negative forecast trims to nothing.
TEST(ForecastPoints, SortedAndTrimmedOfTheTrailingNegativeRun) {
  struct Case {
    const char* name;
    Forecast forecast;
    bool trim, psi;
    ForecastArr want;
  };
  const std::vector<Case> cases{
      {"trailing negatives dropped",
       {{"1000", 3.0}, {"2000", 2.0}, {"3000", -0.5}, {"4000", -1.0}},
       true,
       false,
       {{"3", "1000"}, {"2", "2000"}}},
      {"nothing to drop", {{"1000", 3.0}, {"2000", 2.0}}, true, false, {{"3", "1000"}, {"2", "2000"}}},
      {"only a trailing run", {{"1000", -1.0}, {"2000", 2.0}}, true, false, {{"-1", "1000"}, {"2", "2000"}}},
      {"all negative", {{"1000", -1.0}, {"2000", -2.0}}, true, false, {}},
      {"untrimmed", {{"1000", -1.0}, {"2000", -2.0}}, false, false, {{"-1", "1000"}, {"-2", "2000"}}},
      {"psi", {{"1000", 1.0}}, false, true, {{"14.504", "1000"}}},
      {"short and long numbers",
       {{"1000", 0.00001}, {"2000", 1234567.0}},
       false,
       false,
       {{"1e-05", "1000"}, {"1.234567e+06", "2000"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToArray(c.forecast, c.trim, c.psi), c.want) << c.name;
}

// With a threshold of 5, both 4.9 and 3 are below it and the earlier time wins; a value of exactly
// 5 is no shortfall.
TEST(ForecastPoints, ShortfallIsTheEarliestValueStrictlyBelow) {
  Forecast f{{"1000", 6}, {"2000", 4.9}, {"3000", 3}};
  EXPECT_EQ(ShortfallTimestamp(f, 5), "2000");
  EXPECT_EQ(ShortfallTimestamp({{"1000", 5}}, 5), "");
  EXPECT_EQ(ShortfallTimestamp({}, 5), "");
}

using ForecastTest = DbTest;

TEST_F(ForecastTest, ASecondSaveReplacesTheFirst) {
  auto first = SaveForecast({{"1000", 3.5}}, kMac);
  ASSERT_TRUE(first.has_value());
  auto second = SaveForecast({{"2000", 2.25}, {"10000", 1e-7}}, kMac);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->lastSuccessful);
  // As texts "10000" sorts before "2000", so it leads the JSON although its time is later.
  EXPECT_EQ(second->values, R"({"10000":1e-07,"2000":2.25})");
  // A single value in the table shows that the first save's row is gone.
  EXPECT_EQ(Column(R"(SELECT "values" FROM "sensor_forecasts")"), std::vector<std::string>{second->values});
  auto found = FindSensorForecast(kMac);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ToForecast(), (Forecast{{"2000", 2.25}, {"10000", 1e-7}}));

  // The insert stores true, so false read back must come from the update.
  found->lastSuccessful = false;
  ASSERT_TRUE(SaveSensorForecast(*found).ok());
  EXPECT_FALSE(FindSensorForecast(kMac)->lastSuccessful);
  EXPECT_FALSE((SensorForecast{.values = "{not json"}.ToForecast().has_value()));
}

TEST_F(ForecastTest, StoredValuesThatAreNoForecastDoNotDecode) {
  // Each text breaks a rule on the JSON syntax, the object, the numeric values or the keys. Those
  // with a good "1000" beside a bad key show that one bad key rejects the whole text, and the
  // 20-digit key overflows 64 bits.
  const char* undecodable[] = {
      "{not json", "[1, 2]", R"({"1000": "3.5"})", R"({"tomorrow": 3.5})", R"({"1000": 3.5, "": 2})",
      R"({"1e3": 3.5})", R"({"1000.5": 3.5})", R"({" 1000": 3.5})", R"({"99999999999999999999": 3.5})",
      R"({"1000": 3.5, "-5": 1})", R"({"+5": 1})",
  };
  for (const char* values : undecodable) EXPECT_FALSE((SensorForecast{.values = values}.ToForecast())) << values;
  // Zero is the lowest key accepted, and an empty object is an empty forecast rather than a
  // failure.
  EXPECT_EQ((SensorForecast{.values = R"({"1000": 3.5, "0": 1})"}.ToForecast()), (Forecast{{"1000", 3.5}, {"0", 1}}));
  EXPECT_EQ((SensorForecast{.values = "{}"}.ToForecast()), Forecast{});
}

TEST_F(ForecastTest, AFailedSaveKeepsTheOldForecast) {
  ASSERT_TRUE(SaveForecast({{"1000", 3.5}}, kMac).has_value());
  // This save and the next are refused before any SQL runs, the first by the encoding and the
  // second by the MAC check.
  EXPECT_FALSE(SaveForecast({{"1000", std::nan("")}}, kMac).has_value());  // not encodable
  EXPECT_FALSE(SaveForecast({{"1000", 1}}, "not-a-mac").has_value());
  // The insert fails after the delete would have run.
  ASSERT_TRUE(
      DB().Exec(R"(ALTER TABLE "sensor_forecasts" ADD CONSTRAINT "refuse_new" CHECK ("values" = '{"1000":3.5}'))")
          .ok());
  // The constraint admits just the old text, so the insert fails and the delete in the same
  // statement is undone with it.
  EXPECT_FALSE(SaveForecast({{"1000", 1.0}}, kMac).has_value());
  EXPECT_EQ(Column(R"(SELECT "values" FROM "sensor_forecasts")"), std::vector<std::string>{R"({"1000":3.5})"});
}

using NotificationTest = DbTest;

TEST_F(NotificationTest, OneRowPerKindDeviceAndUser) {
  ASSERT_TRUE(
      DB().Exec(
              R"(INSERT INTO "users" ("id", "email", "hashed_password", "role") )"
              R"(VALUES (1, 'a@x.de', 'x', 'default'), (2, 'b@x.de', 'x', 'default'))")
          .ok());
  // The same kind, device and user are reported twice: the second call keeps the one row and
  // renews its update time.
  SensorNotificationSent(kMac, "alarm", 1);
  auto firstUpdate = Column(R"(SELECT "updated_at"::text FROM "notifications")");
  SensorNotificationSent(kMac, "alarm", 1);
  auto rows = Column(R"(SELECT "type" || '/' || "reference_type" || '/' || "user_id" FROM "notifications")");
  EXPECT_EQ(rows, std::vector<std::string>{"alarm/sensor/1"});
  EXPECT_NE(Column(R"(SELECT "updated_at"::text FROM "notifications")"), firstUpdate);

  // A new kind, a new user and a device of another reference type each make a row, while repeating
  // the tool's call adds none.
  SensorNotificationSent(kMac, "warning", 1);
  SensorNotificationSent(kMac, "alarm", 2);
  Tool t;
  t.macAddress = "AA:00:00:00:00:01";
  NotificationSent(t, "warning", 1);
  NotificationSent(t, "warning", 1);
  EXPECT_EQ(
      Column(R"(SELECT "type" || '/' || "reference_type" || '/' || "user_id" FROM "notifications" ORDER BY "id")"),
      (std::vector<std::string>{"alarm/sensor/1", "warning/sensor/1", "alarm/sensor/2", "warning/tool/1"}));
  EXPECT_FALSE(Notification{}.Persisted());
}

}  // namespace
}  // namespace core::models::test
