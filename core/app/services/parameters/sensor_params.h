#pragma once
// The bodies of sensor configuration and assignment: thresholds, intervals
// and flags, the user's maximum-pressure warning, and their combinations.
// The five configuration values are optional so that validation can tell a
// missing value from 0; Apply runs only after Validate passed.

#include <optional>
#include <string>

#include "core/app/models/device_config.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

struct SensorConfigsParams {
  std::optional<float> PressureWarning;
  std::optional<float> PressureAlert;
  std::optional<float> TemperatureWarning;
  std::optional<float> MeasurementInterval;
  std::optional<float> TransmissionInterval;
  bool Locked = false;
  bool AdvertisementChannel37 = false;
  bool AdvertisementChannel38 = false;
  bool AdvertisementChannel39 = false;
};

struct SensorConfigParams : SensorConfigsParams {
  std::string Name;
};

// sensors/+/assign: ToolID is read by the action, not copied.
struct SensorAssignmentConfigParams : SensorConfigParams {
  std::string ToolID;
};

struct SensorOptionsParams {
  std::optional<float> MaxPressureWarning;  // unset removes the limit
  // The pressure warning of the same request; never decoded, set through
  // ValidateOptions.
  std::optional<float> PressureWarning;
};

// Within 0 and 200 without a pressure warning, else between the warning and
// MaximumPressure of it.
i18n::ValidationErrors ValidateOptions(SensorOptionsParams options, std::optional<float> pressureWarning);

struct VirtualToolParams {
  std::string Name;
};

// sensors/+/config/update.
struct ConfigureSensorParams {
  SensorConfigParams Config;
  SensorOptionsParams Options;
};

// sensors/+/assign.
struct AssignSensorParams {
  SensorAssignmentConfigParams Config;
  SensorOptionsParams Options;
  std::optional<VirtualToolParams> VirtualTool;
};

}  // namespace core::parameters
