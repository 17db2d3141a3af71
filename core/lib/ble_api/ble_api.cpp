/*
 * Each operation on a sensor or tool becomes one request: a method names the resource and action
 * and builds a JSON body, and ViaGateway::Request stamps it and hands it to cloud::Send. The
 * answer's error is a Status that is true on success, so `if (answer.error)` means the request
 * went well. Replies with data are decoded under the devices' keys, mostly into a Reading that
 * carries the error beside the data. Full tool configurations also pass their sensor list to a
 * publisher shared by the process and guarded by publisherMu.
 */
#include "core/lib/ble_api/ble_api.h"

#include <atomic>
#include <mutex>

#include "core/app/helpers/timestamp.h"
#include "core/app/models/device_json.h"
#include "core/lib/mqtt_api/connect_services.h"

namespace core::ble_api {
namespace {

using models::device_json::Keys;
using mqtt_api::Json;

// The keys of one sensor's settings in an addSensors request; AssignSensors encodes the table with
// Keys::kDevice.
const models::device_json::Table<AssignSensorConfig> kAssignKeys{
    {"", "SensorName", &AssignSensorConfig::SensorName},
    {"", "MeasurementCycle", &AssignSensorConfig::MeasurementCycle},
    {"", "TransmitCycle", &AssignSensorConfig::TransmitCycle},
    {"", "StatusLock", &AssignSensorConfig::StatusLock},
    {"", "PressureWarning", &AssignSensorConfig::PressureWarning},
    {"", "PressureAlarm", &AssignSensorConfig::PressureAlarm},
    {"", "TemperatureWarning", &AssignSensorConfig::TemperatureWarning},
    {"", "AdvertisementChannel37", &AssignSensorConfig::AdvertisementChannel37},
    {"", "AdvertisementChannel38", &AssignSensorConfig::AdvertisementChannel38},
    {"", "AdvertisementChannel39", &AssignSensorConfig::AdvertisementChannel39},
};

std::mutex publisherMu;
ConfiguredSensorsPublisher publisher;  // guarded by publisherMu

void noProgress(const mqtt_api::Progress&) {}

// Records travel as objects under the devices' keys; their floats keep the
// shortest text of their own precision.
template <typename Record>
Json deviceObject(const Record& record) {
  return Json::parse(models::ToJson(record, Keys::kDevice));
}

// Compact text on one line. Invalid UTF-8 is replaced by U+FFFD, where dump's default handler
// would throw.
std::string text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string sensorResource(const std::string& sensor) { return "sensor/" + sensor; }
std::string toolResource(const std::string& tool) { return "tool/" + tool; }

// An image's request body, the image moved in rather than copied.
Json firmwareBody(std::string base64) {
  Json body = Json::object();
  body["file"] = std::move(base64);
  return body;
}

// A reply without a revision, or with one that is not a string, still counts as success and gives
// an empty string; only a failed request is an error.
Result<std::string> firmwareRevision(const mqtt_api::Answer& answer) {
  if (!answer.error) return Error{answer.error.message()};
  const auto& revision = answer.message.Body.value("FirmwareRevision", Json());
  return revision.is_string() ? revision.get<std::string>() : std::string();
}

// The configuration under "config" (none: all empty) and the device
// information at the body's top level.
template <typename Config>
Reading<Config> readConfig(const mqtt_api::Answer& answer) {
  Reading<Config> out;
  if (!answer.error) {
    out.error = answer.error;
    return out;
  }
  const Json& body = answer.message.Body;
  Status config;
  if (body.contains("config")) config = models::FromJson(text(body["config"]), out.config, Keys::kDevice);
  Status info = models::FromJson(text(body), out.info, Keys::kDevice);
  // Both parts are decoded even if the first fails, so the caller gets what could be read; when
  // both fail, the configuration's error is the one reported.
  out.error = !config ? config : info;
  return out;
}

void publishConfiguredSensors(const std::string& tool, std::vector<models::ToolSensorConfig> sensors) {
  ConfiguredSensorsPublisher publish;
  {
    // The publisher is copied under the lock and used outside it, so a publisher that calls
    // SetConfiguredSensorsPublisher cannot deadlock. The posted task holds its own copy and is
    // unaffected by a later replacement.
    std::lock_guard lock(publisherMu);
    publish = publisher;
  }
  auto* client = mqtt_api::Client();
  // Without a publisher or an MQTT client the list is dropped, and the caller is not told.
  if (!publish || !client) return;
  client->Tasks().Post("configured-sensors", [publish, tool, sensors = std::move(sensors)] { publish(tool, sensors); });
}

// The reply of readFullConfig, addSensors and removeSensors; its sensor
// list is published when it decodes.
Reading<models::FullToolConfig> parseFullToolConfig(const std::string& tool, const mqtt_api::Answer& answer) {
  Reading<models::FullToolConfig> out;
  const std::string body = text(answer.message.Body);
  Status config = models::FromJson(body, out.config, Keys::kDevice);
  out.config.config.toolIdentifier = tool;
  // The list is published even if the device information below fails to decode. It is passed by
  // value, so the returned reading keeps its own sensors.
  if (config) publishConfiguredSensors(tool, out.config.sensors);
  Status info = models::FromJson(body, out.info, Keys::kDevice);
  out.error = !config ? config : info;
  return out;
}

// Read once as each request is built, so a change reaches later requests only. Firmware,
// full-configuration and version requests use fixed timeouts of their own.
std::atomic<int> requestTimeoutSeconds{mqtt_api::DefaultTimeoutSeconds};

}  // namespace

int RequestTimeoutSeconds() { return requestTimeoutSeconds.load(); }
void SetRequestTimeoutSeconds(int seconds) { requestTimeoutSeconds = seconds; }

// Busy is recognised by its message text, which Request sets; an error rebuilt from the same
// message, as firmwareRevision does, is still recognised.
bool IsBusy(const Status& error) { return !error && error.message() == kBusy; }

// The sensor's identifier is not part of the result: AssignSensors sends it as the key under which
// these settings stand.
AssignSensorConfig BuildAssignSensorConfig(const models::SensorConfig& c) {
  return AssignSensorConfig{.SensorName = c.name,
                            .MeasurementCycle = c.measurementInterval,
                            .TransmitCycle = c.transmissionInterval,
                            .StatusLock = c.locked,
                            .PressureWarning = c.pressureWarning,
                            .PressureAlarm = c.pressureAlarm,
                            .TemperatureWarning = c.temperatureWarning,
                            .AdvertisementChannel37 = c.advertisementChannel37,
                            .AdvertisementChannel38 = c.advertisementChannel38,
                            .AdvertisementChannel39 = c.advertisementChannel39};
}

// An empty function turns publishing off.
void SetConfiguredSensorsPublisher(ConfiguredSensorsPublisher p) {
  std::lock_guard lock(publisherMu);
  publisher = std::move(p);
}

mqtt_api::Answer ViaGateway::Request(const std::string& resource, const std::string& action, Json body,
                                     int timeoutSeconds, mqtt_api::ProgressHandler onProgress) const {
  // Callers with nothing to send pass Json(), which is null; it becomes an object here so that the
  // date can be added, and the body is then just {"DateChanged": ...}.
  if (!body.is_object()) body = Json::object();
  body["DateChanged"] = helpers::LocalDate();
  auto answer = cloud::Send(sender_, kService, resource, action, body, timeoutSeconds, std::move(onProgress));
  // The busy status replaces whatever error Send reported, so that IsBusy can tell it from other
  // failures.
  if (answer.message.Status == kBusyStatus) answer.error = Error{kBusy};
  return answer;
}

Status ViaGateway::ActivateSensor(const std::string& sensor) const {
  return Request(sensorResource(sensor), "activate", Json(), RequestTimeoutSeconds(), noProgress).error;
}

Status ViaGateway::DeactivateSensor(const std::string& sensor) const {
  return Request(sensorResource(sensor), "deactivate", Json(), RequestTimeoutSeconds(), noProgress).error;
}

Reading<models::SensorConfig> ViaGateway::FetchSensorConfig(const std::string& sensor) const {
  auto read = readConfig<models::SensorConfig>(
      Request(sensorResource(sensor), "readConfig", Json(), RequestTimeoutSeconds(), noProgress));
  // Set after decoding, so the identifier is the one asked for whatever the reply holds, and it is
  // present even when the read failed.
  read.config.sensorIdentifier = sensor;
  return read;
}

Status ViaGateway::ConfigureSensor(models::SensorConfig& config) const {
  // The stamp goes into the caller's record before it is encoded, so the device and the caller
  // hold the same time; it stays there if the request fails.
  config.updatedAt = helpers::LocalDate();
  // nlohmann::json takes a braced list of pairs that start with a string as an object, so this
  // body is {"config": {...}}.
  return Request(sensorResource(config.sensorIdentifier), "writeConfig", Json{{"config", deviceObject(config)}},
                 RequestTimeoutSeconds(), noProgress)
      .error;
}

Status ViaGateway::ResetSensor(const std::string& sensor, const std::string& user) const {
  return Request(sensorResource(sensor), "factoryReset", Json{{"User", user}}, RequestTimeoutSeconds(),
                 noProgress)
      .error;
}

Result<std::string> ViaGateway::UpdateSensorFirmware(const std::string& sensor, std::string base64,
                                                     mqtt_api::ProgressHandler onProgress) const {
  return firmwareRevision(Request(sensorResource(sensor), "updateFirmware", firmwareBody(std::move(base64)),
                                  kFirmwareTimeoutSeconds, std::move(onProgress)));
}

Reading<models::ToolConfig> ViaGateway::FetchToolConfig(const std::string& tool) const {
  auto read = readConfig<models::ToolConfig>(
      Request(toolResource(tool), "readConfig", Json(), RequestTimeoutSeconds(), noProgress));
  read.config.toolIdentifier = tool;
  return read;
}

Reading<models::FullToolConfig> ViaGateway::FetchFullToolConfig(const std::string& tool) const {
  auto answer = Request(toolResource(tool), "readFullConfig", Json(), kFullConfigTimeoutSeconds, noProgress);
  // A failed request must return before parseFullToolConfig, which does not look at the answer's
  // error and could publish a sensor list from a failed reply.
  if (!answer.error) return {.error = answer.error};
  return parseFullToolConfig(tool, answer);
}

Reading<models::ToolConfig> ViaGateway::ConfigureTool(models::ToolConfig& config) const {
  // Touch changes the caller's record before it is encoded, whatever the outcome of the request.
  config.Touch();
  auto answer = Request(toolResource(config.toolIdentifier), "writeConfig", Json{{"config", deviceObject(config)}},
                        RequestTimeoutSeconds(), noProgress);
  Reading<models::ToolConfig> out;
  if (!answer.error) {
    out.error = answer.error;
    return out;
  }
  // Here the configuration is read from the body's top level, not from under "config" as in
  // readConfig; the reading's device information stays empty.
  out.error = models::FromJson(text(answer.message.Body), out.config, Keys::kDevice);
  out.config.toolIdentifier = config.toolIdentifier;
  return out;
}

Status ViaGateway::AssignSensors(const std::string& tool, const std::string& user,
                                 const std::map<std::string, std::optional<AssignSensorConfig>>& sensors,
                                 mqtt_api::ProgressHandler onProgress) const {
  Json settings = Json::object();
  for (const auto& [mac, config] : sensors) {
    // A sensor without settings is still listed, with an empty object: {"<mac>": {}}.
    settings[mac] = config ? Json::parse(models::device_json::Encode(kAssignKeys, *config, Keys::kDevice))
                           : Json::object();
  }
  auto answer = Request(toolResource(tool), "addSensors", Json{{"User", user}, {"Sensors", settings}},
                        RequestTimeoutSeconds(), std::move(onProgress));
  // Called for its publishing alone. The reading is dropped, so a reply that does not decode
  // leaves the assignment a success.
  if (answer.error) parseFullToolConfig(tool, answer);
  return answer.error;
}

Status ViaGateway::UnassignSensors(const std::string& tool, const std::string& user,
                                   const std::vector<models::Sensor>& sensors) const {
  Json serials;  // null for none
  // push_back turns the null into an array at the first serial number, so two sensors give an
  // array of two and an empty vector sends null.
  for (const auto& s : sensors) serials.push_back(s.serialNumber);
  auto answer = Request(toolResource(tool), "removeSensors", Json{{"User", user}, {"Sensors", serials}},
                        RequestTimeoutSeconds(), noProgress);
  // As in AssignSensors, only the publishing matters, and decoding errors do not reach the caller.
  if (answer.error) parseFullToolConfig(tool, answer);
  return answer.error;
}

Status ViaGateway::ActivateTool(const std::string& tool) const {
  return Request(toolResource(tool), "activate", Json(), RequestTimeoutSeconds(), noProgress).error;
}

Status ViaGateway::DeactivateTool(const std::string& tool) const {
  return Request(toolResource(tool), "deactivate", Json(), RequestTimeoutSeconds(), noProgress).error;
}

Result<std::string> ViaGateway::UpdateToolFirmware(const std::string& tool, std::string base64,
                                                   mqtt_api::ProgressHandler onProgress) const {
  // The image is moved all the way into the body, so a caller that passes its string with
  // std::move avoids a copy of it.
  return firmwareRevision(Request(toolResource(tool), "updateFirmware", firmwareBody(std::move(base64)),
                                  kFirmwareTimeoutSeconds, std::move(onProgress)));
}

Result<std::string> ViaGateway::Version() const {
  auto answer = Request("version", "show", Json(), kVersionTimeoutSeconds, {});
  if (!answer.error) return Error{answer.error.message()};
  const Json& version = answer.message.Body.value("kyv_version", Json());
  // A missing or null version gives the text "<nil>" rather than an error; a value of another type
  // gives its JSON text, so the number 12 becomes "12".
  if (version.is_null()) return std::string("<nil>");
  return version.is_string() ? version.get<std::string>() : text(version);
}

ViaGateway Via(const std::optional<std::string>& gateway) { return ViaGateway(cloud::Requester(gateway)); }

}  // namespace core::ble_api
