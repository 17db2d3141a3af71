#pragma once
// One libmosquitto client with its own network thread, owned by this object.
//
// Threads: create, connect, startLoop, stop and the destructor on the owner's
// thread; subscribe and publish from any thread. The callbacks run on the
// network thread. stop() (and the destructor) waits for that thread, so the
// caller must not hold a lock the callbacks take.

#include <mosquitto.h>

#include <memory>
#include <string>
#include <string_view>

#include "mqtt/broker_address.h"

namespace varrow {

struct MqttCallbacks {
    void (*message)(mosquitto*, void*, const mosquitto_message*) = nullptr;
    void (*log)(mosquitto*, void*, int, const char*) = nullptr;
    void (*connect)(mosquitto*, void*, int) = nullptr;
    void (*disconnect)(mosquitto*, void*, int) = nullptr;
};

class MqttClient {
public:
    // Null when libmosquitto cannot make the client. `userdata` is handed to
    // every callback and must outlive the client.
    static std::unique_ptr<MqttClient> create(const std::string& clientId, void* userdata,
                                              const MqttCallbacks& callbacks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // libmosquitto result codes (MOSQ_ERR_SUCCESS is 0).
    // Logs in with the broker's account when it names one.
    int connect(const BrokerAddress& broker, int keepAliveSeconds);
    int startLoop();
    int subscribe(const std::string& filter);
    int publish(const std::string& topic, std::string_view payload);
    // Disconnects and waits for the network thread; idempotent.
    int disconnect();

    mosquitto* handle() const { return mosq_; }
    const std::string& clientId() const { return clientId_; }

private:
    MqttClient(mosquitto* mosq, std::string clientId) : mosq_(mosq), clientId_(std::move(clientId)) {}
    mosquitto* mosq_;
    std::string clientId_;
    bool looping_ = false;
};

}  // namespace varrow
