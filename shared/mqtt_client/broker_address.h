#pragma once
// Where the broker listens: "tcp://host:port" (or "mqtt://"), with TLS
// "ssl://", "tcps://" or "mqtts://"; an IPv6 host in brackets. Pure.

#include <string>

#include "shared/result/result.h"

namespace core::mqtt_client {

struct BrokerAddress {
  std::string host{};
  std::string port{};
  bool tls = false;  // the scheme asks for TLS
};

// The port defaults to 1883, or 8883 under TLS.
Result<BrokerAddress> ParseBrokerAddress(const std::string& address);

}  // namespace core::mqtt_client
