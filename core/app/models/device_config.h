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

struct ToolConfig {
  std::string ToolIdentifier{};
  uint32_t SerialNumber = 0;
  int8_t ToolID = 0;
  std::string Name{};
  int16_t XPos = 0;
  int16_t YPos = 0;
  float MeasurementInterval = 0;
  float TransmissionInterval = 0;
  uint16_t TransmitStay = 0;
  bool AdvertisementChannel37 = false;
  bool AdvertisementChannel38 = false;
  bool AdvertisementChannel39 = false;
  std::string DeviceName{};
  uint32_t OperatingHours = 0;
  uint16_t SensorCount = 0;
  bool Locked = false;
  bool Measuring = false;
  std::string UpdatedAt{};  // year-month-day
  std::string UpdatedBy{};  // the user's short identifier
  std::string ReceivedAt{};

  // "name" 1 to 15 bytes; both intervals required and within 0.1 to 10.
  i18n::ValidationErrors Validate() const;
  // UpdatedAt := today's local date.
  void Touch();
  // UpdatedBy := the user's short identifier; empty for none.
  void SetUpdatedBy(std::string_view userIdentifier) { UpdatedBy = userIdentifier; }
  std::optional<Tool> GetTool() const;
};

struct SensorConfig {
  std::string ToolIdentifier{};  // the tool the sensor is configured to
  uint32_t SerialNumber = 0;
  int8_t SensorID = 0;
  std::string Name{};
  int16_t XPos = 0;
  int16_t YPos = 0;
  float MeasurementInterval = 0;
  float TransmissionInterval = 0;
  uint16_t TransmitStay = 0;
  float PressureWarning = 0;
  float PressureAlarm = 0;
  float TemperatureWarning = 0;
  float TemperatureAlarm = 0;
  bool AdvertisementChannel37 = false;
  bool AdvertisementChannel38 = false;
  bool AdvertisementChannel39 = false;
  uint32_t OperatingHours = 0;
  uint32_t OperatingHoursOnline = 0;
  bool Locked = false;
  bool Measuring = false;
  std::string UpdatedAt{};
  std::string UpdatedBy{};
  std::string ReceivedAt{};        // never filled
  std::string SensorIdentifier{};  // from the topic; never exchanged

  void SetUpdatedBy(std::string_view userIdentifier) { UpdatedBy = userIdentifier; }
  std::optional<Sensor> GetSensor() const;
  std::optional<struct SensorOptions> Options() const;
  // False only for the no-tool identifier; an empty one counts as a tool.
  bool HasTool() const;
};

// One sensor as a tool module lists it.
struct ToolSensorConfig {
  uint32_t SerialNumber = 0;
  int8_t SensorID = 0;
  std::string Name{};
  int16_t XPos = 0;
  int16_t YPos = 0;
  std::string UpdatedAt{};
  std::string UpdatedBy{};
  float PressureWarning = 0;
  float PressureAlarm = 0;
  float TemperatureWarning = 0;
};

// The answer to a full tool-configuration read.
struct FullToolConfig {
  ToolConfig Config{};
  std::vector<ToolSensorConfig> Sensors{};
};

struct DeviceInfo {
  std::string ArticleNumber{};
  std::string OrderNumber{};
  std::string FirmwareRevision{};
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
