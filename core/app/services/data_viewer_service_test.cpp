// The data viewer service over the broker and the database, with a counting
// dashboard generator in place of Grafana.
#include "core/app/services/data_viewer_service.h"

#include <gtest/gtest.h>

#include "core/app/models/dashboards_test_support.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

// The rows of "a" and "b" are interleaved, and the second row of "a" is null. Times are expected
// as milliseconds since 1970, so 00:00:00.5 becomes "500" and 00:00:02 becomes "2000", while the
// null row gives no point.
constexpr const char* kTwoSeries =
    "Series;Time;Value\n"
    "a;1970-01-01T00:00:00.5Z;1.5\n"
    "b;1970-01-01T00:00:02Z;3\n"
    "a;1970-01-01T00:00:01Z;null\n";

// Two signed-in users with the same role let a test show that one user's upload stays out of the
// other's viewer.
class DataViewerServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before the sessions are made.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    makeSession(makeUser("ada@example.com", "password1", "default"), "ada-ui");
    makeSession(makeUser("bob@example.com", "password1", "default"), "bob-ui");
    // Installed before the service starts, because update dereferences the installed generator.
    models::InstallDashboards(grafana_);
    service_ = DataViewerService(client());
    Start(*service_);
  }
  void TearDown() override {
    // Undoes the install of SetUp, so this test's generator does not stay in place for later
    // tests.
    models::InstallDashboards(nullptr);
    ApiTest::TearDown();
  }

  std::shared_ptr<models::test::CountingGenerator> grafana_ = std::make_shared<models::test::CountingGenerator>();
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(DataViewerServiceTest, UploadMakesTheUsersDashboardAndShowAnswersIt) {
  EXPECT_EQ(ask("ada-ui", "data_viewer/show"), Refused("not_found", "record not found"));

  // Start and end belong to one series: "a" has only the point at 500.
  const Json uploaded{{"status", "ok"}, {"body", {{"url", "/d/101"}, {"start", "500"}, {"end", "500"}}}};
  EXPECT_EQ(ask("ada-ui", "data_viewer/update", {{"csv", kTwoSeries}}), uploaded);
  ASSERT_EQ(grafana_->calls.size(), 1u);
  EXPECT_EQ(grafana_->calls[0].what, "data_viewer");
  // Id 0 goes to the generator while the user has no dashboard yet.
  EXPECT_EQ(grafana_->calls[0].id, 0u);
  EXPECT_EQ(grafana_->calls[0].detail, "ada@example.com");
  EXPECT_EQ(grafana_->lastSeries, (std::map<std::string, models::ForecastArr>{{"a", {{"1.5", "500"}}},
                                                                             {"b", {{"3", "2000"}}}}));
  EXPECT_EQ(ask("ada-ui", "data_viewer/show"), uploaded);
  // Each user has a viewer of their own.
  EXPECT_EQ(ask("bob-ui", "data_viewer/show"), Refused("not_found", "record not found"));

  // A new upload replaces the same dashboard.
  EXPECT_EQ(ask("ada-ui", "data_viewer/update", {{"csv", "Time;x\n1970-01-01T00:00:03Z;7\n"}}),
            (Json{{"status", "ok"}, {"body", {{"url", "/d/101"}, {"start", "3000"}, {"end", "3000"}}}}));
  ASSERT_EQ(grafana_->calls.size(), 2u);
  // The id is that of the first upload's dashboard, /d/101, so the generator was told to replace
  // it.
  EXPECT_EQ(grafana_->calls[1].id, 101u);
}

TEST_F(DataViewerServiceTest, AReadFailureKeepsTheDatabasesTextToTheLog) {
  // With the table gone the query fails with a database error instead of "record not found", which
  // leads show into its other error branch.
  exec(R"(ALTER TABLE "graphs" RENAME TO "graphs_away")");
  EXPECT_EQ(ask("ada-ui", "data_viewer/show"), Refused("not_found", "Could not fetch data viewer"));
  EXPECT_TRUE(Logged("Could not fetch data viewer: ERROR:"));
  // The checks above are EXPECTs, which do not end the test, so the table gets its name back even
  // when one of them fails.
  exec(R"(ALTER TABLE "graphs_away" RENAME TO "graphs")");
}

TEST_F(DataViewerServiceTest, RefusedUploads) {
  struct Case {
    const char* name;
    Json body;
    Json want;
  };
  const Json missing = Refused("bad_request", "Parameter 'csv' missing");
  // The last two bodies hold a string, so they pass the service's own check and are refused by the
  // parser.
  const std::vector<Case> cases{
      {"no csv", Json::object(), missing},
      {"csv a number", {{"csv", 12}}, missing},
      {"csv an object", {{"csv", {{"text", kTwoSeries}}}}, missing},
      {"csv null", {{"csv", nullptr}}, missing},
      {"unknown header", {{"csv", "Name;Value\na;1\n"}}, Refused("bad_request", "unknown data format")},
      {"empty text", {{"csv", ""}}, Refused("bad_request", "unknown data format")},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("ada-ui", "data_viewer/update", c.body), c.want) << c.name;
  // The row has three fields under a header of two. Only the status is compared, which leaves the
  // parser free in its wording.
  EXPECT_EQ(ask("ada-ui", "data_viewer/update", {{"csv", "Time;x\n1970-01-01T00:00:03Z;7;8\n"}})["status"],
            "bad_request");
  // A refused upload must stop before the generator is called.
  EXPECT_TRUE(grafana_->calls.empty());

  // From here the input is valid and the generator fails, so the error comes from the last step of
  // update.
  grafana_->failing = true;
  EXPECT_EQ(ask("ada-ui", "data_viewer/update", {{"csv", kTwoSeries}}),
            Refused("server_error", "Could not update data viewer"));
  // The failed upload must not have stored a graph.
  EXPECT_EQ(ask("ada-ui", "data_viewer/show"), Refused("not_found", "record not found"));

  for (const char* path : {"data_viewer/show", "data_viewer/update"}) {
    EXPECT_EQ(ask("stranger-ui", path, {{"csv", kTwoSeries}}), Refused("unauthorized", "No active session found"))
        << path;
  }
}

}  // namespace
}  // namespace core::services
