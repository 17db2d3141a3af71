#pragma once
// The libmosquitto callbacks of every client of the program. The main client
// ("opcua") subscribes the state topics on each connection and feeds the
// mirror; the session clients receive core's answers to their login and
// location query. MQTT messages are never answered: a bad one is logged and
// dropped.

#include <mosquitto.h>

#include "mirror/mirror.h"
#include "mqtt/mqtt_client.h"
#include "opcua/log.h"

namespace varrow {

class Authentications;

// The userdata of every client; lives until every client is gone.
struct MqttContext {
    opcua::Logger* log = nullptr;
    Mirror* mirror = nullptr;
    Authentications* authentications = nullptr;
};

void message_callback(mosquitto* client, void* userdata, const mosquitto_message* message);
void mosq_on_connect(mosquitto* client, void* userdata, int code);
void mosq_on_disconnect(mosquitto* client, void* userdata, int reason);
void mqtt_log_callback(mosquitto* client, void* userdata, int level, const char* text);

inline MqttCallbacks mainClientCallbacks() {
    return {message_callback, mqtt_log_callback, mosq_on_connect, mosq_on_disconnect};
}
inline MqttCallbacks sessionClientCallbacks() { return {message_callback, mqtt_log_callback, nullptr, nullptr}; }

}  // namespace varrow
