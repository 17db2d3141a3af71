// Points and manual-entry targets: only finite numbers reach the document.
#include "core/lib/grafana/documents/manual_entry.h"

#include <gtest/gtest.h>

namespace core::grafana {
namespace {

using nlohmann::json;

TEST(PointsJson, NumbersAsTheyWereGiven) {
  struct Case {
    const char* name;
    models::ForecastArr points;
    json want;
  };
  // "1e-05" fails as an integer because parsing stops at the "e", and is then read as a double. An
  // empty list is valid input and gives an empty array.
  const std::vector<Case> cases{
      {"decimals and integers", {{"1.5", "120"}, {"2", "180"}}, json::parse("[[1.5, 120], [2, 180]]")},
      {"negative values and times", {{"-0.25", "-500"}}, json::parse("[[-0.25, -500]]")},
      {"exponent form", {{"1e-05", "0"}, {"1.5e+06", "1"}}, json::parse("[[0.00001, 0], [1500000, 1]]")},
      {"empty", {}, json::array()},
  };
  for (const auto& c : cases) {
    auto got = PointsJson(c.points);
    ASSERT_TRUE(got) << c.name << ": " << got.message();
    // This comparison treats 2 and 2.0 as equal, so it cannot tell whether an integer stayed one;
    // the dumped text below can.
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Integers stay integers, so the text reads as the points were given.
  EXPECT_EQ(PointsJson({{"1.5", "120"}, {"2", "180"}})->dump(), "[[1.5,120],[2,180]]");
}

TEST(PointsJson, RefusesWhatIsNoFiniteNumber) {
  struct Case {
    const char* name;
    models::ForecastPoint point;
    const char* error;
  };
  // The values fail at different steps. "nan" and "inf" parse but are not finite, "1e999" is out
  // of range for a double, and "1.5]]}" parses as 1.5 with text left over. Times are read only as
  // integers, so "12.5" leaves ".5" and is refused although it is a number.
  const std::vector<Case> cases{
      {"text value", {"abc", "1"}, "point 2: value is not a finite number"},
      {"not a number", {"nan", "1"}, "point 2: value is not a finite number"},
      {"infinity", {"inf", "1"}, "point 2: value is not a finite number"},
      {"overflow", {"1e999", "1"}, "point 2: value is not a finite number"},
      {"trailing text", {"1.5]]}", "1"}, "point 2: value is not a finite number"},
      {"leading blank", {" 1", "1"}, "point 2: value is not a finite number"},
      {"empty value", {"", "1"}, "point 2: value is not a finite number"},
      {"fractional time", {"1", "12.5"}, "point 2: time is not whole milliseconds"},
      {"text time", {"1", "soon"}, "point 2: time is not whole milliseconds"},
      {"empty time", {"1", ""}, "point 2: time is not whole milliseconds"},
  };
  for (const auto& c : cases) {
    // A good point goes first, so the expected "point 2" shows that positions count from 1 and
    // that one bad point spoils the whole list.
    auto got = PointsJson({{"1", "0"}, c.point});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.message(), c.error) << c.name;
  }
}

TEST(ManualEntryTarget, NamedByItsTitleWhateverTheTitleHolds) {
  // Quotes, braces, a comma and a newline are characters that could break the document if the
  // title were pasted in as raw text.
  const std::string title = "Series \"a\", {b}\n";
  auto got = ManualEntryTarget(title, {{"7", "0"}});
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, json({{"datasource", "TestData DB"},
                        {"points", json::parse("[[7, 0]]")},
                        {"alias", title},
                        {"refId", title},
                        {"scenarioId", "manual_entry"},
                        {"stringInput", ""}}));
  // Writing the target out and parsing it again must give the same value, which holds only if the
  // title's quotes and newline are escaped.
  EXPECT_EQ(json::parse(got->dump()), *got);

  // The value is good and the time is not, so the error from PointsJson must reach the caller
  // instead of a target without points.
  auto refused = ManualEntryTarget(title, {{"7", "x"}});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace core::grafana
