// `core` in cloud mode end to end: a simulated gateway's hello and packets
// become time series and per-location state, and the start-up publishes the
// operating mode and the registered gateways' locations. On a broker of its
// own: this core would answer other programs' requests on the shared one,
// and their cores would push it off under the same client id.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app/models/connect.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/site.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The last message on `topic` the inbox holds; empty when none.
std::optional<std::string> last(Inbox& inbox, const std::string& topic) {
  std::optional<std::string> out;
  for (const auto& d : inbox.Items())
    if (d.topic == topic) out = d.payload;
  return out;
}

bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LiveState, ASimulatedGatewaysSensorsReachTheTimeSeriesAndTheirLocation) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The schema and a registered gateway before core starts.
  models::test::DropAllTables();
  ASSERT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
  models::Factory factory{.name = "Werk"};
  ASSERT_TRUE(models::SaveFactory(factory).ok());
  models::Location location{.name = "Halle", .factoryID = factory.id};
  ASSERT_TRUE(models::SaveLocation(location).ok());
  const std::string prefix = UniqueName("live");
  models::Gateway gateway{.identifier = prefix + "-0", .name = "GW", .locationID = location.id};
  ASSERT_TRUE(models::SaveGateway(gateway).ok());
  models::Close();

  Inbox inbox;
  auto reader = ConnectClient(broker.Address(), UniqueName("reader"));
  ASSERT_TRUE(reader);
  const std::string tool = simulator::ToolMac(0, 0), sensor = simulator::SensorMac(0, 0, 0);
  const std::string loc = std::to_string(location.id);
  const std::string stateTopic = "evt2/locations/" + loc + "/tools/" + tool + "/sensors/" + sensor;
  const std::string seriesTopic = "ts/tools/" + tool + "/sensors/" + sensor;
  const std::string locationTopic = "gateways/" + gateway.identifier + "/location";
  for (const auto& topic : {stateTopic, seriesTopic, locationTopic, std::string("evt2/mode")})
    ASSERT_TRUE(reader->Subscribe(topic, 1, inbox.Handler()).ok());

  CoreProcess core({.brokerAddress = broker.Address(), .operationMode = "cloud"});
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
  ASSERT_TRUE(eventually([&] { return last(inbox, locationTopic).has_value(); })) << core.Output();
  EXPECT_EQ(*last(inbox, locationTopic), R"({"id":)" + loc + "}");
  ASSERT_TRUE(eventually([&] { return last(inbox, "evt2/mode") == R"({"mode":"cloud"})"; }));

  simulator::Options sim{.broker = broker.Address(), .gatewayPrefix = prefix, .gateways = 1, .tools = 1,
                         .sensors = 2, .rate = 20, .duration = 4s};
  auto ran = simulator::Run(sim);
  ASSERT_TRUE(ran.ok()) << ran.message();

  ASSERT_TRUE(eventually([&] { return last(inbox, seriesTopic).has_value(); })) << core.Output();
  Json sample = Json::parse(*last(inbox, seriesTopic));
  EXPECT_TRUE(sample["p"].is_number());
  EXPECT_TRUE(sample.contains("pMaxWarn"));
  ASSERT_TRUE(eventually([&] { return last(inbox, stateTopic).has_value(); })) << core.Output();
  Json state = Json::parse(*last(inbox, stateTopic));
  EXPECT_EQ(state["locations"], Json::array({loc}));
  EXPECT_EQ(state["gateway"], gateway.identifier);
  EXPECT_EQ(state["packetAgeStatus"], "active");
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
}

}  // namespace
}  // namespace core::test
