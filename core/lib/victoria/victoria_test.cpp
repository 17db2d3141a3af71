#include "core/lib/victoria/victoria.h"

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "core/lib/victoria/testing/victoria_standin.h"

namespace core::victoria {
namespace {

using test::Series;
using test::VictoriaStandIn;

constexpr const char* kToolA = "AA:00:00:00:00:01";
constexpr const char* kToolB = "AA:00:00:00:00:02";
constexpr const char* kSensor = "BB:00:00:00:00:01";
constexpr const char* kOther = "BB:00:00:00:00:02";

std::string topic(const std::string& tool, const std::string& sensor) {
  return "ts/tools/" + tool + "/sensors/" + sensor;
}

Series series(const std::string& key, const std::string& mqtt) { return {"mqtt_consumer_" + key, {{"mqtt", mqtt}}}; }

models::Sensor sensor(const std::string& mac, std::optional<std::string> tool) {
  models::Sensor s;
  s.macAddress = mac;
  s.toolIdentifier = std::move(tool);
  return s;
}

class VictoriaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VictoriaStandIn::Start();
    ASSERT_TRUE(started) << started.message();
    store = std::move(*started);
    config::Env.App.VictoriaHost = store->Host();
  }
  void TearDown() override { config::Env.App.VictoriaHost.clear(); }

  std::unique_ptr<VictoriaStandIn> store;
};

TEST(SensorTopicTest, ToolOrPlaceholder) {
  EXPECT_EQ(SensorTopic(sensor(kSensor, kToolA)), topic(kToolA, kSensor));
  EXPECT_EQ(SensorTopic(sensor(kSensor, std::nullopt)), topic("00:00:00:00:00:00", kSensor));
}

TEST_F(VictoriaTest, ClearTimeseriesRemovesEverySeriesWithAnEncodedSelector) {
  store->Seed(series("p", topic(kToolA, kSensor)));
  store->Seed({"cpu_usage_idle", {{"host", "kyv_telegraf"}}});
  ASSERT_TRUE(ClearTimeseries());
  EXPECT_TRUE(store->Stored().empty());
  ASSERT_EQ(store->Requests().size(), 1u);
  // Only the selector is encoded: `{` becomes %7B, `=` %3D, `"` %22 and `*` %2A, while `~`, `.`
  // and the brackets of match[] stay.
  EXPECT_EQ(store->Requests()[0].target, "/api/v1/admin/tsdb/delete_series?match[]=%7B__name__%3D~%22.%2A%22%7D");
}

TEST_F(VictoriaTest, SensorDeletionTakesOnlyTheSeriesOfItsCurrentTopic) {
  // Each entry differs from the target in one respect: sensor, tool, missing tool or metric name.
  // They are seeded first and removal keeps the order, so Stored() can be compared with this list
  // directly.
  const std::vector<Series> kept = {
      series("p", topic(kToolA, kOther)),                // another sensor of the tool
      series("p", topic(kToolB, kSensor)),               // the sensor under an earlier tool
      series("p", topic("00:00:00:00:00:00", kSensor)),  // and without tool
      {"other_metric", {{"mqtt", topic(kToolA, kSensor)}}},
  };
  for (const auto& s : kept) store->Seed(s);
  for (const char* key : {"p", "t", "pWarn"}) store->Seed(series(key, topic(kToolA, kSensor)));

  ASSERT_TRUE(DeleteSensorData(sensor(kSensor, kToolA)));
  EXPECT_EQ(store->Stored(), kept);

  // Without a tool the topic holds the placeholder, which fits just the third kept series, so four
  // become three.
  ASSERT_TRUE(DeleteSensorData(sensor(kSensor, std::nullopt)));
  EXPECT_EQ(store->Stored().size(), kept.size() - 1);
  for (const auto& s : store->Stored()) EXPECT_NE(s.labels.at("mqtt"), topic("00:00:00:00:00:00", kSensor));
}

TEST_F(VictoriaTest, IdentifiersThatAreNoMacAddressSendNothing) {
  store->Seed(series("p", topic(kToolA, kSensor)));
  // The first two would close the quoted value and widen the selector if they were inserted; the
  // third has an empty MAC address.
  const std::vector<models::Sensor> hostile = {
      sensor(R"(BB:00:00:00:00:01"} or {__name__=~".*)", kToolA),
      sensor(kSensor, R"(x",mqtt=~".*)"),
      sensor("", std::nullopt),
  };
  for (const auto& s : hostile) {
    Status st = DeleteSensorData(s);
    EXPECT_FALSE(st);
    EXPECT_NE(st.message().find("not a MAC address"), std::string::npos) << st.message();
  }
  EXPECT_TRUE(store->Requests().empty());
  EXPECT_EQ(store->Stored().size(), 1u);
}

TEST_F(VictoriaTest, RefusalsAndUnreachableStoreAreErrors) {
  store->FailWith(400);
  Status refused = ClearTimeseries();
  EXPECT_EQ(refused.message(), "400 Bad Request");

  // 299 is the last status Get accepts and 300 the first it refuses; the path does not matter,
  // because a forced status is answered first.
  store->FailWith(299);
  EXPECT_TRUE(Get("/api/v1/anything"));
  store->FailWith(300);
  EXPECT_FALSE(Get("/api/v1/anything"));

  const std::string host = store->Host();
  store.reset();
  config::Env.App.VictoriaHost = host;
  Status unreachable = DeleteSensorData(sensor(kSensor, kToolA));
  EXPECT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.message().empty());
}

}  // namespace
}  // namespace core::victoria
