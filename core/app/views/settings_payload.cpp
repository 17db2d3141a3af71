/*
 * Copies stored mail-server and broker settings into JSON objects for replies. Both functions list
 * their keys in the order they are written, and pass optional members through one helper so that
 * an unset value keeps its key.
 */
#include "core/app/views/settings_payload.h"

#include <nlohmann/json.hpp>

namespace core::views {
namespace {

using Json = nlohmann::ordered_json;

// Both branches are made Json because the conditional operator needs one common type.
template <typename T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The password's null is a literal, so a reply does not tell whether one is stored.
Json SMTPConfigPayload(const models::SMTPConfig& c) {
  return {{"host", c.host},         {"port", orNull(c.port)},       {"username", orNull(c.username)},
          {"password", nullptr},    {"anonymous", c.anonymous},     {"insecureTLS", c.insecureTLS}};
}

Json ProxyBrokerPayload(const models::MQTTProxyBroker& b) {
  return {{"enabled", b.enabled},
          {"host", b.host},
          {"port", orNull(b.port)},
          {"username", orNull(b.username)},
          {"password", nullptr},
          {"clientID", orNull(b.proxyClientID)},
          {"proxyTopicPrefix", b.proxyTopicPrefix},
          {"authType", b.authType},
          {"rootCA", orNull(b.rootCA)},
          {"rootCAFilename", orNull(b.rootCAFilename)},
          {"certificate", orNull(b.cert)},
          {"certificateFilename", orNull(b.certFilename)},
          {"privateKey", nullptr},
          {"privateKeyFilename", orNull(b.pKeyFilename)}};
}

}  // namespace core::views
