#pragma once
// The "activating" mark of a tool's press mode: set while its devices are
// being switched on, it becomes the gateway's `currentlyActivating` and the
// blinking blue light at the next status pass. Any thread; each call is one
// update of the stored press mode under its entry lock; a tool without a
// press mode is left alone.

#include <string>

namespace core::press_mode_io {

void NotifyPressModeActivating(const std::string& toolMac);
void NotifyPressModeActivated(const std::string& toolMac);

}  // namespace core::press_mode_io
