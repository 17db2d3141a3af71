/*
 * Splits a broker address from left to right into scheme, host and port, and returns an error at
 * the first part that does not fit. The scheme settles TLS, which later picks the default port.
 * The views all point into the caller's string, and host and port are copied into the result
 * before it returns.
 */
#include "shared/mqtt_client/broker_address.h"

#include <array>
#include <string_view>

namespace core::mqtt_client {
namespace {

struct Scheme {
  std::string_view name;
  bool tls;
};
constexpr std::array<Scheme, 5> kSchemes{
    {{"tcp", false}, {"mqtt", false}, {"ssl", true}, {"tcps", true}, {"mqtts", true}}};

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

Result<BrokerAddress> ParseBrokerAddress(const std::string& address) {
  const auto sep = address.find("://");
  if (sep == std::string::npos) return Error{"no scheme in the broker address \"" + address + "\""};
  const std::string_view scheme(address.data(), sep);
  BrokerAddress a;
  bool known = false;
  // The match is exact, so an upper-case scheme counts as unknown.
  for (const auto& s : kSchemes) {
    if (s.name == scheme) known = true, a.tls = s.tls;
  }
  if (!known) return Error{"unknown scheme in the broker address \"" + address + "\""};
  std::string_view rest(address.data() + sep + 3, address.size() - sep - 3);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view port;
  // "[::1]:1884" gives host "::1" and port "1884"; the brackets keep the host's own colons from
  // being taken for the port's.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Error{"unclosed bracket in the broker address"};
    a.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error{"bytes after the host in the broker address"};
      port = rest.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon, colon is npos and substr takes the whole rest as the host.
    a.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return Error{"no host in the broker address"};
  if (port.empty()) port = a.tls ? "8883" : "1883";
  // The order matters: stoi sees only one to five digits, at most 99999, so it can neither throw
  // nor overflow.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
    return Error{"bad port in the broker address"};
  }
  a.port = port;
  return a;
}

}  // namespace core::mqtt_client
