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
#include "core/tests/support/eventually.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"
#include "core/tests/support/simulator/simulator.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The last message on `topic` the inbox holds; empty when none.
std::optional<std::string> last(Inbox& inbox, const std::string& topic) {
  // Stays empty until a match turns up, which lets callers poll with has_value() or compare
  // directly with an expected payload.
  std::optional<std::string> out;
  // Runs through the whole inbox without stopping at a match, so a later payload replaces an
  // earlier one: after "a" then "b" on the topic, "b" is returned.
  for (const auto& d : inbox.Items())
    if (d.topic == topic) out = d.payload;
  return out;
}

// A factory, a location and the simulator's first gateway registered in
// the database before core starts.
struct Site {
  std::string prefix{};  // of the simulator's gateways
  models::Location location{};
  models::Gateway gateway{};
};

// Must run before core starts, since it drops the tables. The checks are EXPECT, not ASSERT,
// because a gtest ASSERT cannot be used in a function that returns a value.
Site registerSite() {
  models::test::DropAllTables();
  EXPECT_TRUE(models::Connect(models::test::TestDbConfig()).ok());
  // Saved from the outside in: the factory's id goes into the location, and the location's id into
  // the gateway.
  models::Factory factory{.name = "Werk"};
  EXPECT_TRUE(models::SaveFactory(factory).ok());
  Site site{.prefix = UniqueName("live")};
  site.location = {.name = "Halle", .factoryID = factory.id};
  EXPECT_TRUE(models::SaveLocation(site.location).ok());
  // The identifier has to equal the name the simulator gives its gateway 0, so a prefix "live-x"
  // registers "live-x-0".
  site.gateway = {.identifier = site.prefix + "-0", .name = "GW", .locationID = site.location.id};
  EXPECT_TRUE(models::SaveGateway(site.gateway).ok());
  // The returned Site holds plain copies, so the tests can use its ids and names after this
  // connection is closed.
  models::Close();
  return site;
}

TEST(LiveState, ASimulatedGatewaysSensorsReachTheTimeSeriesAndTheirLocation) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const Site site = registerSite();
  const std::string& prefix = site.prefix;
  const models::Location& location = site.location;
  const models::Gateway& gateway = site.gateway;

  // Declared before the reader, whose handler fills it, so the inbox is destroyed after the
  // reader.
  Inbox inbox;
  auto reader = ConnectClient(broker.Address(), UniqueName("reader"));
  ASSERT_TRUE(reader);
  // The run below simulates two sensors on the tool; only the first one's topics are followed.
  const std::string tool = simulator::ToolMac(prefix, 0, 0), sensor = simulator::SensorMac(prefix, 0, 0, 0);
  const std::string loc = std::to_string(location.id);
  const std::string stateTopic = "evt2/locations/" + loc + "/tools/" + tool + "/sensors/" + sensor;
  const std::string seriesTopic = "ts/tools/" + tool + "/sensors/" + sensor;
  const std::string locationTopic = "gateways/" + gateway.identifier + "/location";
  // Subscribed before core starts, so its start-up messages are not missed. The stress-test topics
  // are included to show at the end that nothing came on them.
  for (const auto& topic :
       {stateTopic, seriesTopic, locationTopic, std::string("evt2/mode"), std::string("ts/stresstest/#")})
    ASSERT_TRUE(reader->Subscribe(topic, 1, inbox.Handler()).ok());

  CoreProcess core({.brokerAddress = broker.Address(), .operationMode = "cloud"});
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
  ASSERT_TRUE(Eventually([&] { return last(inbox, locationTopic).has_value(); })) << core.Output();
  // Compared as text, with the id as a bare number: location 7 gives {"id":7}.
  EXPECT_EQ(*last(inbox, locationTopic), R"({"id":)" + loc + "}");
  // An empty optional never equals the string, so this also waits for the first message.
  ASSERT_TRUE(Eventually([&] { return last(inbox, "evt2/mode") == R"({"mode":"cloud"})"; }));

  simulator::Options sim{.broker = broker.Address(), .gatewayPrefix = prefix, .gateways = 1, .tools = 1,
                         .sensors = 2, .rate = 20, .duration = 4s};
  auto ran = simulator::Run(sim);
  ASSERT_TRUE(ran.ok()) << ran.message();

  // Polled, as core may still be handling packets when the simulator's run has returned.
  ASSERT_TRUE(Eventually([&] { return last(inbox, seriesTopic).has_value(); })) << core.Output();
  Json sample = Json::parse(*last(inbox, seriesTopic));
  // On a missing key, [] adds a null, so this check fails without crashing. The next one asks only
  // that the key exists, whatever its value.
  EXPECT_TRUE(sample["p"].is_number());
  EXPECT_TRUE(sample.contains("pMaxWarn"));
  // Waited for separately: a time series message does not mean that the state has arrived too.
  ASSERT_TRUE(Eventually([&] { return last(inbox, stateTopic).has_value(); })) << core.Output();
  Json state = Json::parse(*last(inbox, stateTopic));
  // Here the ids are strings, unlike in the gateway's location message: location 7 gives ["7"].
  EXPECT_EQ(state["locations"], Json::array({loc}));
  EXPECT_EQ(state["gateway"], gateway.identifier);
  EXPECT_EQ(state["packetAgeStatus"], "active");
  // Checked last, so it covers all that arrived while the other messages were awaited.
  for (const auto& d : inbox.Items()) EXPECT_FALSE(d.topic.starts_with("ts/stresstest/")) << "the stress test is off";
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
}

