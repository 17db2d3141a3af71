// The queries of the forecast, evaluation and statistics dashboards against
// the real VictoriaMetrics server: each is accepted with the dashboard
// variables set, and the violation counters count what was seeded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/lib/grafana/documents/report_dashboards.h"
#include "core/tests/support/services.h"
#include "core/tests/support/victoria_metrics.h"

namespace core::grafana {
namespace {

using nlohmann::json;

constexpr const char* kSeededTool = "AA:00:00:00:00:01";
constexpr const char* kFalling = "11:00:00:00:00:01";  // pressure falls to 0 after two hours
constexpr const char* kSteady = "11:00:00:00:00:02";

// What Grafana puts in for the variables, longest name first.
const std::vector<std::pair<std::string, std::string>> kVariables{
    {"$__interval_ms", "60000"}, {"$__interval", "1m"}, {"$__range", "1h"},  {"$fahrenheit", "0"},
    {"$mountpoint", "/"},        {"$server", "kyv_telegraf"}, {"$inter", "10s"}, {"$psi", "0"}, {"$cpu", "cpu0"},
};

std::string withVariables(std::string expr) {
  for (const auto& [name, value] : kVariables) {
    for (size_t at = expr.find(name); at != std::string::npos; at = expr.find(name, at + value.size()))
      expr.replace(at, name.size(), value);
  }
  return expr;
}

void collectExpressions(const json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    if (auto e = node.find("expr"); e != node.end() && e->is_string()) out.push_back(*e);
    for (const auto& [key, value] : node.items()) collectExpressions(value, out);
  } else if (node.is_array()) {
    for (const auto& v : node) collectExpressions(v, out);
  }
}

std::string topic(const char* sensor) { return std::string("ts/tools/") + kSeededTool + "/sensors/" + sensor; }

class ReportQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_SERVICE(server_.Start());
    using namespace std::chrono;
    end_ = duration_cast<minutes>(system_clock::now().time_since_epoch()).count() * 60 - 3600;
    // Three hours of samples a minute apart; limits warning 5 bar, alarm 2 bar.
    std::string lines;
    const int64_t start = end_ - 180 * 60;
    for (int m = 0; m <= 180; ++m) {
      const std::string at = " " + std::to_string((start + m * 60) * 1000) + "\n";
      for (const char* sensor : {kFalling, kSteady}) {
        const std::string labels = "{mqtt=\"" + topic(sensor) + "\"}";
        const bool falling = sensor == kFalling && m >= 120;
        lines += "mqtt_consumer_p" + labels + (falling ? " 0" : " 10") + at;
        lines += "mqtt_consumer_pWarn" + labels + " 5" + at;
        lines += "mqtt_consumer_pAlarm" + labels + " 2" + at;
        lines += "mqtt_consumer_pMaxWarn" + labels + " 12" + at;
      }
    }
    auto imported = server_.Import(lines);
    ASSERT_TRUE(imported) << imported.message();
  }

  // The single value of an instant query at the end of the samples.
  double valueAtEnd(const std::string& expr) {
    auto data = server_.Query(withVariables(expr), end_);
    EXPECT_TRUE(data) << data.message();
    if (!data || (*data)["result"].size() != 1) {
      ADD_FAILURE() << expr << " gave " << (data ? data->dump() : "");
      return -1;
    }
    return std::stod((*data)["result"][0]["value"][1].get<std::string>());
  }

  core::test::VictoriaMetricsServer server_;
  int64_t end_ = 0;
};

TEST_F(ReportQueriesTest, EveryExpressionIsAccepted) {
  std::vector<json> docs{EvaluationDashboard(0, kSeededTool, kFalling)};
  for (bool psi : {false, true}) docs.push_back(*ForecastDashboard(0, kSeededTool, kFalling, {{"1", "0"}}, psi));
  docs.push_back(*StatsDashboard());
  std::vector<std::string> exprs;
  for (const auto& d : docs) collectExpressions(d, exprs);
  ASSERT_GT(exprs.size(), 40u);
  for (const auto& e : exprs) {
    auto data = server_.Query(withVariables(e), end_);
    EXPECT_TRUE(data) << e << ": " << data.message();
  }
}

TEST_F(ReportQueriesTest, ViolationCountersCountTheSeededViolations) {
  struct Case {
    const char* sensor;
    size_t panel;  // the stat panel
    double low, high;
  };
  // Falling sensor: its hour's average drops below 5 bar after 150 minutes
  // and below 2 bar after about 168, each once, within the last hour.
  const Case cases[] = {
      {kFalling, 0, 25, 35},  // warning minutes
      {kFalling, 1, 1, 1},    // warning count
      {kFalling, 2, 8, 18},   // alarm minutes
      {kFalling, 3, 1, 1},    // alarm count
      {kSteady, 0, 0, 0},     {kSteady, 1, 0, 0}, {kSteady, 2, 0, 0}, {kSteady, 3, 0, 0},
  };
  for (const auto& c : cases) {
    auto doc = EvaluationDashboard(0, kSeededTool, c.sensor);
    const auto& panel = doc["dashboard"]["panels"][c.panel];
    double v = valueAtEnd(panel["targets"][0]["expr"]);
    EXPECT_GE(v, c.low) << c.sensor << " " << panel["title"];
    EXPECT_LE(v, c.high) << c.sensor << " " << panel["title"];
  }
}

}  // namespace
}  // namespace core::grafana
