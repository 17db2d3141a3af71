/*
 * Turns JSON state messages into short texts and hands them to a caller's send function, one topic
 * per table row; it also takes topics apart and reads and writes gateway hellos. A broadcast
 * payload goes through ParseJsonObject, then each row of a mapping table names the converter that
 * reads its member. Numbers and flags are read through two getters that log a bad member and fall
 * back to 0 or false, so a row still has a value to send. The tables are constant and built at
 * start-up, and nothing is kept between calls.
 */
#include "vellit/service/msg_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "vellit/service/log.h"

namespace vellit {
namespace {

using json = nlohmann::json;

// State messages are a few hundred bytes; anything far beyond is no message of core's.
constexpr std::size_t kMaxJsonBytes = 64 * 1024;
// Depth 32 is still accepted; the bracket that opens level 33 is refused.
constexpr int kMaxJsonDepth = 32;

// Must stay above the mapping tables: objects in one source file are initialised in order of
// definition, and the tables build their topics from this string.
const std::string kP = kCouplerTopicPrefix;

// Splits at slashes into views of the caller's text, so the parts must not outlive it. With
// maxParts the last part keeps the rest, slashes included: "a/b/c/d" with 3 gives "a", "b", "c/d".
// An empty topic gives one empty part, never an empty vector.
std::vector<std::string_view> splitTopic(std::string_view topic, std::size_t maxParts = std::string_view::npos) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    const auto slash = topic.find('/', start);
    if (slash == std::string_view::npos) break;
    parts.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(topic.substr(start));
  return parts;
}

// Second and fourth, or third and fifth, segments of a topic.
std::pair<std::string, std::string> segments(std::string_view topic, std::size_t first, std::size_t second) {
  const auto parts = splitTopic(topic);
  // Without the first segment both texts are empty; without only the second, the first is kept.
  if (parts.size() <= first) return {};
  return {std::string(parts[first]), parts.size() > second ? std::string(parts[second]) : std::string()};
}

// Counts brackets in one pass before anything is parsed. It does not check syntax; malformed text
// is left for the parser to reject.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string and expose its
      // brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == '}' || c == ']') {
      // Stray closers can take the count below zero, but the parser rejects such text afterwards.
      --depth;
    }
  }
  return false;
}

// An absent member shows as <nil>, which keeps it apart in the log from one that is present and
// null.
std::string kindOf(const json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? "<nil>" : it->type_name();
}

std::string dumpOf(const json& object, const std::string& key) {
  auto it = object.find(key);
  // The default error handler throws on invalid UTF-8; replacing bad bytes keeps logging from
  // throwing.
  return it == object.end() ? "<nil>" : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string decimal(double whole) {
  // The largest double has 309 digits before the point, so sign and terminator fit as well.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", whole);
  return buf;
}

std::string flagsText(const json& object, const std::vector<json_bit_mapping_t>& table) {
  return std::to_string(convert_json2flags(object, table));
}

}  // namespace

// Row order is sending order. Member names are matched exactly, case included.
const std::vector<json_mqtt_mapping_t> gToolMapping = {
    {kP + "rx/tool/battery", "batt", convert_json2battery_mV},
    {kP + "rx/tool/snr", "SNr", convert_json2roundedInt},
    {kP + "rx/tool/rssi", "rssi", convert_json2rssiPercent},
    {kP + "rx/tool/name", "name", convert_json2name10char},
    {kP + "rx/tool/sensors", "SCnt", convert_json2roundedInt},
    {kP + "rx/tool/state", "", convert_json2tool_state},
};

const std::vector<json_mqtt_mapping_t> gSensorMapping = {
    {kP + "rx/sensor/state", "", convert_json2sensor_state},
    {kP + "rx/sensor/pressure", "press", convert_json2roundedInt},
    {kP + "rx/sensor/temperature", "temp", convert_json2roundedInt},
    {kP + "rx/sensor/battery", "batt", convert_json2battery_mV},
    {kP + "rx/sensor/snr", "SNr", convert_json2roundedInt},
    {kP + "rx/sensor/rssi", "rssi", convert_json2rssiPercent},
};

// Each flag is a bit of its own, so rows can be ORed in any order. Names shared with the sensor
// table have the same bit in both; keep them equal when changing one.
const std::vector<json_bit_mapping_t> gToolStateMapping = {
    {"WrnU", 4}, {"MEASURE", 32}, {"ACTIVE", 64}, {"LOCK", 128}};
