#pragma once
// The client of the gateways' Bluetooth service "kyv": it switches tool and
// sensor radio modules on and off, reads and writes their configurations,
// adds sensors to a tool and removes them, resets sensors, loads firmware
// and asks the service's version. One operation per action, each sent
// through the relay gateway chosen for the device (Via), with today's
// local date as "DateChanged" in every body.
//
// Time-outs: 15 s (RequestTimeoutSeconds); readFullConfig and version 5 s;
// updateFirmware 60 s.
// Every request but the version query subscribes its progress, so the
// service's progress keeps it alive; updateFirmware and addSensors only
// when the caller gives a progress handler, which then gets it.
//
// The client keeps no state; any thread may call any operation, each
// blocks until its request ends. The configured sensors that addSensors,
// removeSensors and readFullConfig answer are handed to the configured
// sensors publisher on the shared client's request pool, not in the
// caller's task.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "core/lib/cloud/requester.h"
#include "core/lib/mqtt_api/request.h"
#include "shared/result/result.h"

namespace core::ble_api {

inline constexpr const char* kService = "kyv";
// The status the service answers while it is busy, and the error it becomes.
inline constexpr const char* kBusyStatus = "err_kyv_busy";
inline constexpr const char* kBusy = "BLE service is busy";

inline constexpr int kFullConfigTimeoutSeconds = 5;
inline constexpr int kFirmwareTimeoutSeconds = 60;
inline constexpr int kVersionTimeoutSeconds = 5;

// The time-out of the operations that name no other: 15 s unless a test
// shortened it. Any thread; a change holds for requests sent after it.
int RequestTimeoutSeconds();
void SetRequestTimeoutSeconds(int seconds);

// True for the error of a busy service.
bool IsBusy(const Status& error);

// The settings of one sensor that addSensors assigns with it.
struct AssignSensorConfig {
  std::string SensorName;
  float MeasurementCycle = 0;
  float TransmitCycle = 0;
  bool StatusLock = false;
  float PressureWarning = 0;
  float PressureAlarm = 0;
  float TemperatureWarning = 0;
  bool AdvertisementChannel37 = false;
  bool AdvertisementChannel38 = false;
  bool AdvertisementChannel39 = false;
};
AssignSensorConfig BuildAssignSensorConfig(const models::SensorConfig& config);

// A read configuration, the module's device information and what failed:
// the request's error (with everything empty), else the configuration's
// decoding error before the information's; the decoded parts either way.
template <typename Config>
struct Reading {
  Config config{};
  models::DeviceInfo info{};
  Status error{};
};

// Receives a tool and the sensors its module lists; set once at start.
using ConfiguredSensorsPublisher =
    std::function<void(const std::string& tool, const std::vector<models::ToolSensorConfig>& sensors)>;
// None set: the lists are dropped.
void SetConfiguredSensorsPublisher(ConfiguredSensorsPublisher publisher);

// The service of one gateway, as the requester reaches it.
class ViaGateway {
 public:
  explicit ViaGateway(cloud::RequestSender sender) : sender_(std::move(sender)) {}

  // The general form: "DateChanged" := today in `body` (a new object when
  // null); a busy reply gives the reply and the busy error.
  mqtt_api::Answer Request(const std::string& resource, const std::string& action, mqtt_api::Json body,
                           int timeoutSeconds, mqtt_api::ProgressHandler onProgress) const;

  Status ActivateSensor(const std::string& sensor) const;
  Status DeactivateSensor(const std::string& sensor) const;
  Reading<models::SensorConfig> FetchSensorConfig(const std::string& sensor) const;
  // Sets the record's updatedAt to today before sending.
  Status ConfigureSensor(models::SensorConfig& config) const;
  Status ResetSensor(const std::string& sensor, const std::string& user) const;
  // The firmware revision the service answers; `base64` is the image.
  Result<std::string> UpdateSensorFirmware(const std::string& sensor, std::string base64,
                                           mqtt_api::ProgressHandler onProgress = {}) const;

  Reading<models::ToolConfig> FetchToolConfig(const std::string& tool) const;
  Reading<models::FullToolConfig> FetchFullToolConfig(const std::string& tool) const;
  // Touches the record before sending; gives the configuration of the reply.
  Reading<models::ToolConfig> ConfigureTool(models::ToolConfig& config) const;
  // Each sensor MAC with its settings, or none (added without settings).
  Status AssignSensors(const std::string& tool, const std::string& user,
                       const std::map<std::string, std::optional<AssignSensorConfig>>& sensors,
                       mqtt_api::ProgressHandler onProgress = {}) const;
  // The sensors go by their serial numbers, in the order given.
  Status UnassignSensors(const std::string& tool, const std::string& user,
                         const std::vector<models::Sensor>& sensors) const;
  Status ActivateTool(const std::string& tool) const;
  Status DeactivateTool(const std::string& tool) const;
  Result<std::string> UpdateToolFirmware(const std::string& tool, std::string base64,
                                         mqtt_api::ProgressHandler onProgress = {}) const;

  Result<std::string> Version() const;

 private:
  cloud::RequestSender sender_;
};

// The client for a device whose relay gateway is `gateway` (as
// data_store::RelayGateway gives it): none fails every operation with
// "no relay gateway available".
ViaGateway Via(const std::optional<std::string>& gateway);

}  // namespace core::ble_api
