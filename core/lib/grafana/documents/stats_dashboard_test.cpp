// The statistics dashboard as compiled in: identity, variables, rows and the
// panels each row holds.
#include "core/lib/grafana/documents/stats_dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::grafana {
namespace {

using nlohmann::json;

// A parse error is recorded as a test failure here. The empty object returned then lets lookups by
// key in the caller yield null, so the caller's checks fail one by one without crashing.
json StatsDocument() {
  auto doc = StatsDashboardObject();
  EXPECT_TRUE(doc) << doc.message();
  return doc ? *doc : json::object();
}

// Each lookup runs on a modifiable copy, where a missing key reads as null. A wrong or absent
// title therefore shows up as an ordinary mismatch.
TEST(StatsDashboard, Identity) {
  auto d = StatsDocument();
  EXPECT_EQ(d["title"], "Telegraf stats");
  EXPECT_EQ(d["uid"], "rwRFnxRgk");
  EXPECT_EQ(d["id"], nullptr);
  EXPECT_EQ(d["schemaVersion"], 22);
  EXPECT_EQ(d["description"], "Prometheus/victoriametrics dashboards for telegraf metrics");
  EXPECT_EQ(d["tags"], json({"prometheus", "telegraf", "victoriametrics"}));
  EXPECT_EQ(d["refresh"], "1m");
  EXPECT_EQ(d["time"], json({{"from", "now-1h"}, {"to", "now"}}));
  EXPECT_EQ(d["timezone"], "browser");
  EXPECT_EQ(d["style"], "dark");
  EXPECT_EQ(d["graphTooltip"], 1);  // shared crosshair
  // Fatal, because the next line reads element 0 of this list.
  ASSERT_EQ(d["annotations"]["list"].size(), 1u);
  EXPECT_EQ(d["annotations"]["list"][0]["builtIn"], 1);
}

// Compares the template variables by position, so reordering them in the data file fails the test
// just as a rename does.
TEST(StatsDashboard, Variables) {
  struct Want {
    const char* name;
    const char* label;
    const char* type;
    bool multi;
    json current;
  };
  // The inner braces make a one-element array: the value is ["$__all"], a list, as these variables
  // allow several choices.
  const json all{{"text", "All"}, {"value", {"$__all"}}};
  const std::vector<Want> want{
      {"datasource", "Data source", "datasource", false, {{"text", "Prometheus"}, {"value", "Prometheus"}}},
      {"inter", "Sampling", "interval", false, {{"text", "10s"}, {"value", "10s"}}},
      {"server", "Server", "query", false, {{"text", "kyv_telegraf"}, {"value", "kyv_telegraf"}}},
      {"mountpoint", "Mountpoint", "query", true, all},
      {"cpu", "CPU", "query", true, all},
      {"disk", "Disk", "query", true, all},
      {"netif", "Network interface", "query", true, all},
  };
  auto list = StatsDocument()["templating"]["list"];
  // Equal sizes are required first, so that the loop pairs each wanted variable with an existing
  // one.
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& v = list[i];
    EXPECT_EQ(v["name"], want[i].name);
    EXPECT_EQ(v["label"], want[i].label) << want[i].name;
    EXPECT_EQ(v["type"], want[i].type) << want[i].name;
    // An absent key counts as false, so a single-choice variable may leave out both multi and
    // includeAll. One expected flag serves both: a variable that takes several values must also
    // offer "All".
    EXPECT_EQ(v.value("multi", false), want[i].multi) << want[i].name;
    EXPECT_EQ(v.value("includeAll", false), want[i].multi) << want[i].name;
    EXPECT_EQ(v["current"], want[i].current) << want[i].name;
  }
  EXPECT_EQ(list[0]["query"], "prometheus");
  EXPECT_EQ(list[1]["query"], "10s,30s,1m,2m,5m,10m,30m,1h");
  EXPECT_EQ(list[2]["query"], "label_values(host)");
}

