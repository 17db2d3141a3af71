/*
 * Describes how the bodies for tools, sensor lists, coordinates and uploads are read. Only the
 * tool configuration has a record to fill; the other tables just decode into their structs and
 * have neither rules nor copy steps. The coordinates body is a map with free keys, so it gets its
 * own decoding entry.
 */
#include "core/app/services/parameters/tool_params.h"

#include "core/app/services/parameters/config_flags.h"

namespace core::parameters {

// The intervals are plain floats without rules, so a missing one and a sent 0 look alike, unlike
// in the sensor configuration.
KYV_FIELDS(ToolConfigParams, models::ToolConfig) {
  return Join(List{
      Row::F("Name", "name", &Params::Name, {}, Copy(&Record::name)),
      Row::F("MeasurementInterval", "measurementInterval", &Params::MeasurementInterval, {},
             Copy(&Record::measurementInterval)),
      Row::F("TransmissionInterval", "transmissionInterval", &Params::TransmissionInterval, {},
             Copy(&Record::transmissionInterval))},
              ConfigFlagRows<Params, Record>());
}

KYV_FIELDS(AddSensorsParams, NoRecord) { return {Row::F("Sensors", "sensors", &Params::Sensors)}; }

KYV_FIELDS(RemoveSensorsParams, NoRecord) {
  return {Row::F("SerialNumbers", "serialNumbers", &Params::SerialNumbers)};
}

KYV_FIELDS(CoordinateParams, NoRecord) {
  return {Row::F("X", "x", &Params::X), Row::F("Y", "y", &Params::Y),
          Row::F("Position", "position", &Params::Position)};
}

// The type is an alias of std::map whose keys come from the request, so no fixed rows can describe
// it; the whole value goes to Read.
template <>
std::optional<DecodeProblem> DecodeInto<ToolCoordinatesParams>(const Json& value, ToolCoordinatesParams& out) {
  return Read(value, out);
}

KYV_FIELDS(ImageParams, NoRecord) { return {Row::F("Image", "image", &Params::Image)}; }

KYV_FIELDS(FileParams, NoRecord) { return {Row::F("File", "file", &Params::File)}; }

KYV_FIELDS(RemoteDownloadParams, NoRecord) {
  return {Row::F("VersionHardware", "versionHardware", &Params::VersionHardware),
          Row::F("Length", "length", &Params::Length), Row::F("Offset", "offset", &Params::Offset)};
}

KYV_FIELDS(TrustlistUpdateParams, NoRecord) {
  return {Row::F("File", "file", &Params::File),
          Row::F("OriginalFilename", "originalFilename", &Params::OriginalFilename)};
}

KYV_PARAMETER_RECORD_TYPE(ToolConfigParams);
KYV_PARAMETER_TYPE(AddSensorsParams);
KYV_PARAMETER_TYPE(RemoveSensorsParams);
KYV_PARAMETER_TYPE(CoordinateParams);
KYV_PARAMETER_TYPE(ImageParams);
KYV_PARAMETER_TAKEN(ImageParams);
// Covers the firmware, gateway and remote update types too, which are aliases of FileParams.
KYV_PARAMETER_TYPE(FileParams);
KYV_PARAMETER_TAKEN(FileParams);
KYV_PARAMETER_TYPE(RemoteDownloadParams);
KYV_PARAMETER_TYPE(TrustlistUpdateParams);

}  // namespace core::parameters
