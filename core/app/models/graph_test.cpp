// Graph records with a dashboard generator written for the test: which
// generations call it, what they pass and what they keep.
#include "core/app/models/graph.h"

#include <gtest/gtest.h>

#include "core/app/models/dashboards_test_support.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/device_lookups_test_support.h"

namespace core::models::test {
namespace {

// Builds a sensor in memory; it joins the live ones only through store_.AddSensor.
Sensor sensor(const std::string& mac, std::optional<std::string> tool, uint32_t serial = 1) {
  Sensor s;
  s.macAddress = mac;
  s.toolIdentifier = std::move(tool);
  s.serialNumber = serial;
  return s;
}

// Each test gets its own generator and store, so dashboard ids start at 101 and the call list is
// empty.
class GraphTest : public DbTest {
 protected:
  CountingGenerator grafana_;
  FakeLiveStore store_;
};

TEST_F(GraphTest, SensorGraphsKeepTheirDashboardAndPassItsIdBack) {
  Sensor s = sensor("11:00:00:00:00:01", "AA:00:00:00:00:01");
  auto first = GenerateSensorGraph(grafana_, s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(grafana_.calls.back().id, 0u);  // new dashboard
  EXPECT_EQ(first->grafanaId, 101u);
  EXPECT_EQ(first->url, "/d/101");
  EXPECT_EQ(first->type, "sensor");
  EXPECT_FALSE(first->thresholds.has_value());

  // Setting the flag by hand lets the second run show that a successful generation clears it.
  ASSERT_TRUE(DB().Exec(R"(UPDATE "graphs" SET "regenerate" = true)").ok());
  auto second = GenerateSensorGraph(grafana_, s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(grafana_.calls.back().id, 101u);  // the stored id overwrites the same dashboard
  EXPECT_EQ(second->id, first->id);
  EXPECT_FALSE(second->regenerate);

  auto evaluation = GenerateEvaluationGraph(grafana_, s);
  ASSERT_TRUE(evaluation.has_value());
  EXPECT_NE(evaluation->id, first->id);  // a key of its own
  // The kind is part of the key, so the evaluation graph finds no stored row and passes 0.
  EXPECT_EQ(grafana_.calls.back().id, 0u);

  auto orphan = GenerateSensorGraph(grafana_, sensor("11:00:00:00:00:02", std::nullopt));
  ASSERT_TRUE(orphan.has_value());
  // Without a tool the all-zero address fills the key and goes to the generator too.
  EXPECT_EQ(orphan->toolIdentifier, "00:00:00:00:00:00");
  EXPECT_EQ(grafana_.calls.back().detail, "00:00:00:00:00:00/11:00:00:00:00:02");
  Query q("graphs");
  auto sensorGraphs = FindGraphs(SensorGraphs(q));
  ASSERT_TRUE(sensorGraphs.ok());
  // These are the sensor with a tool and the one without; the evaluation row has another kind.
  EXPECT_EQ(sensorGraphs->size(), 2u);
}

TEST_F(GraphTest, AFailingGeneratorLeavesTheRowUntouched) {
  Sensor s = sensor("11:00:00:00:00:01", "AA:00:00:00:00:01");
  auto stored = GenerateSensorGraph(grafana_, s);
  ASSERT_TRUE(stored.has_value());
  grafana_.failing = true;
  TakeLog();
  EXPECT_FALSE(GenerateSensorGraph(grafana_, s).has_value());
  // The logged line is the failure prefix, a space and the generator's own message.
  EXPECT_TRUE(Logged("Could not generate grafana url: grafana is down"));
  auto rows = FindGraphs(Query("graphs"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().url, "/d/101");
  EXPECT_EQ(rows->front().grafanaId, 101u);
  // An equal update time shows that no save ran, not just that the values match.
  EXPECT_EQ(rows->front().updatedAt, stored->updatedAt);
}

TEST_F(GraphTest, ToolGraphsRegenerateOnlyWhenTheirSensorsChangedOrWhenForced) {
  const std::string tool = "AA:00:00:00:00:01";
  // The sensors are added in descending order, so the ascending identifier text below comes from
  // sorting.
  store_.AddSensor(sensor("22:00:00:00:00:02", tool, 2), tool);
  store_.AddSensor(sensor("11:00:00:00:00:01", tool, 1), tool);
  auto first = RegenerateToolGraph(grafana_, tool, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sensorIdentifier, "11:00:00:00:00:01,22:00:00:00:00:02");
  EXPECT_EQ(grafana_.lastSensors,
            (std::map<std::string, uint32_t>{{"11:00:00:00:00:01", 1}, {"22:00:00:00:00:02", 2}}));
  EXPECT_EQ(grafana_.calls.size(), 1u);

  TakeLog();
  // The joined addresses equal the stored ones, so the stored row comes back and the call count
  // stays at 1.
  auto same = RegenerateToolGraph(grafana_, tool, false);
  EXPECT_EQ(grafana_.calls.size(), 1u);
  EXPECT_TRUE(Logged("Tool sensors did not change, not performing grafana update"));
  EXPECT_EQ(same->url, first->url);

  // Force skips the comparison but keeps the row and its dashboard id.
  auto forced = RegenerateToolGraph(grafana_, tool, true);
  EXPECT_EQ(grafana_.calls.size(), 2u);
  EXPECT_EQ(grafana_.calls.back().id, first->grafanaId);
  EXPECT_EQ(forced->id, first->id);

  // A third address changes the joined text, which regenerates without force.
  store_.AddSensor(sensor("33:00:00:00:00:03", tool, 3), tool);
  auto changed = RegenerateToolGraph(grafana_, tool, false);
  EXPECT_EQ(grafana_.calls.size(), 3u);
  EXPECT_EQ(changed->sensorIdentifier, "11:00:00:00:00:01,22:00:00:00:00:02,33:00:00:00:00:03");
  EXPECT_EQ(changed->grafanaId, first->grafanaId);
}

TEST_F(GraphTest, ForecastGraphsAlwaysAskForANewDashboard) {
  Sensor s = sensor("11:00:00:00:00:01", "AA:00:00:00:00:01");
  GenerateForecastGraph(grafana_, s, {{"1000", 3.0}, {"2000", 1.0}, {"3000", -0.5}});
  ASSERT_EQ(grafana_.calls.size(), 2u);
  EXPECT_EQ(grafana_.calls[0].what, "forecast");
  EXPECT_EQ(grafana_.calls[1].what, "forecast_psi");
  // The psi graph runs second, so these are its points: 3 times 14.504 is 43.512, and the point at
  // 3000 is negative and trimmed.
  EXPECT_EQ(grafana_.lastPoints, (ForecastArr{{"43.512", "1000"}, {"14.504", "2000"}}));
  // The lone negative point is trimmed away, yet both dashboards are still generated.
  GenerateForecastGraph(grafana_, s, {{"1000", -1.0}});
  EXPECT_EQ(grafana_.calls[2].id, 0u);
  EXPECT_EQ(grafana_.calls[3].id, 0u);
  Query q("graphs");
  auto bar = FindGraphs(ForecastGraphs(q));
  ASSERT_TRUE(bar.ok());
  ASSERT_EQ(bar->size(), 1u);
  EXPECT_FALSE(bar->front().start.has_value());  // no points left after trimming
  EXPECT_FALSE(bar->front().end.has_value());
  // Bar and psi calls alternate, giving 101 and 102, then 103 and 104, so the bar row now holds
  // 103.
  EXPECT_EQ(bar->front().grafanaId, 103u);
  Query p("graphs");
  EXPECT_EQ(FindGraphs(PsiForecastGraphs(p))->size(), 1u);
}

TEST_F(GraphTest, ForecastGraphKeepsTheSpanOfItsPoints) {
  GenerateForecastGraph(grafana_, sensor("11:00:00:00:00:01", std::nullopt), {{"1000", 3.0}, {"9000", 1.0}});
  Query q("graphs");
  auto bar = FindGraphs(ForecastGraphs(q));
  ASSERT_EQ(bar->size(), 1u);
  // No value is negative, so trimming keeps both points and the span runs from the first to the
  // last.
  EXPECT_EQ(bar->front().start, "1000");
  EXPECT_EQ(bar->front().end, "9000");
}

TEST_F(GraphTest, TheStatisticsDashboardIsMadeOnce) {
  auto first = GenerateStatsDashboard(grafana_);
  ASSERT_TRUE(first.has_value());
  // The first call stored a row, so this one returns it without the generator.
  auto again = GenerateStatsDashboard(grafana_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(grafana_.calls.size(), 1u);
  EXPECT_EQ(again->url, first->url);
}

TEST_F(GraphTest, DataViewerStartAndEndComeFromOneSeries) {
  User u;
  ASSERT_TRUE(
      DB().Exec(
              R"(INSERT INTO "users" ("id", "email", "hashed_password", "role") VALUES (7, 'dv@x.de', 'x', 'default'))")
          .ok());
  u.id = 7;
  u.email = "dv@x.de";
  std::map<std::string, ForecastArr> series{
      {"a", {}},  // no points: not the series
      {"b", {{"1", "5000"}, {"2", "90000"}, {"3", "60000"}}},  // points in upload order
      {"c", {{"1", "800"}, {"2", "20000"}}},                   // earliest first point of all
      {"d", {{"1", "7000"}, {"2", "100000"}}},                 // latest last point of all
  };
  // Series "a" has no points, so "b" supplies both times. Its end is its last element 60000, not
  // its maximum 90000, and the 800 and 100000 of the later series play no part.
  auto g = GenerateDataViewer(grafana_, series, u);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->start, "5000");
  EXPECT_EQ(g->end, "60000");
  EXPECT_EQ(g->userID, 7u);
  EXPECT_EQ(grafana_.calls.back().detail, "dv@x.de");
  // The key is the user alone, so a different set of series still reaches the same row and
  // dashboard.
  auto again = GenerateDataViewer(grafana_, {{"c", {}}}, u);
  EXPECT_EQ(grafana_.calls.back().id, g->grafanaId);
  EXPECT_EQ(again->id, g->id);
  EXPECT_EQ(again->start, "5000");  // no points: the stored start and end stay
  EXPECT_EQ(again->end, "60000");
}

TEST_F(GraphTest, IdentifiersThatAreNoMacAddressesReachNoDashboard) {
  const std::string tool = "AA:00:00:00:00:01";
  // One identifier is wrong in each call: the sensor, the tool, the forecast's sensor one digit
  // short, then the tool despite force.
  EXPECT_FALSE(GenerateSensorGraph(grafana_, sensor(R"(x"} or vector(1))", tool)).has_value());
  EXPECT_FALSE(GenerateEvaluationGraph(grafana_, sensor("11:00:00:00:00:01", "AA:00")).has_value());
  GenerateForecastGraph(grafana_, sensor("11:00:00:00:00:0", std::nullopt), {{"1000", 1.0}});
  EXPECT_FALSE(RegenerateToolGraph(grafana_, "tool-1", true).has_value());
  // Here the tool address is valid and the bad one comes from the live sensor list.
  store_.AddSensor(sensor("bad", tool), tool);
  EXPECT_FALSE(RegenerateToolGraph(grafana_, tool, true).has_value());
  // GenerateForecastGraph returns nothing, so the empty call list is what shows its refusal.
  EXPECT_TRUE(grafana_.calls.empty());
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "graphs")"), std::vector<std::string>{"0"});
}

TEST(GraphSensorIdentifiers, SortedAndJoined) {
  EXPECT_EQ(GraphSensorIdentifiers({"22:00:00:00:00:02", "11:00:00:00:00:01"}), "11:00:00:00:00:01,22:00:00:00:00:02");
  EXPECT_EQ(GraphSensorIdentifiers({}), "");
}

}  // namespace
}  // namespace core::models::test
