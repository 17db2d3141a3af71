/*
 * Tracks which gateways are connected and what they can do, from the hello messages they publish.
 * A hello is decoded into a fresh GatewayHello, and only a complete decode touches the map, so a
 * bad message leaves the earlier entry standing. Presence in the map is what "connected" means
 * here. The first hello after an absence also triggers a reset of the gateway's outputs; later
 * ones just replace the entry.
 */
#include "core/app/data_store/gateways.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/app/helpers/sharded_map.h"
#include "core/app/models/device_json.h"
#include "core/lib/gpio/gpio.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"

namespace core::data_store {
namespace {

const std::array<std::string_view, 4> kOwnFeatures{"GPIO", "FieldBus_Profinet", "FieldBus_EtherCAT", "PressMode"};

helpers::ShardedMap<GatewayHello> gateways;

bool sameKey(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal returns false for different lengths. The casts are needed
  // because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

Status readText(const nlohmann::json& v, std::string& out) {
  // Null counts as absent: the field keeps what it had, which for a fresh hello is empty.
  if (v.is_null()) return {};
  if (!v.is_string()) return Error{"text expected"};
  out = v.get<std::string>();
  return {};
}

Status readTexts(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Error{"list expected"};
  // Two spellings of the key may both occur in one object; clearing makes the later list replace
  // the earlier one instead of extending it.
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return Error{"text expected in list"};
    out.push_back(item.get<std::string>());
  }
  return {};
}

// A gateway that appears may show any light: switch its outputs off. That
// takes four requests of up to 5 s each, so it runs on the request pool
// under a key of its own: many gateways appearing at once (a cloud start)
// take turns with the users' requests and leave the control pool alone.
void resetOutputs(const std::string& gateway) {
  auto* client = mqtt_api::Client();
  if (!client) return;
  // The task runs after this function has returned, so it captures its own copy of the identifier.
  client->Tasks().Post("gpio-reset", [gateway] { gpio::Reset(gateway); });
}

}  // namespace

bool GatewayHello::SupportsFeature(std::string_view feature) const {
  return std::find(featureList.begin(), featureList.end(), feature) != featureList.end();
}

bool GatewayHello::SupportsFeatures(const std::vector<std::string>& features) const {
  return std::all_of(features.begin(), features.end(), [&](const auto& f) { return SupportsFeature(f); });
}

// Fields are written as they are read, so after an error the hello may be half filled and must be
// discarded.
Status FromJson(std::string_view json, GatewayHello& hello) {
  if (auto shape = models::device_json::CheckPacketShape(json); !shape) return shape;
  // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
  // instead.
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error{"not a JSON object"};
  const std::array<std::pair<std::string_view, std::string*>, 5> texts{{{"GatewayID", &hello.gatewayID},
                                                                         {"Connected", &hello.connected},
                                                                         {"LastConnected", &hello.lastConnected},
                                                                         {"Version", &hello.version},
                                                                         {"Hardware", &hello.hardware}}};
  // Keys that match no name are ignored. The object iterates in sorted order, so with both
  // "Connected" and "connected" present the lower-case one is read last and wins.
  for (const auto& [key, value] : parsed.items()) {
    Status st;
    if (sameKey(key, "FeatureList")) st = readTexts(value, hello.featureList);
    for (const auto& [name, field] : texts) {
      if (sameKey(key, name)) st = readText(value, *field);
    }
    if (!st) return Error{key + ": " + st.message()};
  }
  return {};
}

std::vector<GatewayHello> Gateways() { return gateways.Values(); }

std::optional<GatewayHello> ConnectedGateway(const std::string& gateway) { return gateways.Get(gateway); }

bool GatewayConnected(const std::string& gateway) { return gateways.Has(gateway); }

bool SupportsFeature(const std::string& gateway, std::string_view feature) {
  if (gateway.empty()) return std::find(kOwnFeatures.begin(), kOwnFeatures.end(), feature) != kOwnFeatures.end();
  auto hello = gateways.Get(gateway);
  return hello && hello->SupportsFeature(feature);
}

void GatewayHelloReceived(const mqtt_client::Delivery& message) {
  // For "gateways/gw7" the slash is at index 8, so the identifier starts at 9: "gw7".
  const std::string gateway = message.topic.substr(message.topic.find('/') + 1);
  GatewayHello hello;
  // An empty payload skips decoding and leaves `connected` empty, which leads into the removal
  // below.
  if (!message.payload.empty()) {
    if (auto st = FromJson(message.payload, hello); !st) {
      log::Error("Could not parse '{}' gateway hello: {}", gateway, st.message());
      return;
    }
  }
  if (hello.connected.empty()) {
    gateways.Remove(gateway);
    log::Debug("Deleted '{}' from gateways store", gateway);
    return;
  }
  // The topic decides the identity, whatever GatewayID the payload carried.
  hello.gatewayID = gateway;
  const bool outputs = hello.SupportsFeature("GPIO");
  // Only this handler writes hellos, so absent-then-set is one appearance.
  if (gateways.SetIfAbsent(gateway, hello)) {
    if (outputs) resetOutputs(gateway);
  } else {
    gateways.Set(gateway, std::move(hello));
  }
  log::Debug("Added '{}' to gateways store", gateway);
}

}  // namespace core::data_store
