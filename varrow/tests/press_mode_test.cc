/*
 * Compares pressModePayload with the exact expected text, spaces included, and then parses the
 * text with cJSON to prove that it is valid and gives the gateway back unchanged.
 */
#include "session/press_mode.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace varrow {
namespace {

TEST(PressModePayloadTest, NamesTheGatewayOnlyWhenKnownAndAlwaysAsValidJson) {
    struct Case {
        bool activate;
        std::string gateway;
        std::string payload;
    } cases[] = {
        {true, "", R"({"body": {"activate": true }})"},
        {false, "", R"({"body": {"activate": false }})"},
        {true, "gw-1", R"({"body": {"activate": true , "gateway": "gw-1" }})"},
        {false, "a\"}, \"x\": {\"b\n", R"({"body": {"activate": false , "gateway": "a\"}, \"x\": {\"b\n" }})"},
    };
    for (const auto& c : cases) {
        const std::string payload = pressModePayload(c.activate, c.gateway);
        EXPECT_EQ(payload, c.payload);
        cJSON* json = cJSON_Parse(payload.c_str());
        ASSERT_NE(json, nullptr) << payload;
        const cJSON* body = cJSON_GetObjectItemCaseSensitive(json, "body");
        // For an object this counts its members: activate alone, or activate and gateway.
        EXPECT_EQ(cJSON_GetArraySize(body), c.gateway.empty() ? 1 : 2) << payload;
        const cJSON* gateway = cJSON_GetObjectItemCaseSensitive(body, "gateway");
        if (!c.gateway.empty()) {
            ASSERT_TRUE(cJSON_IsString(gateway)) << payload;
            // The text belongs to the parsed tree, so it is compared before cJSON_Delete.
            EXPECT_EQ(gateway->valuestring, c.gateway);
        }
        cJSON_Delete(json);
    }
}

}  // namespace
}  // namespace varrow
