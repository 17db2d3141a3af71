#pragma once
// The seam between the tool services and the press-mode engine: recording
// and ending press modes and switching a tool's devices on and off. The
// services call the engine installed with SetPressModeEngine; until one is
// installed, Unavailable answers every call with an error and switches
// nothing, so a request reports its devices as not switched (and a start
// as "server_error") instead of claiming a switch that never happened.
//
// Ownership: the installed engine is shared; a request keeps the engine it
// took for its whole run, so replacing the engine never pulls it from
// under a running request. Any thread may install or read it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/app/models/device.h"
#include "core/lib/mqtt_api/message.h"
#include "shared/result/result.h"

namespace core::services {

// Called after each device with its number (tool 1, sensors 2, 3, ...) and
// the total (sensors + 1).
using ToggleProgress = std::function<void(int device, int total)>;

class PressModeEngine {
 public:
  virtual ~PressModeEngine() = default;
  // Records and announces the tool's press mode before any device is switched.
  virtual Status EnablePressMode(const models::Tool& tool, const std::string& initiatedVia, uint64_t initiatedBy,
                                 const std::string& gateway) = 0;
  // Removes the tool's press mode and clears its topic; nothing without one.
  virtual void DisablePressMode(const std::string& tool) = 0;
  virtual Status ToggleTool(const std::string& tool, bool activate, uint64_t userID, const std::string& platform) = 0;
  virtual Status ToggleSensor(const std::string& sensor, bool activate, uint64_t userID,
                              const std::string& platform) = 0;
  // The tool, then each of its live sensors, up to `tries` each; `tool` and
  // each sensor MAC mapped to whether it was switched.
  virtual mqtt_api::Json ToggleDevices(const std::string& tool, bool activate, uint64_t userID,
                                       const std::string& platform, bool pressModeContext, int tries,
                                       const ToggleProgress& progress) = 0;
  // Keeps the devices of a started press mode switched on while it lasts.
  virtual void KeepPressModeActivated(const std::string& tool, uint64_t userID, const std::string& platform) = 0;
};

inline constexpr const char* kEngineUnavailable = "press-mode engine unavailable";

// Every call fails with kEngineUnavailable; ToggleDevices reports every
// device false and still calls the progress handler per device.
std::shared_ptr<PressModeEngine> UnavailablePressModeEngine();

// Null restores the unavailable engine.
void SetPressModeEngine(std::shared_ptr<PressModeEngine> engine);
std::shared_ptr<PressModeEngine> CurrentPressModeEngine();

}  // namespace core::services
