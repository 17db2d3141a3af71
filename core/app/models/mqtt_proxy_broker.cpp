/*
 * Converts the broker record to JSON and back, and validates it. Save seals the secrets in a copy
 * and then serialises it; FetchMQTTProxyBroker decodes first and then opens the same two members,
 * so both lists of secrets must match. Save does not call Validate.
 */
#include "mqtt_proxy_broker.h"

#include "core/app/models/json_record.h"
#include "core/app/models/settings.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

using json_record::Read;
using json_record::Write;

// Some keys differ from the member names, such as "clientID" for proxyClientID and "certificate"
// for cert. Each key must equal the one in brokerFromJson, because a key that is not found there
// raises no error and the value is silently lost.
nlohmann::json toJson(const MQTTProxyBroker& b) {
  return {{"enabled", b.enabled},
          {"host", b.host},
          {"port", Write(b.port)},
          {"username", Write(b.username)},
          {"password", Write(b.password)},
          {"clientID", Write(b.proxyClientID)},
          {"proxyTopicPrefix", b.proxyTopicPrefix},
          {"authType", b.authType},
          {"rootCA", Write(b.rootCA)},
          {"rootCAFilename", Write(b.rootCAFilename)},
          {"certificate", Write(b.cert)},
          {"certificateFilename", Write(b.certFilename)},
          {"privateKey", Write(b.pKey)},
          {"privateKeyFilename", Write(b.pKeyFilename)}};
}

// When a key is missing, plain members keep the value they had and optional ones become null, so
// older records with fewer keys still load.
void brokerFromJson(const nlohmann::json& j, MQTTProxyBroker& b) {
  Read(j, "enabled", b.enabled);
  Read(j, "host", b.host);
  Read(j, "port", b.port);
  Read(j, "username", b.username);
  Read(j, "password", b.password);
  Read(j, "clientID", b.proxyClientID);
  Read(j, "proxyTopicPrefix", b.proxyTopicPrefix);
  Read(j, "authType", b.authType);
  Read(j, "rootCA", b.rootCA);
  Read(j, "rootCAFilename", b.rootCAFilename);
  Read(j, "certificate", b.cert);
  Read(j, "certificateFilename", b.certFilename);
  Read(j, "privateKey", b.pKey);
  Read(j, "privateKeyFilename", b.pKeyFilename);
}

// Required of a member that may be null: present and not empty.
void checkPresent(i18n::ValidationErrors& errors, const std::string& key, const std::optional<std::string>& v) {
  validation::Check(errors, key, v.value_or(""), {validation::Required()});
}

}  // namespace

i18n::ValidationErrors Validate(const MQTTProxyBroker& b) {
  i18n::ValidationErrors errors;
  // Leaves before any rule, so a switched-off broker may be stored half filled in.
  if (!b.enabled) return errors;
  validation::Check(errors, "host", b.host, {validation::Required(), validation::Host()});
  // A null port passes; a given one must be at least 1, so 0 is an error.
  if (b.port) validation::Check(errors, "port", std::to_string(*b.port), {validation::Min(1)});
  validation::Check(errors, "authType", b.authType,
                    {validation::Required(), validation::In({"anonymous", "credentials", "certificates"})});
  // Only the members of the chosen authType are required; leftovers of another type are not
  // checked.
  if (b.authType == "credentials") checkPresent(errors, "username", b.username);
  if (b.authType == "certificates") {
    checkPresent(errors, "rootCA", b.rootCA);
    checkPresent(errors, "certificate", b.cert);
    checkPresent(errors, "privateKey", b.pKey);
  }
  return errors;
}

Status Save(const MQTTProxyBroker& broker) {
  // Sealing works in place, so it is done on a copy and the caller's record keeps its plain
  // secrets.
  MQTTProxyBroker stored = broker;
  // The first failed seal returns before SetSetting, so a secret that could not be sealed is not
  // written.
  for (auto* secret : {&stored.password, &stored.pKey})
    if (auto s = json_record::SealMember(*secret); !s) return s;
  return SetSetting(kMqttProxyBrokerKey, toJson(stored).dump());
}

Fetched<MQTTProxyBroker> FetchMQTTProxyBroker() {
  auto text = GetSetting(kMqttProxyBrokerKey);
  if (!text) return {{}, text.status()};
  MQTTProxyBroker broker;
  Status decoded = json_record::Decode(*text, broker, brokerFromJson);
  for (auto* secret : {&broker.password, &broker.pKey})
    if (decoded) decoded = json_record::UnsealMember(*secret);
  return {broker, decoded};
}

}  // namespace core::models
