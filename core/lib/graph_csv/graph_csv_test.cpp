/*
 * Parse is driven with small literal texts, and the series, error messages and warning counts it
 * yields are compared with the expected ones. One table holds texts that are accepted and a second
 * those refused; the last test covers the stream overload and its size cap.
 */
#include "core/lib/graph_csv/graph_csv.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/app/helpers/test_support.h"

namespace core::graph_csv {
namespace {

using Points = models::ForecastArr;

struct ReadCase {
  const char* name;
  std::string text;
  Series want;
  // Left at 0, this also asserts that no point was reported as lost.
  size_t warnings = 0;
};

// Expected times are milliseconds since the epoch: 00:00:00.5Z gives "500", and 01:00:00+01:00 is
// midnight UTC, so "0". A series without points is expected as an empty entry, not as a missing
// one.
TEST(GraphCsvTest, ReadsBothLayouts) {
  const ReadCase cases[] = {
      {"row layout, fraction of a second", "Series;Time;Value\na;1970-01-01T00:00:00.5Z;1.5\n",
       {{"a", Points{{"1.5", "500"}}}}},
      {"column layout, null cell, zone offset", "Time;x;y\n1970-01-01T01:00:00+01:00;null;7",
       {{"x", Points{}}, {"y", Points{{"7", "0"}}}}},
      {"null is found inside a cell and with its case",
       "Series;Time;Value\na;1970-01-01T00:00:01Z;nullable\na;1970-01-01T00:00:02Z;NULL\n",
       {{"a", Points{{"NULL", "2000"}}}}},
      {"a null value does not read its time", "Series;Time;Value\na;not a time;null\n", {{"a", Points{}}}},
      {"a bad time loses the point", "Series;Time;Value\na;yesterday;1\na;1970-01-01T00:00:03Z;2\n",
       {{"a", Points{{"2", "3000"}}}}, 1},
      {"a bad time loses the record", "Time;x;y\nyesterday;1;2\n1970-01-01T00:00:04Z;3;4\n",
       {{"x", Points{{"3", "4000"}}}, {"y", Points{{"4", "4000"}}}}, 1},
      {"row header with extra columns", "Series;Unit;Value;Time\nb;bar;2;1970-01-01T00:00:02Z\n"
                                        "a;bar;1;1970-01-01T00:00:01Z\nb;bar;3;1970-01-01T00:00:03Z\n",
       {{"a", Points{{"1", "1000"}}}, {"b", Points{{"2", "2000"}, {"3", "3000"}}}}},
      {"equal column names make one series", "Time;x;x\n1970-01-01T00:00:01Z;1;2\n",
       {{"x", Points{{"1", "1000"}, {"2", "1000"}}}}},
      {"empty lines are skipped, cells kept as they stand", "Time;x\n\n1970-01-01T00:00:01Z; 1.0 \n\n",
       {{"x", Points{{" 1.0 ", "1000"}}}}},
      {"lenient quotes", "Time;x;y\n1970-01-01T00:00:01Z;a\"b;\"c\"d\"\n",
       {{"x", Points{{"a\"b", "1000"}}}, {"y", Points{{"c\"d", "1000"}}}}},
      {"a quoted separator stays in the cell", "Time;x\n1970-01-01T00:00:01Z;\"1;2\"\n",
       {{"x", Points{{"1;2", "1000"}}}}},
  };
  for (const auto& c : cases) {
    helpers::testing::CapturedLog log;
    auto got = Parse(c.text);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(log.count("Could not add point to graph"), c.warnings) << c.name;
  }
}

// The layout hangs on the first header cell alone, so "Value;Series;Time" is refused though all
// three names are there. Row texts lacking a Time or Value column pass that choice and fail in the
// column search with the same message.
TEST(GraphCsvTest, RefusesUnknownAndBrokenTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown data format"},
      {"\n\n", "unknown data format"},
      {"Name;Value\na;1\n", "unknown data format"},
      {"Value;Series;Time\n1;a;1970-01-01T00:00:01Z\n", "unknown data format"},
      {"Series;Time\na;1970-01-01T00:00:01Z\n", "unknown data format"},
      {"Series;Value\na;1\n", "unknown data format"},
      {"Time;x\n1970-01-01T00:00:01Z;1;2\n", "record 2: wrong number of fields"},
      {"Series;Time;Value\na;1970-01-01T00:00:01Z\n", "record 2: wrong number of fields"},
  };
  for (const auto& [text, error] : cases) {
    auto got = Parse(text);
    EXPECT_FALSE(got) << text;
    // EXPECT_FALSE lets the loop go on, so the message is read only when there is an error.
    if (!got) {
      EXPECT_EQ(got.message(), error) << text;
    }
  }
}

TEST(GraphCsvTest, ReadsFromAStreamUpToTheCap) {
  std::istringstream small("Time;x\n1970-01-01T00:00:01Z;1\n");
  auto got = Parse(small);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got->at("x"), (Points{{"1", "1000"}}));

  // The rows are well formed, 23 bytes each, and stop at the first size above the cap, so the size
  // is the only ground for refusal.
  std::string big = "Time;x\n";
  while (big.size() <= kMaxCsvBytes) big += "1970-01-01T00:00:01Z;1\n";
  std::istringstream tooBig(big);
  auto refused = Parse(tooBig);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message().find("larger than"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace core::graph_csv
