#pragma once
// The bodies of tool configuration, sensor lists, coordinates and uploads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/app/models/device_config.h"
#include "core/app/services/parameters/parameters.h"

namespace core::parameters {

// tools/+/config/update.
struct ToolConfigParams {
  std::string Name;
  float MeasurementInterval = 0;
  float TransmissionInterval = 0;
  bool Locked = false;
  bool AdvertisementChannel37 = false;
  bool AdvertisementChannel38 = false;
  bool AdvertisementChannel39 = false;
};

// tools/+/add_sensors: sensor MACs.
struct AddSensorsParams {
  std::vector<std::string> Sensors;
};

// tools/+/remove_sensors.
struct RemoveSensorsParams {
  std::vector<uint32_t> SerialNumbers;
};

struct CoordinateParams {
  float X = 0;
  float Y = 0;
  std::string Position;
};
// tools/+/coordinates/update: the body is a map from sensor MAC to its place.
using ToolCoordinatesParams = std::map<std::string, CoordinateParams>;

// Pictures of tools and factories: Base64 text.
struct ImageParams {
  std::string Image;
};

// An uploaded file as Base64 text.
struct FileParams {
  std::string File;
};
// sensors/+/firmware_update, tools/+/firmware_update.
using FirmwareUpdateParams = FileParams;
// gateway_update/start.
using GatewayUpdateParams = FileParams;
// remote_update/upload.
using RemoteUpdateParams = FileParams;

// Length and Offset are signed 32-bit; a fraction is cut off.
struct RemoteDownloadParams {
  std::string VersionHardware;
  int32_t Length = 0;
  int32_t Offset = 0;
};

struct TrustlistUpdateParams {
  std::string File;
  std::string OriginalFilename;
};

}  // namespace core::parameters
