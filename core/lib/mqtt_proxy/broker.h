#pragma once
// The remote broker that the forwarder publishes on, as made from the
// stored settings. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/app/models/mqtt_proxy_broker.h"

namespace core::mqtt_proxy {

struct Broker {
  std::string Host;
  int64_t Port = 1883;
  std::string Username;  // with the auth type "credentials" only
  std::string Password;
  std::string ClientID;
  std::string ProxyTopicPrefix;
  std::string RootCA;       // PEM; with "certificates", and with "credentials" for TLS
  std::string Certificate;  // PEM; with "certificates" only
  std::string PrivateKey;
};

// `now` names the client when the settings give no client id ("kyv" and
// the Unix time in nanoseconds).
Broker NewBroker(const models::MQTTProxyBroker& settings,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// TLS with a client certificate, or to check the broker against a root
// certificate before a password goes over the wire.
bool UsesTLS(const Broker& broker);

// "tcps://host:port" with TLS, else "tcp://host:port".
std::string Address(const Broker& broker);

}  // namespace core::mqtt_proxy
