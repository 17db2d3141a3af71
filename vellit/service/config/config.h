#pragma once
// vellit's settings record and its single instance, initialised with the
// defaults. The loader (shared/config) fills `Config` in place once at start;
// afterwards it is read-only for the life of the process, from any thread.

#include <cstdint>
#include <string>

#include "shared/config/loader.h"

namespace vellit::config {

struct MqttCloudConfig_t {
  std::string BusCoupler_BrokerURL = "tcp://localhost:1883";
  std::string BusCoupler_MQTTUser;
  std::string BusCoupler_MQTTPassword;
  std::string BusCoupler_MQTTClientId = "vellit";
  bool BusCoupler_DoMock_CoreApi = false;
};

struct MqttProxyConfig_t {
  std::string MqttProxy_ListenAddress = "0.0.0.0:1880";
  std::uint32_t MqttProxy_MaxConnections = 256;  // concurrent coupler connections
  // Connections from one peer address that have not sent their CONNECT yet,
  // so that a few peers holding idle sockets cannot reach the total (see
  // mqttProxy/server.h for who makes room for whom).
  std::uint32_t MqttProxy_MaxConnectionsPerAddress = 8;
};

struct Config_t {
  MqttCloudConfig_t MqttCloudConfig;
  MqttProxyConfig_t MqttProxyConfig;
  std::string LogLevel = "DEBU";  // read and printed only
};

extern Config_t Config;

inline constexpr const char* kConfigFileName = "vellit_service.config";

// The loader's view of `record`, in the record's order.
shared::config::Fields Fields(Config_t& record);

// One line, each value in the record's order, groups in braces, password masked.
std::string OneLine(const Config_t& record);

}  // namespace vellit::config
