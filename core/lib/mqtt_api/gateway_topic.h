#pragma once
// Builders of the per-gateway state topics. Pure; any thread.

#include <initializer_list>
#include <string>
#include <string_view>

namespace core::mqtt_api {

// "gateways/<gateway>" followed by each part as a level.
std::string GatewayTopic(std::string_view gateway, std::initializer_list<std::string_view> parts = {});

// "gateways/<gateway>/activity" followed by each part as a level.
std::string CloudActivityTopic(std::string_view gateway, std::initializer_list<std::string_view> parts = {});

}  // namespace core::mqtt_api
