#pragma once
// Converters between core's JSON state messages and the small decimal
// payloads a field-bus coupler reads, topic parsers, and the gateway hello.
// Stateless; any thread. No converter fails: a missing or mistyped member is
// logged and read as false or 0, an unreadable message as the empty object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/result/result.h"

namespace vellit {

inline constexpr const char* kCouplerTopicPrefix = "fieldbus/00000000-0000-0000-0000-000000000000/";
inline constexpr const char* kCouplerHardware = "DuvivavUzaDuvoded";
inline constexpr const char* kVersion = "V0.1.0";

using Converter_t = std::string (*)(const nlohmann::json& object, const std::string& key);

struct json_mqtt_mapping_t {
  std::string topic;    // full coupler topic
  std::string jsonKey;  // member read; empty where the converter reads several
  Converter_t fnConvert;
};

struct json_bit_mapping_t {
  std::string key;
  std::uint32_t flag;
};

extern const std::vector<json_mqtt_mapping_t> gToolMapping;
extern const std::vector<json_mqtt_mapping_t> gSensorMapping;
extern const std::vector<json_bit_mapping_t> gToolStateMapping;
extern const std::vector<json_bit_mapping_t> gSensorStateMapping;
extern const std::vector<json_bit_mapping_t> gPressModeSensorMapping;

// Topic parsers; a missing segment gives the empty text.
std::pair<std::string, std::string> GetLocationAndToolMacFromTopic(std::string_view topic);
std::pair<std::string, std::string> GetGatewayIdAndToolMacFromPressModeToolTopic(std::string_view topic);
std::string GetToolTopicFromSensorTopic(std::string_view topic);

// A JSON object from a payload of hostile origin: nullopt (not logged) when it
// is no object, too large or nested too deep. `error` says why.
std::optional<nlohmann::json> ParseJsonObject(std::string_view payload, std::string* error = nullptr);

bool getBoolFromJson(const nlohmann::json& object, const std::string& key);
double getFloat64FromJson(const nlohmann::json& object, const std::string& key);

std::string convert_json2battery_mV(const nlohmann::json& object, const std::string& key);
std::string convert_json2roundedInt(const nlohmann::json& object, const std::string& key);
std::string convert_json2rssiPercent(const nlohmann::json& object, const std::string& key);
std::string convert_json2name10char(const nlohmann::json& object, const std::string& key);
std::string convert_json2tool_state(const nlohmann::json& object, const std::string& key);
std::string convert_json2sensor_state(const nlohmann::json& object, const std::string& key);
std::uint32_t convert_json2flags(const nlohmann::json& object, const std::vector<json_bit_mapping_t>& table);
int rssiToPercent(double rssi);

// Hands each row's topic and value to `send`, in table order; stops at and
// returns the first send error.
using Send_t = std::function<core::Status(const std::string& topic, const std::string& payload)>;
core::Status parseAndPublishJsonBroadcast(std::string_view payload, const std::vector<json_mqtt_mapping_t>& table,
                                          const Send_t& send);
core::Status ParseAndPublishToolBroadcast(std::string_view payload, const Send_t& send);
core::Status ParseAndPublishSensorBroadcast(std::string_view payload, const Send_t& send);

struct PressModeState_t {
  bool isEmptyObject = false;  // "{}": core cleared the status
  std::uint32_t bits = 0;
};
PressModeState_t ParsePressModeState(std::string_view payload);

// The location id as text; empty when there is none.
std::string ParseLocationId(std::string_view payload);

struct GatewayHelloInfo_t {
  std::string gatewayId;
  bool isCoupler = false;
  bool connected = false;
};
GatewayHelloInfo_t parseGatewayHello(std::string_view topic, std::string_view payload);

// Empty reason: the connected hello; else the disconnected one with it.
std::string gatewayHelloString(const std::string& reason,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vellit
