/*
 * Wraps the life of a mosquitto handle: create it with its callbacks, connect, start the network
 * thread, and on destruction stop that thread before freeing the handle. The looping_ flag records
 * whether there is a thread to wait for.
 */
#include "mqtt/mqtt_client.h"

namespace varrow {

namespace {
constexpr unsigned kReconnectFirstSeconds = 1;
constexpr unsigned kReconnectMaxSeconds = 10;
}  // namespace

std::unique_ptr<MqttClient> MqttClient::create(const std::string& clientId, void* userdata,
                                               const MqttCallbacks& callbacks) {
    // The true asks for a clean session, so the broker keeps no subscriptions between connections.
    mosquitto* mosq = mosquitto_new(clientId.c_str(), true, userdata);
    if (!mosq) return nullptr;
    if (callbacks.message) mosquitto_message_callback_set(mosq, callbacks.message);
    if (callbacks.log) mosquitto_log_callback_set(mosq, callbacks.log);
    if (callbacks.connect) mosquitto_connect_callback_set(mosq, callbacks.connect);
    if (callbacks.disconnect) mosquitto_disconnect_callback_set(mosq, callbacks.disconnect);
    // A lost connection is tried again 1 s later, the pause doubling up to 10 s.
    mosquitto_reconnect_delay_set(mosq, kReconnectFirstSeconds, kReconnectMaxSeconds, true);
    return std::unique_ptr<MqttClient>(new MqttClient(mosq, clientId));
}

MqttClient::~MqttClient() {
    disconnect();
    // The network thread uses the handle, so this must come after disconnect has joined it.
    mosquitto_destroy(mosq_);
}

int MqttClient::connect(const BrokerAddress& broker, int keepAliveSeconds) {
    if (!broker.username.empty()) {
        // The account is part of the connect request, so it has to be set before connecting.
        int rc = mosquitto_username_pw_set(mosq_, broker.username.c_str(), broker.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_connect(mosq_, broker.host.c_str(), broker.port, keepAliveSeconds);
}

int MqttClient::startLoop() {
    int rc = mosquitto_loop_start(mosq_);
    // Set only on success; otherwise disconnect would try to stop a thread that never started.
    looping_ = rc == MOSQ_ERR_SUCCESS;
    return rc;
}

int MqttClient::subscribe(const std::string& filter) { return mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0); }

int MqttClient::publish(const std::string& topic, std::string_view payload) {
    // Sent with QoS 0 and not retained: delivery is not confirmed, and later subscribers don't get
    // it.
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
}

int MqttClient::disconnect() {
    // Must precede the unforced loop stop, which waits until the thread ends by itself after a
    // disconnect.
    int rc = mosquitto_disconnect(mosq_);
    if (looping_) {
        // Not forced: a cancelled thread could leave one of our locks held.
        mosquitto_loop_stop(mosq_, false);
        looping_ = false;
    }
    return rc;
}

}  // namespace varrow
