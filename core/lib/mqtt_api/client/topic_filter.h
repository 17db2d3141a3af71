#pragma once
// MQTT topic filter matching ("+" one level, "#" this level and all below).
// Pure functions; any thread.

#include <string_view>

namespace core::mqtt_client {

// True when `topic` matches `filter`. A wildcard in the first level does not
// match a topic that starts with "$", as brokers do.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace core::mqtt_client
