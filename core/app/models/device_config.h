#pragma once
// Device configurations as the modules hold them. Each travels in two key
// sets: the devices' own keys towards the gateways (read and written by the
// Bluetooth client, taken in by the live store) and lower-camel keys towards
// users. Plain values; a record is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/device_json.h"
#include "core/config/i18n/validation_errors.h"

namespace core::models {

struct User;

struct ToolConfig {
  std::string toolIdentifier{};
  uint32_t serialNumber = 0;
  int8_t toolID = 0;
  std::string name{};
  int16_t xPos = 0;
  int16_t yPos = 0;
  float measurementInterval = 0;
  float transmissionInterval = 0;
  uint16_t transmitStay = 0;
  bool advertisementChannel37 = false;
  bool advertisementChannel38 = false;
  bool advertisementChannel39 = false;
  std::string deviceName{};
  uint32_t operatingHours = 0;
  uint16_t sensorCount = 0;
  bool locked = false;
  bool measuring = false;
  std::string updatedAt{};  // year-month-day
  std::string updatedBy{};  // the user's short identifier
  std::string receivedAt{};

  // "name" 1 to 15 bytes; both intervals required and within 0.1 to 10.
  i18n::ValidationErrors Validate() const;
  // UpdatedAt := today's local date.
  void Touch();
  // updatedBy := the user's short identifier; empty for none.
  void SetUpdatedBy(const User* user);
  std::optional<Tool> GetTool() const;
};

struct SensorConfig {
  std::string toolIdentifier{};  // the tool the sensor is configured to
  uint32_t serialNumber = 0;
  int8_t sensorID = 0;
  std::string name{};
  int16_t xPos = 0;
  int16_t yPos = 0;
  float measurementInterval = 0;
  float transmissionInterval = 0;
  uint16_t transmitStay = 0;
  float pressureWarning = 0;
  float pressureAlarm = 0;
  float temperatureWarning = 0;
  float temperatureAlarm = 0;
  bool advertisementChannel37 = false;
  bool advertisementChannel38 = false;
  bool advertisementChannel39 = false;
  uint32_t operatingHours = 0;
  uint32_t operatingHoursOnline = 0;
  bool locked = false;
  bool measuring = false;
  std::string updatedAt{};
  std::string updatedBy{};
  std::string receivedAt{};        // never filled
  std::string sensorIdentifier{};  // from the topic; never exchanged

  void SetUpdatedBy(const User* user);
  std::optional<Sensor> GetSensor() const;
  std::optional<struct SensorOptions> Options() const;
  // False only for the no-tool identifier; an empty one counts as a tool.
  bool HasTool() const;
};

// One sensor as a tool module lists it.
struct ToolSensorConfig {
  uint32_t serialNumber = 0;
  int8_t sensorID = 0;
  std::string name{};
  int16_t xPos = 0;
  int16_t yPos = 0;
  std::string updatedAt{};
  std::string updatedBy{};
  float pressureWarning = 0;
  float pressureAlarm = 0;
  float temperatureWarning = 0;
};

// The answer to a full tool-configuration read.
struct FullToolConfig {
  ToolConfig config{};
  std::vector<ToolSensorConfig> sensors{};
};

struct DeviceInfo {
  std::string articleNumber{};
  std::string orderNumber{};
  std::string firmwareRevision{};
};

using device_json::Keys;

std::string ToJson(const ToolConfig& config, Keys keys);
std::string ToJson(const SensorConfig& config, Keys keys);
std::string ToJson(const ToolSensorConfig& config, Keys keys);
std::string ToJson(const FullToolConfig& config, Keys keys);
std::string ToJson(const DeviceInfo& info, Keys keys);

// Whole numbers are cut toward zero; a value the field cannot hold, or a
// member of another JSON type, refuses the payload.
Status FromJson(std::string_view json, ToolConfig& config, Keys keys);
Status FromJson(std::string_view json, SensorConfig& config, Keys keys);
Status FromJson(std::string_view json, ToolSensorConfig& config, Keys keys);
Status FromJson(std::string_view json, FullToolConfig& config, Keys keys);
Status FromJson(std::string_view json, DeviceInfo& info, Keys keys);

}  // namespace core::models