const std::vector<json_bit_mapping_t> gSensorStateMapping = {
    {"WrnP", 1}, {"WrnT", 2}, {"WrnU", 4}, {"AlmP", 8}, {"AlmT", 16}, {"MEASURE", 32}, {"ACTIVE", 64}, {"LOCK", 128}};
// Bit 32 is deliberately no row here: ParsePressModeState derives it from bit 16 being clear.
const std::vector<json_bit_mapping_t> gPressModeSensorMapping = {
    {"hasWarningSensor", 1}, {"hasAlarmSensor", 2}, {"hasDeadSensor", 4}, {"currentlyActivating", 16}};

// Picks segments by position only; the fixed words between them are not checked.
std::pair<std::string, std::string> GetLocationAndToolMacFromTopic(std::string_view topic) {
  return segments(topic, 2, 4);
}

std::pair<std::string, std::string> GetGatewayIdAndToolMacFromPressModeToolTopic(std::string_view topic) {
  return segments(topic, 1, 3);
}

// Keeps what stands before the fifth slash, that is the first five segments. A topic with fewer
// than five slashes gives the empty text.
std::string GetToolTopicFromSensorTopic(std::string_view topic) {
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    pos = topic.find('/', i == 0 ? 0 : pos + 1);
    if (pos == std::string_view::npos) return "";
  }
  return std::string(topic.substr(0, pos));
}

// Size and depth are checked before the parser builds anything. `error` may be null and is left
// untouched on success.
std::optional<json> ParseJsonObject(std::string_view payload, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<json> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (payload.size() > kMaxJsonBytes) return fail("message larger than 64 KiB");
  if (nestedTooDeep(payload)) return fail("message nested too deep");
  try {
    json j = json::parse(payload);
    // Arrays, numbers and null are valid JSON too, but are refused here.
    if (!j.is_object()) return fail("not a JSON object");
    return j;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Strict about type: 1 or "true" is logged and read as false.
bool getBoolFromJson(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) return it->get<bool>();
  Log("oops json['" + key + "']=type(" + kindOf(object, key) + ")");
  return false;
}

double getFloat64FromJson(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_number()) return it->get<double>();
  Log("oops json['" + key + "']=type(" + kindOf(object, key) + ")=" + dumpOf(object, key));
  return 0;
}

std::string convert_json2battery_mV(const json& object, const std::string& key) {
  // Clamped, not wrapped: 70 V must not read as a nearly empty battery.
  const double mV = std::trunc(getFloat64FromJson(object, key) * 1000);
  // Clamping has to come before the cast, because converting an out-of-range double to an unsigned
  // integer is undefined.
  return std::to_string(static_cast<std::uint32_t>(std::clamp(mV, 0.0, 65535.0)));
}

std::string convert_json2roundedInt(const json& object, const std::string& key) {
  // Always whole digits: a coupler reads no exponent form.
  return decimal(std::round(getFloat64FromJson(object, key)));
}

// Maps -103 to -38 linearly onto 0 to 100: -70 gives 33 * 100 / 65 = 50.8, so 51. An input of
// exactly 0, which is also what a missing member reads as, gives 0, while -103 and below give 1.
int rssiToPercent(double rssi) {
  if (rssi == 0) return 0;
  const double p = (rssi + 103) * 100 / 65;
  if (p > 100) return 100;
  if (p <= 0) return 1;
  return static_cast<int>(std::round(p));
}

std::string convert_json2rssiPercent(const json& object, const std::string& key) {
  return std::to_string(rssiToPercent(getFloat64FromJson(object, key)));
}

// Reads the member directly, so a missing or mistyped name is not logged. The cut counts bytes,
// not characters.
std::string convert_json2name10char(const json& object, const std::string& key) {
  auto it = object.find(key);
  const std::string name = it != object.end() && it->is_string() ? it->get<std::string>() : "";
  // One NUL byte, not an empty payload. The count constructor is needed, since a "\0" literal
  // would convert to an empty string.
  if (name.empty()) return std::string(1, '\0');
  return name.substr(0, 10);
}

