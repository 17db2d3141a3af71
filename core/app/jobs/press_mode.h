#pragma once
// The press-mode engine: it starts and ends the press modes of tools,
// switches their devices through device_status, and keeps each gateway's
// cumulated status (gateways/<gateway>/press_mode_status) and traffic light
// up to date in a status loop, one pass every 3 s while the gateway has a
// press mode.
//
// A press mode started by the key switch ("keyswitch") is ended or
// replaced by the key switch only; the other sources are turned away
// (HeldByKeySwitch, the reply status "key_switch").
//
// Threads: any thread may call every operation. EnablePressMode returns at
// once; DisablePressMode waits only until an activation of the tool still
// under way has been called off; performPressMode blocks for the device
// switch. Status passes run on the timers' status share
// (device_status/timers.h), a new loop's first one in the caller of
// EnablePressMode (its thresholds read included); at most one loop per gateway: a per-gateway
// flag, taken and released under one lock. A pass hands its traffic light
// to the lights share and does not wait for it; one sender per gateway
// takes the newest status each time. Both locks are leaves (no pass and no
// output request runs under them). Starts and ends from the key switch and
// from forwarded triggers run on the switching share.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/data_store/press_mode_trigger.h"
#include "core/app/models/device.h"

namespace core::jobs {

inline constexpr const char* kKeySwitch = "keyswitch";

// True when the tool's press mode came from the key switch and
// `initiatedVia` is another source, which may then neither end nor replace it.
bool HeldByKeySwitch(const std::string& toolMac, const std::string& initiatedVia);

// Stores and publishes a new press mode for the tool ("activating", with
// its live sensors seeded), replacing any earlier one, and makes sure the
// gateway's status loop runs. Switches no device.
void EnablePressMode(const models::Tool& tool, const std::string& initiatedVia, uint64_t initiatedBy,
                     const std::string& gateway);
// Removes the tool's press mode and clears its topic, then calls off its
// activation if one is still switching devices on; nothing without one.
void DisablePressMode(const std::string& toolMac);

// One whole start (enable, switch on, arm the re-activation) or end
// (disable, switch off) of a press mode; blocks for the switch.
void performPressMode(const models::Tool& tool, const data_store::PressModeTrigger& trigger);
// Ends the gateway's press modes without switching devices; those of the
// key switch only when `byKeySwitch`.
void resetPressModes(const std::string& gateway, bool byKeySwitch);

// Listener of forwarded press-mode requests (cloud mode): the work runs in
// a task of its own.
void HandlePressModeTrigger(const std::optional<models::Tool>& tool, const data_store::PressModeTrigger& trigger);
// Folds a sensor handled by the sensor broadcaster into its tool's press mode.
void PressModeHandleSensorEvent(const models::Sensor& sensor);

// Starts the gateway's status loop unless one runs; a new loop's first
// pass has published its status (and handed on its lights) when this
// returns.
void ensurePressModeStatusUpdates(const std::string& gateway);

// Once after the first connection of a cloud start: a killed process left
// the lights as they were, and the new one remembers none, so the first
// pass hands every gateway's outputs to its light sender whole, changed or
// not (disabled where no press mode runs): the registered gateways, whose
// features may not be announced yet, and the connected ones that list
// "GPIO". Later passes send only changes. Returns without waiting for the
// outputs.
void SendFirstTrafficLights();

}  // namespace core::jobs
