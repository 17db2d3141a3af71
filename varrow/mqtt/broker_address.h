#pragma once
// Where and as whom varrow's MQTT clients (the main one and every
// session's) log in to the broker, read from the environment:
//   MQTT_HOST      host name or address, default "localhost"
//   MQTT_PORT      TCP port, decimal; 1883 when missing, 0 or not a number
//   MQTT_USERNAME  the broker account; none (anonymous) when missing or empty
//   MQTT_PASSWORD  its password
// Any thread.

#include <string>

namespace varrow {

struct BrokerAddress {
    std::string host = "localhost";
    int port = 1883;
    std::string username;  // empty: no login
    std::string password;
};

BrokerAddress brokerFromEnvironment();

}  // namespace varrow
