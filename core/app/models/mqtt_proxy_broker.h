#pragma once
// The remote broker of the forwarder, stored as JSON under
// `mqtt_proxy_broker`; not cached. Password and private key are sealed at
// rest. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/smtp_config.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::models {

struct MQTTProxyBroker {
  bool enabled = false;
  std::string host{};
  std::optional<int64_t> port{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::optional<std::string> proxyClientID{};
  std::string proxyTopicPrefix{};
  std::string authType{};  // "anonymous", "credentials" or "certificates"
  std::optional<std::string> rootCA{};
  std::optional<std::string> rootCAFilename{};
  std::optional<std::string> cert{};
  std::optional<std::string> certFilename{};
  std::optional<std::string> pKey{};
  std::optional<std::string> pKeyFilename{};

  bool operator==(const MQTTProxyBroker&) const = default;
};

// A disabled record passes; an enabled one is checked field by field.
i18n::ValidationErrors Validate(const MQTTProxyBroker& broker);
Status Save(const MQTTProxyBroker& broker);
Fetched<MQTTProxyBroker> FetchMQTTProxyBroker();

}  // namespace core::models