std::uint32_t convert_json2flags(const json& object, const std::vector<json_bit_mapping_t>& table) {
  std::uint32_t bits = 0;
  for (const auto& row : table) {
    if (getBoolFromJson(object, row.key)) bits |= row.flag;
  }
  return bits;
}

std::string convert_json2tool_state(const json& object, const std::string&) {
  return flagsText(object, gToolStateMapping);
}

std::string convert_json2sensor_state(const json& object, const std::string&) {
  return flagsText(object, gSensorStateMapping);
}

core::Status parseAndPublishJsonBroadcast(std::string_view payload, const std::vector<json_mqtt_mapping_t>& table,
                                          const Send_t& send) {
  std::string error;
  auto object = ParseJsonObject(payload, &error);
  if (!object) {
    Log("Error parsing json", error);
    // Carrying on with an empty object still sends every row, with fallback values such as "0".
    object = json::object();
  }
  for (const auto& row : table) {
    // Rows sent before the failing one are not taken back.
    if (auto st = send(row.topic, row.fnConvert(*object, row.jsonKey)); !st) return st;
  }
  return {};
}

core::Status ParseAndPublishToolBroadcast(std::string_view payload, const Send_t& send) {
  return parseAndPublishJsonBroadcast(payload, gToolMapping, send);
}

core::Status ParseAndPublishSensorBroadcast(std::string_view payload, const Send_t& send) {
  return parseAndPublishJsonBroadcast(payload, gSensorMapping, send);
}

// Unreadable payloads give the default state, bits 0 and not empty, which callers can tell from a
// cleared "{}".
PressModeState_t ParsePressModeState(std::string_view payload) {
  auto object = ParseJsonObject(payload);
  if (!object) return {};
  if (object->empty()) return {true, 0};
  // A missing currentlyActivating reads as false, so a non-empty object ends up with exactly one
  // of bits 16 and 32.
  std::uint32_t bits = convert_json2flags(*object, gPressModeSensorMapping);
  if ((bits & 16) == 0) bits |= 32;  // press mode stands, activation done
  return {false, bits};
}

std::string ParseLocationId(std::string_view payload) {
  std::string error;
  auto object = ParseJsonObject(payload, &error);
  if (!object) {
    Log("parseLocationId ", error);
    return "";
  }
  auto it = object->find("id");
  if (it == object->end() || it->is_null()) {
    Log("parseLocationId - missign id");
    return "";
  }
  if (it->is_string()) return it->get<std::string>();
  // Dumping a whole float would append ".0"; this way 1e6 and 1000000 give the same id. A value
  // such as 2.5 falls through to the dump.
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v == std::trunc(v)) return decimal(v);
  }
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

GatewayHelloInfo_t parseGatewayHello(std::string_view topic, std::string_view payload) {
  // A limit of 3 is enough to tell exactly two segments from more.
  const auto parts = splitTopic(topic, 3);
  if (parts.size() != 2) {
    Log("Error parseGatewayHello topic", topic);
    return {};
  }
  // The id comes from the topic alone, so it is returned even when the payload is unreadable; both
  // flags then stay false.
  GatewayHelloInfo_t info{std::string(parts[1])};
  std::string error;
  auto object = ParseJsonObject(payload, &error);
  if (!object) {
    Log("Error parseGatewayHello", error);
    return info;
  }
  auto connected = object->find("Connected");
  // A hello with LastConnected instead of Connected, as gatewayHelloString writes for a reason,
  // counts as not connected.
  info.connected = connected != object->end() && connected->is_string() && !connected->get<std::string>().empty();
  auto hardware = object->find("Hardware");
  info.isCoupler = hardware != object->end() && hardware->is_string() && hardware->get<std::string>() == kCouplerHardware;
  return info;
}

std::string gatewayHelloString(const std::string& reason, std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // Fills the local struct, unlike gmtime with its shared buffer, so concurrent calls do not
  // disturb each other.
  gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  // Keeps members in insertion order; plain json would sort them by name.
  nlohmann::ordered_json hello;
  if (reason.empty()) {
    hello["Connected"] = stamp;
  } else {
    hello["LastConnected"] = stamp;
    hello["Reason"] = reason;
  }
  hello["Hardware"] = kCouplerHardware;
  // The braces make this an array of one string, not a string.
  hello["FeatureList"] = {"PressMode"};
  hello["Version"] = kVersion;
  return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellit
