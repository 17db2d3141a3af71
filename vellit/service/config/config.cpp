/*
 * Holds the process-wide settings record and two views of it: a table that ties setting names to
 * the record's members for the loader, and a line of text for printing. A setting added to the
 * record has to be added to both by hand.
 */
#include "vellit/service/config/config.h"

namespace vellit::config {

Config_t Config;

// The table points into `r`, so the record must stay in place and outlive it.
shared::config::Fields Fields(Config_t& r) {
  auto& cloud = r.MqttCloudConfig;
  auto& proxy = r.MqttProxyConfig;
  return {
      {"MqttCloudConfig_t", shared::config::Group{"config.MqttCloudConfig_t"}},
      {"BusCoupler_BrokerURL", &cloud.BusCoupler_BrokerURL},
      {"BusCoupler_MQTTUser", &cloud.BusCoupler_MQTTUser},
      {"BusCoupler_MQTTPassword", &cloud.BusCoupler_MQTTPassword, true},
      {"BusCoupler_MQTTClientId", &cloud.BusCoupler_MQTTClientId},
      {"BusCoupler_DoMock_CoreApi", shared::config::OnlyTrue{&cloud.BusCoupler_DoMock_CoreApi}},
      {"MqttProxyConfig_t", shared::config::Group{"config.MqttProxyConfig_t"}},
      {"MqttProxy_ListenAddress", &proxy.MqttProxy_ListenAddress},
      {"MqttProxy_MaxConnections", &proxy.MqttProxy_MaxConnections},
      {"MqttProxy_MaxConnectionsPerAddress", &proxy.MqttProxy_MaxConnectionsPerAddress},
      {"log_level", &r.LogLevel},
  };
}

std::string OneLine(const Config_t& r) {
  const auto& c = r.MqttCloudConfig;
  const auto& p = r.MqttProxyConfig;
  return "{{" + c.BusCoupler_BrokerURL + " " + c.BusCoupler_MQTTUser + " " + shared::config::kMask + " " +
         c.BusCoupler_MQTTClientId + " " + (c.BusCoupler_DoMock_CoreApi ? "true" : "false") + "} {" +
         p.MqttProxy_ListenAddress + " " + std::to_string(p.MqttProxy_MaxConnections) + " " +
         std::to_string(p.MqttProxy_MaxConnectionsPerAddress) + "} " + r.LogLevel + "}";
}

}  // namespace vellit::config
