#pragma once
// Switching a tool's radio module and its sensors on ("activate") or off
// ("deactivate") through the Bluetooth service of the gateway that relays
// each device, with retries and busy markers; and keeping the devices of a
// tool in press mode switched on by switching them on again every 31 min.
//
// Any thread. Every call blocks its caller for the whole switch: each try
// may wait for the service's 15 s time-out, and the devices go strictly one
// after the other; the process's stop cuts it short. The re-activation runs on a timer worker (timers.h).
// Locks: the re-activation chains' lock is a leaf; the sequences' lock is
// taken before a press mode's entry lock of the store (a sequence reads the
// press mode under it); no switch runs under either.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shared/result/result.h"

namespace core::device_status {

// The tool, then each sensor: the step just done and the number of steps.
using ProgressCallback = std::function<void(int step, int total)>;

// "tool" for the tool itself, each sensor's MAC address for the sensor;
// true when it was switched, false when every try failed.
using ToggleResult = std::map<std::string, bool>;

// In press-mode context the call is one switching sequence of the tool's
// press mode: a newer one of the tool, in either direction, calls it off
// (the try under way ends, no other starts) and waits for its end before
// sending anything, so the devices end in the state of the newest start or
// end. A sequence whose direction the press mode no longer says when it
// begins (switching on without a press mode, off with one) sends nothing
// and counts every device as not switched. Switching on is for the press
// mode as it stands at the call, marked "activating" under a mark of this
// call alone for the time of the switch; an end of that press mode
// (EndActivations) calls it off too. The tool's sensors are taken once, at
// the start; each device gets up to `times` tries 1 s apart, and a failure
// (logged at ERROR) does not stop the others. Once the process stops
// (helpers::ProcessStopping), the try under way ends, no other starts and
// the devices left count as not switched, so the call returns at once.
ToggleResult ToggleDevices(const std::string& toolID, bool activate, uint64_t userID, const std::string& platform,
                           bool pressModeContext, unsigned times, const ProgressCallback& onProgress = {});

// Calls off the press-mode activations of the tool whose press mode is of
// `generation` or older, and waits until they have ended (their request
// under way is cancelled), so that a switch-off after it is the last word.
void EndActivations(const std::string& toolID, uint64_t generation);

// One try on one device, under its "activating"/"deactivating" marker when
// it can take one (a device already marked is switched all the same). A
// virtual tool ("11:11:11...") only changes its live record.
Status ToggleTool(const std::string& identifier, bool activate, uint64_t userID, const std::string& platform);
Status ToggleSensor(const std::string& identifier, bool activate, uint64_t userID, const std::string& platform);

// Switches the tool's devices on again 31 min from now, and every 31 min
// after each such switch, while the tool is in press mode. One chain per
// tool: a new call replaces the tool's earlier chain.
void KeepPressModeActivated(const std::string& toolIdentifier, uint64_t userID, const std::string& platform);

}  // namespace core::device_status
