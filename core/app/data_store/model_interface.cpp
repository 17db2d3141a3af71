/*
 * Assigns the store's functions to variables in the models namespace, so that a call through
 * models::PressModeActive, for instance, ends in this store's press-mode map.
 */
#include "core/app/data_store/model_interface.h"

#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/data_store/relays.h"
#include "core/app/models/device_lookups.h"

namespace core::data_store {

void SetupModelInterface() {
  models::FindTool = FindTool;
  models::FindSensor = FindSensor;
  models::ToolSensors = GetSensors;
  models::FindSensorConfig = FindSensorConfig;
  models::GetSensorConfigs = GetSensorConfigs;
  models::EachGatewayOfDevice = EachGatewayOfDevice;
  models::PressModeActive = PressModeActive;
}

}  // namespace core::data_store
