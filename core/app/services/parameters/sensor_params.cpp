/*
 * Ties sensor fields to their JSON keys, their rules and the step that copies them into a record.
 * The tables build on one another: the assignment table embeds the named configuration, which
 * embeds thresholds, intervals and flags. The limit in the options depends on a warning sent in
 * another part of the body, so ValidateOptions carries it over before the rules run.
 */
#include "core/app/services/parameters/sensor_params.h"

#include "core/app/services/parameters/config_flags.h"

namespace core::parameters {

using models::SensorConfig;

// Present makes a missing value an error while a sent 0 passes. CopyValue takes the value out of
// the optional, so it relies on Validate having passed. The alert is stored under another name, as
// the record's pressureAlarm.
KYV_FIELDS(SensorConfigsParams, SensorConfig) {
  return Join(List{
      Row::F("PressureAlert", "pressureAlert", &Params::PressureAlert, {Present(), Min(0), Max(200)},
             CopyValue(&Record::pressureAlarm)),
      Row::F("TemperatureWarning", "temperatureWarning", &Params::TemperatureWarning, {Present(), Min(0), Max(60)},
             CopyValue(&Record::temperatureWarning)),
      Row::F("MeasurementInterval", "measurementInterval", &Params::MeasurementInterval,
             {Present(), Min(0.1), Max(10)}, CopyValue(&Record::measurementInterval)),
      Row::F("TransmissionInterval", "transmissionInterval", &Params::TransmissionInterval,
             {Present(), Min(0.1), Max(10)}, CopyValue(&Record::transmissionInterval)),
      Row::F("PressureWarning", "pressureWarning", &Params::PressureWarning,
             {Present(), MinOf("pressureAlert"), Max(200)}, CopyValue(&Record::pressureWarning))},
              ConfigFlagRows<Params, Record>());
}

// Both rules are needed: Length lets an empty name through, and Required catches it.
KYV_FIELDS(SensorConfigParams, SensorConfig) {
  return Join(Row::Embed<SensorConfigsParams>(),
              {Row::F("Name", "name", &Params::Name, {Required(), Length(1, 15)}, Copy(&Record::name))});
}

// ToolID has no copy step, so Apply leaves the record's toolIdentifier as it was.
KYV_FIELDS(SensorAssignmentConfigParams, SensorConfig) {
  return Join(Row::Embed<SensorConfigParams>(), {Row::F("ToolID", "toolID", &Params::ToolID)});
}

// The second row has no rules and no copy step; it makes the warning readable by key to the two
// rules above it. A warning of 40 allows limits from 40 to 100.
KYV_FIELDS(SensorOptionsParams, models::SensorOptions) {
  return {
      Row::F("MaxPressureWarning", "maxPressureWarning", &Params::MaxPressureWarning,
             {MinOf("pressureWarning"), MaxPressureOf("pressureWarning")}, Copy(&Record::maxPressureWarning)),
      Row::F("", "pressureWarning", &Params::PressureWarning),
  };
}

KYV_FIELDS(VirtualToolParams, models::VirtualTool) {
  return {Row::F("Name", "name", &Params::Name, {}, Copy(&Record::name))};
}

KYV_FIELDS(ConfigureSensorParams, NoRecord) {
  return {Row::F("Config", "config", &Params::Config), Row::F("Options", "options", &Params::Options)};
}

KYV_FIELDS(AssignSensorParams, NoRecord) {
  return {Row::F("Config", "config", &Params::Config), Row::F("Options", "options", &Params::Options),
          Row::F("VirtualTool", "virtualTool", &Params::VirtualTool)};
}

i18n::ValidationErrors ValidateOptions(SensorOptionsParams options, std::optional<float> pressureWarning) {
  // `options` is a copy, so the caller's object stays as it was, and a warning already in it is
  // replaced.
  options.PressureWarning = pressureWarning;
  return Validate(options);
}

KYV_PARAMETER_RECORD_TYPE(SensorConfigsParams);
KYV_PARAMETER_RECORD_TYPE(SensorConfigParams);
KYV_PARAMETER_RECORD_TYPE(SensorAssignmentConfigParams);
KYV_PARAMETER_RECORD_TYPE(SensorOptionsParams);
KYV_PARAMETER_RECORD_TYPE(VirtualToolParams);
KYV_PARAMETER_TYPE(ConfigureSensorParams);
KYV_PARAMETER_TYPE(AssignSensorParams);

}  // namespace core::parameters
