#pragma once
// The one broker connection of `core` and the process-wide values around it.
//
// The start-up sets the broker address before connecting and points the
// shared client at the connection's client in every connect handler. The API
// services publish and subscribe through the client they were built with;
// the broadcasters, jobs and the other modules through Client(). The client object
// is owned by the start-up and lives until the operating mode ends; the
// shared pointer is cleared before it goes. Any thread may read Client().

#include <memory>
#include <optional>
#include <string>

#include "shared/mqtt_client/client.h"

namespace core::mqtt_api {

// The bound of the worker pool in which requests run.
inline constexpr std::size_t kMaxRequestTasks = 64;

// "scheme://host:port"; an address without "://" is taken as TCP.
void SetBrokerAddress(const std::string& address);
// `address` as SetBrokerAddress takes it.
std::string WithScheme(const std::string& address);
std::string BrokerAddress();

// The client of the latest connection; null before the first and after the end.
mqtt_client::Client* Client();
// Pointing it at a client (every connection) also has the requests still
// waiting subscribe their replies again (request.h).
void SetClient(mqtt_client::Client* client);

// Connects to the broker address with keep-alive 30 s, connect time-out 30 s,
// clean session and automatic reconnection (1 s doubling up to 10 min), and
// waits for the first attempt only, or until `giveUp` answers true. Null
// when it failed, after logging CRITICAL "Could not connect to MQTT: <error>"
// (unless given up). `connected` runs after every connection, `lost` after
// every loss, each on the client's event thread; `will` goes with every
// connection.
std::unique_ptr<mqtt_client::Client> ConnectServices(const std::string& clientId, const std::string& username,
                                                     const std::string& password,
                                                     mqtt_client::ConnectedHandler connected,
                                                     mqtt_client::ConnectionLostHandler lost,
                                                     std::function<bool()> giveUp = {},
                                                     std::optional<mqtt_client::LastWill> will = {});

}  // namespace core::mqtt_api
