// Gateway hellos published on the test broker (cloud mode).

#include <gtest/gtest.h>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/testing/live_store.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::data_store {
namespace {

using test::Eventually;

// Every test publishes under a generated gateway name, so hellos of other tests do not touch its
// entry.
class GatewayHelloTest : public test::LiveStoreTest {
 protected:
  const std::string gw = core::test::UniqueName("hello");
  std::string topic() const { return "gateways/" + gw; }
};

TEST_F(GatewayHelloTest, HelloStoresTheGatewayUnderItsTopic) {
  // The keys mix upper and lower case to exercise the case-insensitive match, and "Unknown" must
  // be skipped without an error.
  live().Publish(topic(), R"({"GatewayID":"other","connected":"2024-01-01","FeatureList":["GPIO"],)"
                          R"("Version":"1.2","hardware":"rpi","LastConnected":"x","Unknown":5})");
  // The hello arrives through the broker on another thread, so the test polls before it reads the
  // entry.
  ASSERT_TRUE(Eventually([&] { return GatewayConnected(gw); }));
  auto hello = ConnectedGateway(gw);
  EXPECT_EQ(hello->gatewayID, gw);
  EXPECT_EQ(hello->version, "1.2");
  EXPECT_EQ(hello->hardware, "rpi");
  EXPECT_EQ(hello->lastConnected, "x");
  EXPECT_EQ(hello->featureList, std::vector<std::string>{"GPIO"});
  // The payload's own GatewayID must not create an entry.
  EXPECT_FALSE(GatewayConnected("other"));
}

TEST_F(GatewayHelloTest, EmptyConnectedOrEmptyPayloadRemovesTheGateway) {
  for (const std::string removal : {R"({"Connected":""})", ""}) {
    SCOPED_TRACE(removal);
    // Each round connects the gateway again, so the second removal also has something to remove.
    live().Publish(topic(), R"({"Connected":"false"})");
    ASSERT_TRUE(Eventually([&] { return GatewayConnected(gw); })) << "any non-empty text is connected";
    live().Publish(topic(), removal);
    EXPECT_TRUE(Eventually([&] { return !GatewayConnected(gw); }));
  }
}

TEST_F(GatewayHelloTest, UndecodableHelloKeepsWhatWasStored) {
  live().Publish(topic(), R"({"Connected":"yes","Version":"1"})");
  ASSERT_TRUE(Eventually([&] { return GatewayConnected(gw); }));
  // These are, in turn, no JSON, a non-text value, a feature list that is text, and a list holding
  // a number.
  for (const std::string bad : {"not json", R"({"Connected":true})", R"({"FeatureList":"GPIO"})",
                                R"({"FeatureList":[1]})"}) {
    SCOPED_TRACE(bad);
    // Taken before publishing, so an error logged in an earlier round cannot satisfy the wait.
    const auto mark = live().LogMark();
    live().Publish(topic(), bad);
    ASSERT_TRUE(live().WaitForLog("Could not parse '" + gw + "' gateway hello: ", mark));
    ASSERT_TRUE(GatewayConnected(gw));
    EXPECT_EQ(ConnectedGateway(gw)->version, "1");
  }
}

}  // namespace
}  // namespace core::data_store