TEST(LiveState, TheStressTestReadsTheSimulatedDevicesWhenSwitchedOn) {
  KYV_REQUIRE_POSTGRES();
  OwnBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const Site site = registerSite();
  // Records the requests it receives, which the end of the test searches for the sensor's read.
  auto services = simulator::GatewayServices::Start(broker.Address(), "core_services");
  ASSERT_TRUE(services.ok()) << services.message();

  Inbox inbox;
  auto reader = ConnectClient(broker.Address(), UniqueName("reader"));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Subscribe("ts/stresstest/#", 1, inbox.Handler()).ok());
  CoreProcess core({.brokerAddress = broker.Address(), .operationMode = "cloud", .stressTest = true});
  core.Start();
  ASSERT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
  simulator::Options sim{.broker = broker.Address(), .gatewayPrefix = site.prefix, .gateways = 1, .tools = 1,
                         .sensors = 1, .rate = 10, .duration = 6s};  // its connection counts into the duration
  auto ran = simulator::Run(sim);
  ASSERT_TRUE(ran.ok()) << ran.message();
  // Stops here if the duration ran out before a packet was sent, instead of waiting in vain for a
  // stress-test record.
  ASSERT_GT(ran->packets, 0u);

  const std::string sensor = simulator::SensorMac(site.prefix, 0, 0, 0);
  // Only the "ok" topic counts; a record for this sensor on another stress-test topic leaves the
  // wait below running.
  const std::string topic = "ts/stresstest/" + sensor + "/ok";
  ASSERT_TRUE(Eventually([&] { return last(inbox, topic).has_value(); }, 40s)) << core.Output();
  EXPECT_TRUE(core.WaitForLine("Starting Stresstest"));
  Json record = Json::parse(*last(inbox, topic));
  EXPECT_EQ(record["gateway"], site.gateway.identifier);
  EXPECT_EQ(record["successful"], 1);
  // A single request must match in resource, action and gateway. The |= keeps a match once found,
  // whatever requests follow it.
  bool readThroughGateway = false;
  for (const auto& r : (*services)->Requests())
    readThroughGateway |=
        r.resource == "sensor/" + sensor && r.action == "readConfig" && r.gateway == site.gateway.identifier;
  EXPECT_TRUE(readThroughGateway);
  core.Signal(SIGTERM);
  EXPECT_EQ(core.WaitForExit(), 0) << core.Output();
}

}  // namespace
}  // namespace core::test
