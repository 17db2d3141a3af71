/*
 * Turns the stored proxy settings into the plain values a client needs, then derives the URI
 * scheme from which certificates were kept.
 */
#include "core/lib/mqtt_proxy/broker.h"

#include <fmt/core.h>

namespace core::mqtt_proxy {

Broker NewBroker(const models::MQTTProxyBroker& s, std::chrono::system_clock::time_point now) {
  Broker b;
  b.Host = s.host;
  b.Port = s.port.value_or(1883);
  b.ProxyTopicPrefix = s.proxyTopicPrefix;
  b.ClientID = s.proxyClientID.value_or("");
  // An id stored as empty text counts as missing too.
  if (b.ClientID.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    b.ClientID = fmt::format("kyv{}", ns);
  }
  // Fields of other auth types stay empty because UsesTLS judges by them: a leftover root
  // certificate must not turn TLS on for "anonymous".
  if (s.authType == "credentials") {
    b.Username = s.username.value_or("");
    b.Password = s.password.value_or("");
    b.RootCA = s.rootCA.value_or("");
  }
  if (s.authType == "certificates") {
    b.RootCA = s.rootCA.value_or("");
    b.Certificate = s.cert.value_or("");
    b.PrivateKey = s.pKey.value_or("");
  }
  return b;
}

bool UsesTLS(const Broker& b) { return !b.Certificate.empty() || !b.RootCA.empty(); }

std::string Address(const Broker& b) {
  // An IPv6 literal needs its brackets in a URI.
  bool v6 = b.Host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", UsesTLS(b) ? "tcps" : "tcp", v6 ? "[" : "", b.Host, v6 ? "]" : "", b.Port);
}

}  // namespace core::mqtt_proxy
