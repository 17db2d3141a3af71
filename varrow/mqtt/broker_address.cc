/*
 * Starts from the defaults of BrokerAddress and overwrites a field only when its variable is set.
 */
#include "mqtt/broker_address.h"

#include <cstdlib>

namespace varrow {

BrokerAddress brokerFromEnvironment() {
    BrokerAddress broker;
    if (const char* host = std::getenv("MQTT_HOST")) broker.host = host;
    if (const char* port = std::getenv("MQTT_PORT")) {
        int value = std::atoi(port);
        // A port outside 1 to 65535, such as 70000, leaves 1883 in place.
        if (value > 0 && value < 65536) broker.port = value;
    }
    if (const char* user = std::getenv("MQTT_USERNAME")) broker.username = user;
    if (const char* password = std::getenv("MQTT_PASSWORD")) broker.password = password;
    return broker;
}

}  // namespace varrow