// Row title to the titles of the panels that follow it, up to the next row.
std::vector<std::pair<std::string, std::vector<std::string>>> Rows(const json& panels) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  for (const auto& p : panels) {
    // A row entry starts a new group and the panels after it join that group, so only the flat
    // top-level list counts. Panels nested inside a row object would not be seen.
    if (p["type"] == "row") {
      rows.push_back({p["title"], {}});
    } else {
      // The failure is not fatal, since a function that returns a value cannot use ASSERT. The
      // panel is then dropped, because back() on an empty vector is undefined.
      EXPECT_FALSE(rows.empty()) << "panel before the first row: " << p["title"];
      if (!rows.empty()) rows.back().second.push_back(p["title"]);
    }
  }
  return rows;
}

// Checks the layout as a whole, with the order of rows and of panels within them, then the ids and
// queries of the single panels.
TEST(StatsDashboard, RowsAndTheirPanels) {
  using Row = std::pair<std::string, std::vector<std::string>>;
  const std::vector<Row> want{
      {"Quick overview",
       {"Uptime", "LA medium", "Zombies", "Processes", "Threads", "CPU usage", "RAM usage", "Swap usage", "RootFS used",
        "IOWait"}},
      {"CPU", {"CPU usage", "KYV Heartbeat", "Docker Memory", "Docker CPU", "Load averages"}},
      {"Memory", {"Memory usage"}},
      {"Per-cpu usage", {"CPU usage for $cpu"}},
      {"Disk space usage for $mountpoint", {"Disk usage for $mountpoint", "Disk inodes for $mountpoint"}},
  };
  auto panels = StatsDocument()["panels"];
  EXPECT_EQ(Rows(panels), want);

  std::vector<int> ids;
  for (const auto& p : panels) {
    // Ids are gathered before rows are skipped, so a row and a panel may not share an id either.
    ids.push_back(p["id"]);
    if (p["type"] == "row") continue;
    EXPECT_FALSE(p["targets"].empty()) << p["title"];
    for (const auto& t : p["targets"]) EXPECT_TRUE(t["expr"].is_string()) << p["title"];
  }
  // Sorting puts equal ids side by side, where adjacent_find sees them: 3, 1, 3 becomes 1, 3, 3
  // and the pair of threes is reported.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "panel ids repeat";
}

// The first panel of that title that is no single value ("CPU usage" is both).
json Panel(const std::string& title) {
  // The document needs a name of its own: looping directly over a member of the temporary would
  // leave the loop with a dangling reference in language modes before C++23.
  const auto dashboard = StatsDocument();
  for (const auto& p : dashboard["panels"])
    if (p["title"] == title && p["type"] != "singlestat") return p;
  // The empty object keeps the caller running after the failure; its size checks then see 0
  // targets.
  ADD_FAILURE() << "no panel " << title;
  return json::object();
}

// Looks panels up by title, so it does not depend on their position.
TEST(StatsDashboard, HeartbeatAndRepeatedPanels) {
  auto heartbeat = Panel("KYV Heartbeat")["targets"];
  ASSERT_EQ(heartbeat.size(), 2u);
  EXPECT_EQ(heartbeat[0]["expr"], "mqtt_consumer_advCount");
  EXPECT_EQ(heartbeat[0]["legendFormat"], "Advertising Packets");
  EXPECT_EQ(heartbeat[1]["expr"], "mqtt_consumer_kyvCount");
  EXPECT_EQ(heartbeat[1]["legendFormat"], "KYV Packets");

  EXPECT_EQ(Panel("CPU usage")["targets"].size(), 9u);
  EXPECT_EQ(Panel("Load averages")["targets"].size(), 3u);
  EXPECT_EQ(Panel("Memory usage")["targets"].size(), 5u);
  // The repeat value is the variable's name without the dollar sign and has to match a name
  // checked in the Variables test.
  EXPECT_EQ(Panel("CPU usage for $cpu")["repeat"], "cpu");
  EXPECT_EQ(Panel("Disk space usage for $mountpoint")["repeat"], "mountpoint");
  EXPECT_EQ(Panel("Disk inodes for $mountpoint")["targets"].size(), 2u);
}

}  // namespace
}  // namespace core::grafana
