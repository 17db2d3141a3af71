#pragma once
// The bodies of the mail-server and forwarding-broker settings.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/mqtt_proxy_broker.h"
#include "core/app/models/smtp_config.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

// The host is stored lower-cased; an empty user name or password as none.
struct SMTPConfigParams {
  std::string Host;
  std::optional<uint64_t> Port;
  std::string Username;
  std::string Password;
  bool Anonymous = false;
  bool InsecureTLS = false;
};

// The host is stored lower-cased; empty optional texts as none.
struct ProxyBrokerParams {
  bool Enabled = false;
  std::string Host;
  std::optional<int64_t> Port;
  std::string Username;
  std::string Password;
  std::string ClientID;
  std::string ProxyTopicPrefix;
  std::string AuthType;
  std::string RootCA;
  std::string RootCAFilename;
  std::string Certificate;
  std::string CertificateFilename;
  std::string PrivateKey;
  std::string PrivateKeyFilename;
};

}  // namespace core::parameters
