#pragma once
// The mail-server and forwarding-broker settings as replies carry them:
// the stored members by their stored names, with every secret (the
// passwords and the private key) written as null. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/smtp_config.h"

namespace core::views {

// host, port, username, password (null), anonymous, insecureTLS.
nlohmann::ordered_json SMTPConfigPayload(const models::SMTPConfig& config);
// enabled, host, port, username, password (null), clientID,
// proxyTopicPrefix, authType, rootCA, rootCAFilename, certificate,
// certificateFilename, privateKey (null), privateKeyFilename.
nlohmann::ordered_json ProxyBrokerPayload(const models::MQTTProxyBroker& broker);

}  // namespace core::views
