// Forwarded press-mode requests published retained on the test broker, as
// the bridge of a slim installation does (cloud mode).

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/testing/live_store.h"

namespace core::data_store {
namespace {

using test::NextMac;

class PressModeRequestTest : public test::LiveStoreTest {
 protected:
  // Publishes the request retained and waits until the store has cleared it
  // (an empty retained payload on the same topic after it). A clearing of an
  // earlier test's request on the same topic may still arrive before it;
  // another store on the same broker (a `core` of another test) may clear it too.
  void request(const std::string& topic, const std::string& payload) {
    const auto from = live().pressModeRequests.Items().size();
    auto cleared = [&](const std::vector<mqtt_client::Delivery>& all) {
      bool published = false;
      for (auto i = from; i < all.size(); ++i) {
        if (all[i].topic != topic) continue;
        if (published && all[i].payload.empty()) return true;
        published = published || all[i].payload == payload;
      }
      return false;
    };
    live().Publish(topic, payload, true);
    ASSERT_TRUE(live().pressModeRequests.WaitUntil(cleared)) << "the request was not cleared";
  }
  std::size_t triggersSeen() { return live().triggers.Items().size(); }
  bool waitTriggers(std::size_t n) {
    return live().triggers.WaitUntil([&](const auto& all) { return all.size() >= n; });
  }
};

TEST_F(PressModeRequestTest, RequestForAStoredToolReachesTheListenersOnce) {
  const auto tool = NextMac();
  models::Tool stored;
  stored.macAddress = tool;
  stored.name = "T";
  StoreTool(stored);
  const auto before = triggersSeen();
  request("gateways/" + live().knownGateway + "/press_mode_request/" + tool,
          R"({"InitiatedVia":"web","InitiatedBy":12,"Activate":true})");
  ASSERT_TRUE(waitTriggers(before + 1));
  const auto t = live().triggers.Items()[before];
  ASSERT_TRUE(t.tool);
  EXPECT_EQ(t.tool->name, "T");
  EXPECT_EQ(t.trigger.gateway, live().knownGateway);
  EXPECT_EQ(t.trigger.initiatedVia, "web");
  EXPECT_EQ(t.trigger.initiatedBy, 12u);
  EXPECT_TRUE(t.trigger.activate);
}

TEST_F(PressModeRequestTest, OneGatewaysRequestsReachTheListenersInArrivalOrder) {
  // Alternating gateway-wide and per-tool requests of one gateway, published
  // back to back: the listeners see them as they came, whatever the topic.
  const auto before = triggersSeen();
  // A gateway of its own: the clearing of these requests comes late.
  const std::string prefix = "gateways/" + live().otherGateway + "/press_mode_request";
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    const bool wide = i % 2 == 0;
    live().Publish(wide ? prefix : prefix + "/" + NextMac(),
                   R"({"InitiatedBy":)" + std::to_string(i) + R"(,"Activate":true})", true);
  }
  ASSERT_TRUE(waitTriggers(before + kRequests));
  auto all = live().triggers.Items();
  std::vector<uint64_t> order;
  for (auto i = before; i < all.size(); ++i) {
    if (all[i].trigger.gateway == live().otherGateway) order.push_back(all[i].trigger.initiatedBy);
  }
  ASSERT_GE(order.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(order[i], static_cast<uint64_t>(i));
}

TEST_F(PressModeRequestTest, GatewayWideRequestAndCouplerRequest) {
  const auto before = triggersSeen();
  request("gateways/" + live().knownGateway + "/press_mode_request", R"({"Activate":false})");
  request("gateways/" + live().knownCoupler + "/press_mode_request/" + NextMac(), R"({"Activate":true})");
  ASSERT_TRUE(waitTriggers(before + 2));
  const auto all = live().triggers.Items();
  // Two gateways' requests are taken side by side, so each is found by its gateway.
  auto from = [&](const std::string& gateway) {
    return std::find_if(all.begin() + before, all.end(),
                        [&](const auto& t) { return t.trigger.gateway == gateway; });
  };
  const auto wide = from(live().knownGateway);
  ASSERT_NE(wide, all.end());
  EXPECT_FALSE(wide->tool);
  EXPECT_FALSE(wide->trigger.activate);
  EXPECT_EQ(wide->trigger.initiatedVia, "");
  EXPECT_EQ(wide->trigger.initiatedBy, 0u);
  const auto coupler = from(live().knownCoupler);
  ASSERT_NE(coupler, all.end());
  EXPECT_FALSE(coupler->tool) << "an unknown tool comes as none";
  EXPECT_TRUE(coupler->trigger.activate);
}

// Each is cleared, logged, and reaches no listener.
TEST_F(PressModeRequestTest, DroppedRequests) {
  struct Case {
    std::string topic;
    std::string payload;
    std::string log;
  };
  const std::string known = "gateways/" + live().knownGateway + "/press_mode_request";
  const auto unknownTool = NextMac();
  const Case cases[] = {
      {known + "/" + NextMac(), "not json", "Could not parse press mode trigger: "},
      {known, R"({"Activate":"yes"})", "Could not parse press mode trigger: "},
      {"gateways/unregistered-gateway/press_mode_request", R"({"Activate":true})",
       "Ignoring press mode trigger from unregistered gateway: 'unregistered-gateway'"},
      {"gateways/local/press_mode_request", R"({"Activate":true})",
       "Ignoring press mode trigger from unregistered gateway: 'local'"},
      {known + "/" + unknownTool, R"({"Activate":false})",
       "Ignoring the end of press mode of unknown tool '" + unknownTool + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload);
    const auto before = triggersSeen();
    const auto mark = live().LogMark();
    request(c.topic, c.payload);
    ASSERT_TRUE(live().WaitForLog(c.log, mark));
    EXPECT_EQ(triggersSeen(), before);
  }
}

}  // namespace
}  // namespace core::data_store
