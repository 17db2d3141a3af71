/*
 * Runs brokerFromEnvironment against a table of environments, applied one after another in the
 * same process. A variable that a case does not name keeps its value from the case before, so the
 * order of the rows matters.
 */
#include "mqtt/broker_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace varrow {
namespace {

struct Variable {
    const char* name;
    // An empty string is set as such, which is a different case from unset.
    std::optional<std::string> value;  // none: unset
};

void apply(const std::vector<Variable>& variables) {
    for (const auto& v : variables) {
        if (v.value) ::setenv(v.name, v.value->c_str(), 1);
        else ::unsetenv(v.name);
    }
}

// The third case names no MQTT_HOST and still expects "broker" from the second. The ports "0", "x"
// and "65536" all fall back to 1883, and the password with a colon and a space must come through
// unchanged.
TEST(BrokerAddressTest, ComesFromTheEnvironmentWithDefaults) {
    struct Case {
        std::vector<Variable> environment;
        std::string host;
        int port;
        std::string username, password;
    } cases[] = {
        {{{"MQTT_HOST", std::nullopt}, {"MQTT_PORT", std::nullopt}, {"MQTT_USERNAME", std::nullopt},
          {"MQTT_PASSWORD", std::nullopt}},
         "localhost", 1883, "", ""},
        {{{"MQTT_HOST", "broker"}, {"MQTT_PORT", "8883"}, {"MQTT_USERNAME", "varrow"}, {"MQTT_PASSWORD", "s:e c"}},
         "broker", 8883, "varrow", "s:e c"},
        {{{"MQTT_PORT", "0"}, {"MQTT_USERNAME", ""}, {"MQTT_PASSWORD", std::nullopt}}, "broker", 1883, "", ""},
        {{{"MQTT_PORT", "x"}}, "broker", 1883, "", ""},
        {{{"MQTT_PORT", "65536"}}, "broker", 1883, "", ""},
    };
    for (const auto& c : cases) {
        apply(c.environment);
        BrokerAddress b = brokerFromEnvironment();
        EXPECT_EQ(b.host, c.host);
        EXPECT_EQ(b.port, c.port);
        EXPECT_EQ(b.username, c.username);
        EXPECT_EQ(b.password, c.password);
    }
    // Leaves the four variables unset for whatever runs next in this process.
    apply({{"MQTT_HOST", std::nullopt}, {"MQTT_PORT", std::nullopt}, {"MQTT_USERNAME", std::nullopt},
           {"MQTT_PASSWORD", std::nullopt}});
}

}  // namespace
}  // namespace varrow
