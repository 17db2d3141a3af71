// The monitoring service over the broker and the database, with a counting
// dashboard generator in place of Grafana.
#include "core/app/services/monitoring_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/app/helpers/timestamp.h"
#include "core/app/models/dashboards_test_support.h"
#include "core/app/models/graph.h"
#include "core/app/services/auth_test_support.h"

namespace core::services {
namespace {

using test::Json;

// Waits up to 20 s for `done`, looking every 20 ms.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tried before the deadline, so one that already holds returns without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the service with a session for the client id "plain-ui". GoogleTest builds a new fixture
// for each test, so each starts with its own generator and a call count of 0.
class MonitoringServiceTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before its setup is used.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    makeSession(makeUser("plain@example.com", "password1", "default"), "plain-ui");
    // Installed before the service starts, so a request cannot arrive ahead of the generator.
    models::InstallDashboards(grafana_);
    service_ = MonitoringService(client());
    Start(*service_);
  }
  void TearDown() override {
    // The installation is not tied to the fixture: without this the generator would stay installed
    // after the test.
    models::InstallDashboards(nullptr);
    ApiTest::TearDown();
  }

  // Waits until the background generation has called the generator `n` times.
  void awaitGenerations(size_t n) {
    // At least `n`, since the count may pass it between two looks; a test that needs the exact
    // number checks it itself.
    ASSERT_TRUE(eventually([&] { return grafana_->CallCount() >= n; })) << "no generation started";
  }

  std::shared_ptr<models::test::CountingGenerator> grafana_ = std::make_shared<models::test::CountingGenerator>();
  std::shared_ptr<MQTTServiceMethods> service_;
};

const Json kNotYet{{"status", "not_found"}, {"body", {{"errors", "telegraf dashboard does not exist yet"}}}};

TEST_F(MonitoringServiceTest, StatsDashboardIsMadeOnDemandAndThenAnswered) {
  EXPECT_EQ(ask("plain-ui", "monitoring/stats_dashboard/show"), kNotYet);
  awaitGenerations(1);
  // A counted call does not yet mean a stored record, so the record is awaited separately.
  ASSERT_TRUE(eventually([] { return models::FindStatsGraph().ok(); })) << "no statistics record stored";

  EXPECT_EQ(ask("plain-ui", "monitoring/stats_dashboard/show"),
            (Json{{"status", "ok"}, {"body", {{"url", "/d/101&var-server=kyv_telegraf"}}}}));
  ASSERT_EQ(grafana_->CallCount(), 1u);  // a stored record starts no generation
  EXPECT_EQ(grafana_->calls[0].what, "statistics");
}

TEST_F(MonitoringServiceTest, FailedGenerationIsTriedAgainByTheNextRequest) {
  // Set before the first request, because the generation runs in another task.
  grafana_->failing = true;
  EXPECT_EQ(ask("plain-ui", "monitoring/stats_dashboard/show"), kNotYet);
  // Waiting here makes the second request a retry after the first call, not one that overlaps it.
  awaitGenerations(1);
  EXPECT_EQ(ask("plain-ui", "monitoring/stats_dashboard/show"), kNotYet);
  awaitGenerations(2);
  EXPECT_FALSE(models::FindStatsGraph().ok());
}

TEST_F(MonitoringServiceTest, GatewayTimeNeedsASessionButNoRight) {
  // Cut to whole milliseconds, so the lower bound holds for a reply made in the same millisecond:
  // 5.9 ms counts as 5.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto reply = ask("plain-ui", "monitoring/gateway_time/show");
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto at = helpers::TimestampToMillis(reply["body"]["gatewayTime"].get<std::string>());
  ASSERT_TRUE(at) << reply.dump();
  EXPECT_GE(*at, before);
  // A minute of room for a slow run.
  EXPECT_LE(*at, before + 60'000);

  // This client id has no session, so the hook replies and neither action runs.
  for (const char* path : {"monitoring/gateway_time/show", "monitoring/stats_dashboard/show"}) {
    EXPECT_EQ(ask("stranger-ui", path),
              (Json{{"status", "unauthorized"}, {"body", {{"errors", "No active session found"}}}}))
        << path;
  }
  // The refused dashboard request ended before the lookup that would have posted a generation.
  EXPECT_EQ(grafana_->CallCount(), 0u);
}

}  // namespace
}  // namespace core::services
