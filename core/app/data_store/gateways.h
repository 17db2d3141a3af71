#pragma once
// The connected gateways as they announce themselves on gateways/<gateway>
// (taken in cloud mode only; field-bus couplers appear here as virtual
// gateways), and what each can do. The installation's own gateway is the
// empty identifier and has a fixed feature list. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mqtt_client/client.h"
#include "shared/result/result.h"

namespace core::data_store {

struct GatewayHello {
  std::string gatewayID{};  // always the topic's gateway
  std::string connected{};  // empty: disconnected; any other text: connected
  std::string lastConnected{};
  std::vector<std::string> featureList{};  // "GPIO", "PressMode", ...; exact case
  std::string version{};
  std::string hardware{};

  bool SupportsFeature(std::string_view feature) const;
  // True for none.
  bool SupportsFeatures(const std::vector<std::string>& features) const;
};

// Keys are the field names ("GatewayID", "Connected", ...) in any case.
Status FromJson(std::string_view json, GatewayHello& hello);

std::vector<GatewayHello> Gateways();
std::optional<GatewayHello> ConnectedGateway(const std::string& gateway);
bool GatewayConnected(const std::string& gateway);
// The own gateway (empty identifier) from its fixed list; any other when
// it is connected and lists the feature.
bool SupportsFeature(const std::string& gateway, std::string_view feature);
inline std::string LocalGateway() { return ""; }

// Handler of gateways/+, on the client's delivery (it calls no listener and
// waits for nothing): an empty payload or an
// empty `Connected` removes the gateway; a hello stores it. A gateway with
// the feature "GPIO" that was not connected before gets its signal outputs
// switched off, in a task on the shared client's request pool.
void GatewayHelloReceived(const mqtt_client::Delivery& message);

}  // namespace core::data_store
