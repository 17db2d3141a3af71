/*
 * Checks how MQTT topic texts are parsed, printed and turned into one another. A text goes through
 * Parse into an ApiTopic, whose String gives the text back and whose ToResponse gives the reply or
 * progress topic. CloudTopic wraps such a value and adds a gateway level, while the gateway topics
 * are plain joins. No test needs a broker or shares state with another.
 */
#include <gtest/gtest.h>

#include "core/lib/mqtt_api/api_topic.h"
#include "core/lib/mqtt_api/cloud_topic.h"
#include "core/lib/mqtt_api/gateway_topic.h"

namespace core::mqtt_api {
namespace {

using Levels = std::vector<std::string>;

TEST(ApiTopic, ParsesEveryPart) {
  struct Case {
    const char* topic;
    // Built in the order of the levels: the third level becomes a bool, true for "req", and the
    // last bool tells whether "/progress" ended the topic.
    ApiTopic want;
  };
  const Case cases[] = {
      {"c1/r1/req/core/auth/login", {"c1", "r1", true, "core", {"auth"}, "login", false}},
      {"9f3c/17/res/core/sensors/AA:BB:CC:DD:EE:FF/config/update/progress",
       {"9f3c", "17", false, "core", {"sensors", "AA:BB:CC:DD:EE:FF", "config"}, "update", true}},
      // Five levels: no resource.
      {"c/r/req/core/login", {"c", "r", true, "core", {}, "login", false}},
      // Any third level but "req" is a reply.
      {"c/r/xyz/kyv/sensor/activate", {"c", "r", false, "kyv", {"sensor"}, "activate", false}},
      {"c//req/core/a//b", {"c", "", true, "core", {"a", ""}, "b", false}},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.topic);
    // Ends the test before a failed result is dereferenced on the next line.
    ASSERT_TRUE(t.ok()) << c.topic << ": " << t.message();
    EXPECT_EQ(*t, c.want) << c.topic;
  }
}

TEST(ApiTopic, RejectsTopicsTooShortForTheGrammar) {
  // "a/b/req/core/progress" has five levels, as many as the accepted "c/r/req/core/login", but its
  // last is the progress marker, which leaves no action.
  for (const char* topic : {"", "a/b/c/d", "a/b/req/core/progress", "gateways/local/tools/T"}) {
    EXPECT_FALSE(Parse(topic).ok()) << topic;
  }
}

TEST(ApiTopic, PrintsBackWhatItParsed) {
  for (const char* topic : {"c1/r1/req/core/auth/login", "c/r/res/core/tools/T/config/show/progress",
                            "core_services/42/req/kyv/sensor/S/readConfig", "c/r/req/core/a//b"}) {
    auto t = Parse(topic);
    ASSERT_TRUE(t.ok()) << topic;
    EXPECT_EQ(t->String(), topic);
    EXPECT_EQ(t->Stringify(), topic);
  }
  // Without a resource the text keeps an empty level.
  EXPECT_EQ(Parse("c/r/req/core/login")->String(), "c/r/req/core//login");
}

TEST(ApiTopic, ReplyAndProgressTopicsOfARequest) {
  struct Case {
    const char* request;
    bool progress;
    const char* want;
  };
  const Case cases[] = {
      {"c1/r1/req/core/auth/login", false, "c1/r1/res/core/auth/login"},
      {"9f3c/17/req/core/sensors/AA:BB:CC:DD:EE:FF/config/update", false,
       "9f3c/17/res/core/sensors/AA:BB:CC:DD:EE:FF/config/update"},
      {"9f3c/17/req/core/sensors/AA:BB:CC:DD:EE:FF/config/update", true,
       "9f3c/17/res/core/sensors/AA:BB:CC:DD:EE:FF/config/update/progress"},
      // A progress topic turned into its reply loses "/progress".
      {"c/r/res/core/tools/T/show/progress", false, "c/r/res/core/tools/T/show"},
  };
  for (const auto& c : cases) {
    // The argument alone decides the ending: false drops a "/progress" that the parsed topic had,
    // true appends one.
    EXPECT_EQ(Parse(c.request)->ToResponse(c.progress).String(), c.want) << c.request;
  }
}

TEST(ApiTopic, RequestTopicIsTheSubscriptionFilterOfAnAction) {
  // The first two levels become "+", so the filter matches requests whatever those levels hold.
  // The resource text is split at its slashes.
  EXPECT_EQ(RequestTopic("core", "sensors/+/gas_spring", "show").String(), "+/+/req/core/sensors/+/gas_spring/show");
  EXPECT_EQ(RequestTopic("core", "tools/+/config", "show").String(), "+/+/req/core/tools/+/config/show");
  EXPECT_EQ(RequestTopic("core", "auth", "login").Resource, Levels{"auth"});
}

TEST(CloudTopic, PutsTheGatewayBeforeTheService) {
  CloudTopic t{{"c", "r", true, "kyv", {"sensor", "AA:BB:CC:DD:EE:FF"}, "activate", false}, "gw-7"};
  EXPECT_EQ(t.String(), "c/r/req/gw-7/kyv/sensor/AA:BB:CC:DD:EE:FF/activate");
  // Only the inner topic is replaced; the gateway stays and is put in again when the text is made.
  t.Topic = t.Topic.ToResponse(true);
  EXPECT_EQ(t.String(), "c/r/res/gw-7/kyv/sensor/AA:BB:CC:DD:EE:FF/activate/progress");
}

TEST(GatewayTopic, JoinsTheParts) {
  // Without further parts no slash follows the gateway.
  EXPECT_EQ(GatewayTopic("local"), "gateways/local");
  EXPECT_EQ(GatewayTopic("local", {"press_mode", "T1"}), "gateways/local/press_mode/T1");
  EXPECT_EQ(CloudActivityTopic("gw"), "gateways/gw/activity");
  EXPECT_EQ(CloudActivityTopic("gw", {"sensors", "S1"}), "gateways/gw/activity/sensors/S1");
}

}  // namespace
}  // namespace core::mqtt_api
